// The LibrePhotos web client's pages beyond albums and photos (people, faces, statistics,
// charts, site settings, the job queue, search examples): the daemon has no data for them and
// answers each with a fixed reply, the same for every caller, so that the pages load. Three
// routes serve sample image files from test/img of the working directory.
#include <string>
#include <string_view>

#include "common/httpd/fileserver.h"
#include "common/reply.h"
#include "handler/cors.h"
#include "handler/handler.h"
#include "handler/libre.h"

namespace dirod::handler {

namespace {

// Sets the CORS headers before the body, because headers have to be in place when WriteBody sends
// the reply. It takes no Request, so a reply cannot vary with the caller's input. `json` is only a
// view: the bytes behind it must outlive the call, which holds for the string literals passed
// here.
void fixed(ResponseWriter& w, std::string_view json) {
  AddCORS(w.Header());
  common::WriteBody(w, rawJSON{json});
}

// A sample file as a static file: 404, 403 or 500 when it cannot be opened.
void sample(ResponseWriter& w, const Request& r, const std::string& path) {
  // Has to come before ServeFile, which writes the whole reply itself and leaves no later point
  // for adding headers.
  AddCORS(w.Header());
  // The content type is fixed here and not derived from `path`, so a sample in another format
  // would be sent under the wrong type.
  httpd::ServeFile(w, r, path, "image/jpeg");
}

// The compiler joins adjacent literals with nothing between them, so each comma must stand inside
// a piece: the first ends in `/persons/face/1",` and the second goes straight on with the next
// key.
constexpr std::string_view kPersons =
    R"([{"id":1,"name":"alice","face_count":10,"face_url":"/persons/face/1",)"
    R"("face_photo_url":"/persons/face_photo/1"},)"
    R"({"id":2,"name":"bob","face_count":20,"face_url":"/persons/face/2",)"
    R"("face_photo_url":"/persons/face_photo/2"}])";

// Three levels deep: USA, then two cities, then one place each. The innermost entries have neither
// "children" nor "isExpanded".
constexpr std::string_view kSunburst =
    R"({"name":"USA","children":[)"
    R"({"name":"Newyork","children":[{"name":"longbeach"}],"isExpanded":true},)"
    R"({"name":"Sanjose","children":[{"name":"zoo"}],"isExpanded":true}],"isExpanded":true})";

// Entries carry no count, so frequency shows only as repetition: "flowers" once and "beach" five
// times, the group repeated four times, gives 4 and 20 of the 24 captions.
constexpr std::string_view kWordCloud =
    R"({"captions":[)"
    R"({"label":"flowers"},{"label":"beach"},{"label":"beach"},{"label":"beach"},)"
    R"({"label":"beach"},{"label":"beach"},)"
    R"({"label":"flowers"},{"label":"beach"},{"label":"beach"},{"label":"beach"},)"
    R"({"label":"beach"},{"label":"beach"},)"
    R"({"label":"flowers"},{"label":"beach"},{"label":"beach"},{"label":"beach"},)"
    R"({"label":"beach"},{"label":"beach"},)"
    R"({"label":"flowers"},{"label":"beach"},{"label":"beach"},{"label":"beach"},)"
    R"({"label":"beach"},{"label":"beach"}],)"
    R"("locations":[{"label":"beijing"},{"label":"shanghai"}],)"
    R"("people":[{"label":"alice"},{"label":"bob"},{"label":"carol"}]})";

constexpr std::string_view kMonthCounts =
    R"([{"month":"Jan","count":12},{"month":"Feb","count":200},{"month":"Mac","count":30}])";

// The spans are contiguous: each "start" equals the previous "end", and each lasts 100000, as in
// 1318881876 - 1318781876. "data" is an array even though it holds one number.
constexpr std::string_view kTimeline =
    R"([{"start":1318781876,"end":1318881876,"color":"#cd3b54","loc":"beijing","data":[24]},)"
    R"({"start":1318881876,"end":1318981876,"color":"#59b953","loc":"sjc","data":[120]},)"
    R"({"start":1318981876,"end":1319081876,"color":"#ba4fb9","loc":"SFO","data":[80]}])";

// Links refer to nodes by "id", and each source and target used is listed in "nodes". Self-links
// such as Node3 to Node3 occur, and Node6 to Node6 appears twice, so links are not unique.
constexpr std::string_view kSocialGraph =
    R"({"nodes":[{"id":"Node0"},{"id":"Node1"},{"id":"Node2"},{"id":"Node3"},{"id":"Node4"},)"
    R"({"id":"Node5"},{"id":"Node6"}],"links":[)"
    R"({"source":"Node1","target":"Node0"},{"source":"Node2","target":"Node1"},)"
    R"({"source":"Node3","target":"Node0"},{"source":"Node3","target":"Node1"},)"
    R"({"source":"Node3","target":"Node2"},{"source":"Node3","target":"Node3"},)"
    R"({"source":"Node4","target":"Node3"},{"source":"Node4","target":"Node4"},)"
    R"({"source":"Node5","target":"Node4"},{"source":"Node5","target":"Node5"},)"
    R"({"source":"Node6","target":"Node4"},{"source":"Node6","target":"Node6"},)"
    R"({"source":"Node6","target":"Node6"}]})";

// The last elements of the face URLs, 1.jpg and 3.jpg, are names in the clusterfacesFile table; a
// name absent there gets an empty body instead of an image.
constexpr std::string_view kClusterFaces =
    R"([{"person_name":"alice","color":"#cd3b54","face_url":"/clusterfaces/1.jpg",)"
    R"("value":{"x":0,"y":0,"size":50}},)"
    R"({"person_name":"bob","color":"#cd3b54","face_url":"/clusterfaces/3.jpg",)"
    R"("value":{"x":50,"y":50,"size":50}}])";

// The probability is a whole number such as 80, not a fraction. "image" is one string with several
// file names joined by slashes, not an array.
constexpr std::string_view kInferredFaces =
    R"([{"person_name":"Alice","image_hash":"1.jpg","image":"1.jpg/2.jpg/3.jpg",)"
    R"("person_label_probability":80},)"
    R"({"person_name":"Alice","image_hash":"2.jpg","image":"1.jpg/2.jpg/3.jpg",)"
    R"("person_label_probability":70},)"
    R"({"person_name":"Bob","image_hash":"3.jpg","image":"1.jpg/2.jpg/3.jpg",)"
    R"("person_label_probability":80},)"
    R"({"person_name":"Bob","image_hash":"4.jpg","image":"1.jpg/2.jpg/3.jpg",)"
    R"("person_label_probability":60}])";

// Same keys as kInferredFaces but without the probability.
constexpr std::string_view kLabeledFaces =
    R"([{"person_name":"Alice","image_hash":"1.jpg","image":"1.jpg/3.jpg"},)"
    R"({"person_name":"Alice","image_hash":"2.jpg","image":"1.jpg/2.jpg"},)"
    R"({"person_name":"Bob","image_hash":"3.jpg","image":"2.jpg/1.jpg"},)"
    R"({"person_name":"Bob","image_hash":"4.jpg","image":"1.jpg/2.jpg/3.jpg"}])";

}  // namespace

void Handler::listPerson(ResponseWriter& w, Request&) { fixed(w, kPersons); }
void Handler::locationsunburst(ResponseWriter& w, Request&) { fixed(w, kSunburst); }
void Handler::wordcloud(ResponseWriter& w, Request&) { fixed(w, kWordCloud); }
void Handler::photomonthcounts(ResponseWriter& w, Request&) { fixed(w, kMonthCounts); }
void Handler::locationtimeline(ResponseWriter& w, Request&) { fixed(w, kTimeline); }
void Handler::socialgraph(ResponseWriter& w, Request&) { fixed(w, kSocialGraph); }
void Handler::clusterfaces(ResponseWriter& w, Request&) { fixed(w, kClusterFaces); }
void Handler::listInferredFace(ResponseWriter& w, Request&) { fixed(w, kInferredFaces); }
void Handler::listLabeledFace(ResponseWriter& w, Request&) { fixed(w, kLabeledFaces); }
// Constants, not read from the daemon's configuration, so changing a real setting does not alter
// this reply.
void Handler::getSiteSettings(ResponseWriter& w, Request&) {
  fixed(w, R"({"allow_registration":false,"fetch_worker":0})");
}
void Handler::getRQAvailable(ResponseWriter& w, Request&) { fixed(w, R"({"job_detail":false})"); }
// Each count is a literal 1; nothing is queried, so the numbers do not follow the user's assets.
void Handler::getStats(ResponseWriter& w, Request&) {
  fixed(w, R"({"num_photos":1,"num_people":1,"num_faces":1,"num_albumauto":1,"num_albumdate":1})");
}
void Handler::getSearchExample(ResponseWriter& w, Request&) {
  fixed(w, R"({"results":["example1","example2"]})");
}

// The request is passed on only for serving the file. No person id is read from it, so each person
// gets the same face.
void Handler::getPersonFace(ResponseWriter& w, Request& r) { sample(w, r, "test/img/1_face.jpg"); }
void Handler::getPersonFacePhoto(ResponseWriter& w, Request& r) {
  sample(w, r, "test/img/1_2003_01_17.jpg");
}

void Handler::clusterfacesFile(ResponseWriter& w, Request& r) {
  // The paths cannot be computed from the names: 2.jpg maps to a file starting with 3_, and 4.jpg
  // to one starting with 5_. The id is only compared and never becomes part of a path, so these
  // four files are the only ones this handler can open.
  static constexpr std::pair<std::string_view, const char*> kFiles[] = {
      {"1.jpg", "test/img/1_2003_01_17.jpg"},
      {"2.jpg", "test/img/3_2003_11_01.jpg"},
      {"3.jpg", "test/img/4_2003_11_01.jpg"},
      {"4.jpg", "test/img/5_2003_11_23.jpg"},
  };
  const std::string& id = r.Var("id");
  for (const auto& [name, path] : kFiles) {
    // An exact, case-sensitive match: "1" or "1.JPG" falls through to the end.
    if (id == name) {
      sample(w, r, path);
      // sample has already written the reply, so going on would touch the headers of a finished
      // response.
      return;
    }
  }
  // sample did not run on this path, so the CORS headers are added here.
  AddCORS(w.Header());  // any other id: an empty 200
}

}  // namespace dirod::handler

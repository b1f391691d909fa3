// The exiftool reader: running the program, decoding its JSON, and the Tags operations that
// need more than a loop (creation time, the stored form of the raw output).
#include "common/exif/exiftool.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>  // mkdtemp
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/cmd/cmd.h"
#include "common/exif/pool.h"
#include "common/exif/reading.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/json/binder.h"
#include "common/json/json.h"

namespace dirod::exif {

namespace {

namespace fs = std::filesystem;
using common::Error;
using common::Result;
using common::Time;

// The date forms of creation-time tags, as Go layouts: the EXIF form, and the form exiftool
// gives QuickTime's ContentCreateDate.
constexpr std::string_view kExifDateLayout = "2006:01:02 15:04:05";
constexpr std::string_view kContentCreateDateLayout = "UTC 2006-01-02 15:04:05";

// Go's names of the decoded types, for the decoder's error texts.
constexpr const char* kRowTypeName = "exif.tagJSON";
constexpr const char* kRowsTypeName = "[]exif.tagJSON";

// The failure of a run: "exiftool analysis <file> got <output>: <cause>". cmd's failure reads
// "<command line>:  <output>: <cause>"; the output is taken back out of it so that it appears
// once. A run killed at its limit or by the context gets that as its cause instead of the
// signal.
Error runFailure(const Error& err, const std::string& commandLine, const std::string& filename,
                 const common::Context& ctx, bool pastLimit, std::chrono::milliseconds limit) {
  const std::string prefix = commandLine + ":  ";
  Error cause = err.Cause();
  const std::string& text = err.Text();
  std::string output;
  if (cause.Failed() && text.starts_with(prefix) &&
      text.size() >= prefix.size() + 2 + cause.Text().size()) {
    output = text.substr(prefix.size(), text.size() - prefix.size() - 2 - cause.Text().size());
  } else {
    cause = err;
  }
  if (Error ended = ctx.Err(); ended.Failed()) {
    cause = ended;
  } else if (pastLimit) {
    cause = detail::PastLimit(limit);
  }
  return detail::AnalysisFailure(filename, output, cause);
}

// One object (or null) of the output into a typed row, strictly by kind.
Error readRow(const nlohmann::json& j, TagRow& row) {
  if (j.is_null()) return {};
  if (!j.is_object()) return json::TypeError(json::KindName(j), "", kRowTypeName);
  json::Binder b(j, "tagJSON");
  b.Bind("FileModifyDate", row.FileModifyDate)
      .Bind("FileInodeChangeDate", row.FileInodeChangeDate)
      .Bind("FileAccessDate", row.FileAccessDate)
      .Bind("CreateDate", row.CreateDate)
      .Bind("ModifyDate", row.ModifyDate)
      .Bind("Make", row.Make)
      .Bind("Model", row.Model)
      .Bind("ImageWidth", row.ImageWidth)
      .Bind("ImageHeight", row.ImageHeight)
      .Bind("DateTimeOriginal", row.DateTimeOriginal)
      .Bind("GPSDateTime", row.GPSDateTime)
      .Bind("TrackCreateDate", row.TrackCreateDate)
      .Bind("TrackModifyDate", row.TrackModifyDate)
      .Bind("MediaCreateDate", row.MediaCreateDate)
      .Bind("MediaModifyDate", row.MediaModifyDate)
      .Bind("ContentCreateDate", row.ContentCreateDate)
      .Bind("Comment", row.Comment)
      .Bind("Rotation", row.Rotation)
      .Bind("Orientation", row.Orientation)
      .Bind("ComQuendraxOriginhash", row.ComZuviOrigSHA)
      .Bind("QuendraxOriginhash", row.ZuviOrigSHA);
  if (b.Err().Failed()) return b.Err();
  // The position keys take any value; null counts as absent.
  auto any = [&](std::string_view key, std::optional<nlohmann::json>& field) {
    const nlohmann::json* v = json::FindKey(j, key);
    if (v != nullptr && !v->is_null()) field = *v;
  };
  any("GPSLatitude", row.GPSLatitude);
  any("GPSLongitude", row.GPSLongitude);
  any("GPSAltitude", row.GPSAltitude);
  return {};
}

// A generic value in the stored form: every number as a 64-bit float.
void writeGeneric(json::Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      w.Float64(v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) writeGeneric(w, e);
      w.EndArray();
      return;
    case nlohmann::json::value_t::object:
      // nlohmann keeps object keys in a std::map: already in byte order.
      w.BeginObject();
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        writeGeneric(w, e);
      }
      w.EndObject();
      return;
    default:  // null (parsed JSON holds no other kinds)
      w.Null();
      return;
  }
}

// The extension of the last path element from its last dot on (Go's filepath.Ext), or "".
std::string_view extOf(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

// The time `value` gives in `layout` when it is usable: the whole text matches (a "." fraction
// after the seconds allowed), every field in range, and it is not the zero time.
std::optional<Time> usableTime(std::string_view layout, std::string_view value) {
  // ParseLayout also takes a "," fraction; these tags know only ".".
  if (value.empty() || value.find(',') != std::string_view::npos) return std::nullopt;
  auto t = common::ParseLayout(layout, value);
  if (!t || t->IsZero()) return std::nullopt;
  return *t;
}

}  // namespace

namespace detail {

Result<std::string> MakeTempDir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "exifXXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return common::SysError("mkdir", templ, errno);
  return templ;
}

RemoveAllOnExit::~RemoveAllOnExit() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  common::File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  if (!f.IsOpen()) return common::SysError("open", path, errno);
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return content;
    content.append(buf, *n);
  }
}

std::vector<std::string> Arguments(const std::string& output, const std::string& filename) {
  return {"-n", "-c", "'%.10f'", "-j", "-w", output + "%c.json", filename};
}

Error AnalysisFailure(const std::string& filename, std::string_view output, const Error& cause) {
  return common::Wrapf(cause, "exiftool analysis %s got %s", filename, output);
}

Error PastLimit(std::chrono::milliseconds limit) {
  return Error::Wrapped(
      fmt::sprintf("exiftool ran longer than %s and was killed", common::DurationString(limit)),
      common::ErrDeadlineExceeded);
}

Result<Tags> OneShot(const common::Context& ctx, const std::string& filename,
                     const std::string& exiftool, const std::string& ext,
                     std::chrono::milliseconds timeLimit) {
  // 1. A folder of this reading's own, removed on every way out.
  auto dir = MakeTempDir();
  if (!dir) return dir.error();
  RemoveAllOnExit cleanup(*dir);

  // 2. exiftool writes its JSON to <dir>/output.json ("%c" is its copy number, empty here).
  const std::string output = (fs::path(*dir) / "output").string();
  const std::vector<std::string> args = Arguments(output, filename);
  const auto start = std::chrono::steady_clock::now();
  auto run = cmd::RunContext(ctx, exiftool, args, timeLimit);
  if (!run) {
    const bool pastLimit = std::chrono::steady_clock::now() - start >= timeLimit;
    return runFailure(run.error(), cmd::CommandLine(exiftool, args), filename, ctx, pastLimit,
                      timeLimit);
  }

  // 3. Its JSON, decoded.
  auto content = ReadWholeFile(output + ".json");
  if (!content) return content.error();
  return DecodeTags(*content, filename, ext);
}

}  // namespace detail

void RawTags::toJson(json::Writer& w) const {
  w.BeginArray();
  for (const auto& row : rows) writeGeneric(w, row);
  w.EndArray();
}

Result<Time> Tags::GetCreateTime() {
  if (!createTime.IsZero()) return createTime;

  // 1. The kind: the file name's own extension, else the one the caller gave.
  std::string kindName = filename;
  if (extOf(filename).empty()) {
    if (extension.empty()) return Error::New("no correct extension");
    kindName += "." + extension;
  }
  const bool image = ext::IsImageFile(kindName);

  // 2. Row by row, the candidates of the kind in their order; the first usable value wins.
  for (const auto& r : rows) {
    std::optional<Time> t;
    if (image) {
      for (const std::string* v : {&r.DateTimeOriginal, &r.CreateDate, &r.GPSDateTime}) {
        if ((t = usableTime(kExifDateLayout, *v))) break;
      }
    } else {
      t = usableTime(kExifDateLayout, r.CreateDate);
      if (!t) t = usableTime(kContentCreateDateLayout, r.ContentCreateDate);
      if (!t) t = usableTime(kExifDateLayout, r.MediaCreateDate);
      if (!t) t = usableTime(kExifDateLayout, r.TrackCreateDate);
    }
    if (t) {
      createTime = t->UTC().Truncate(std::chrono::seconds(1));
      return createTime;
    }
  }

  // 3. None: name the file and show everything exiftool said.
  std::string raw = json::Marshal(RawTags).value_or(std::string());
  return common::Errorf(image ? "image %s (%s) doesn't have valid time tag: %s"
                              : "video %s (%s) doesn't have valid time tag: %s",
                        filename, extension, raw);
}

Result<Tags> DecodeTags(std::string_view content, const std::string& filename,
                        const std::string& ext) {
  auto fail = [&](const Error& cause) { return Error::Wrapped(std::string(content), cause); };
  auto dom = json::Parse(content);  // numbers beyond a 64-bit float fail here
  if (!dom) return fail(dom.error());

  Tags tags;
  tags.filename = filename;
  tags.extension = ext;
  if (dom->is_null()) return tags;  // no list: no rows
  if (!dom->is_array()) {
    return fail(json::TypeError(json::KindName(*dom), "", kRowsTypeName));
  }
  tags.rows.reserve(dom->size());
  for (const auto& e : *dom) {
    TagRow row;
    if (Error err = readRow(e, row); err.Failed()) return fail(err);
    tags.rows.push_back(std::move(row));
  }
  // The typed reading accepted every element, so each is an object or null: the generic rows
  // are the elements themselves.
  tags.RawTags.rows = std::move(dom->get_ref<nlohmann::json::array_t&>());
  return tags;
}

Result<Tags> NewTags(const common::Context& ctx, const std::string& filename,
                     const std::string& exiftool, const std::string& ext,
                     std::chrono::milliseconds timeLimit) {
  if (auto pool = DefaultPool(); pool && pool->Program() == exiftool) {
    return pool->NewTags(ctx, filename, ext, timeLimit);
  }
  return detail::OneShot(ctx, filename, exiftool, ext, timeLimit);
}

Result<Tags> NewTags(const std::string& filename, const std::string& exiftool,
                     const std::string& ext) {
  return NewTags(common::Context::Background(), filename, exiftool, ext);
}

}  // namespace dirod::exif

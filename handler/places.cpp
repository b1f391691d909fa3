// The place routes: the caller's places (all, or those still without coordinates) and setting
// the coordinates of one of them.
//
// Place rows are shared by all users; a caller lists and changes only the places linked to at
// least one of their own assets.
#include <string>

#include "common/asset/metadata.h"
#include "common/dbx/dbx.h"
#include "common/geo/geo.h"
#include "common/reply.h"
#include "handler/handler.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;

void Handler::getMetadataPlaces(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  const bool all = r.Query().Get("all") == "1";
  std::vector<asset::GeoLocation> places;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto l = geo::ListPlacesOfUser(tx, user, all);
    if (!l) return l.error();
    places = std::move(*l);
    return Error();
  });
  ReplyBody(w, err, places);
}

void Handler::updateMetadataPlace(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  asset::GeoLocation place;
  if (!DecodeBody(w, r, &place)) return;
  // The body's ID, Longitude and Latitude count; the path segment is not read.
  ReplyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return geo::UpdatePlaceOfUser(tx, user, place);
  }));
}

}  // namespace dirod::handler

// PUT /asset/{sha1}/{year}/{month}/{day}: moves an asset to another day. The handler checks the
// hash and the day; the move in the store and the index is asset::MoveAssetToDay (redate.h).
#include <string>

#include "common/asset/memdb.h"
#include "common/asset/paths.h"
#include "common/asset/redate.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/strings.h"
#include "handler/cors.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

// The target day: a real Gregorian day from 1970 to 9999 (the time texts and JSON of the store
// hold four-digit years only).
common::Result<asset::NewDay> parseNewDate(std::string_view y, std::string_view m,
                                           std::string_view d) {
  asset::NewDay out;
  auto year = common::Atoi(y);
  if (!year) return year.error();
  if (*year < 1970) return common::Error::New("invalid year, must start from 1970");
  if (*year > 9999) return common::Error::New("invalid year, must be before 10000");
  out.year = static_cast<int>(*year);
  auto month = common::Atoi(m);
  if (!month) return month.error();
  if (*month < 1 || *month > 12) return common::Error::New("invalid month, must be >=1 and <=12");
  out.month = static_cast<int>(*month);
  auto day = common::Atoi(d);
  if (!day) return day.error();
  if (*day < 1 || *day > daysInMonth(out.year, out.month)) {
    return common::Error::New("invalid day in the month");
  }
  out.day = static_cast<int>(*day);
  return out;
}

}  // namespace

void Handler::updateAssetTime(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  if (Error err = homeDiskError(me.UserName()); err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  const std::string& sha1 = r.Var("sha1");
  auto date = parseNewDate(r.Var("year"), r.Var("month"), r.Var("day"));
  if (!date) {
    common::WriteError(w, date.error());
    return;
  }
  // A reference that is no hash fails like a hash without an asset, before any file is touched.
  if (Error err = asset::ValidateSHA1(sha1); err.Failed()) {
    logger::Std().Warnf("update asset %s time to %d-%d-%d: %s", sha1, date->year, date->month,
                        date->day, err.Text());
    w.WriteHeader(500);
    return;
  }
  if (Error err = asset::MoveAssetToDay(*db, gCtx, conf.UseMemdb ? memdb.get() : nullptr,
                                        me.UserID(), sha1, *date, conf.FolderPerm);
      err.Failed()) {
    logger::Std().Warnf("update asset %s time to %d-%d-%d: %s", sha1, date->year, date->month,
                        date->day, err.Text());
    w.WriteHeader(500);
  }
}

}  // namespace dirod::handler

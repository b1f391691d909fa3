// PUT /asset/{sha1}/{year}/{month}/{day}: moves an asset to another day. The asset store shifts
// its creation time by the difference of the dates (time of day kept), rewrites the row and
// moves master, still and previews into the new day folders, all in one database step whose
// file moves are undone when the step rolls back, runs again or is cut short by a killed
// process (FileJournal, put right at the next start); after the commit the index entry moves to
// the new day with its status bits.
#include <string>

#include "common/asset/lookup.h"
#include "common/asset/memdb.h"
#include "common/asset/paths.h"
#include "common/asset/store.h"
#include "common/dbx/dbx.h"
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

struct newDate {
  int year = 0;
  int month = 0;
  int day = 0;
};

// The target day: a real Gregorian day from 1970 to 9999 (the time texts and JSON of the store
// hold four-digit years only).
common::Result<newDate> parseNewDate(std::string_view y, std::string_view m, std::string_view d) {
  newDate out;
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

// Moves the index entry of `hash` to the new day, keeping its status bits, in one locked step.
void moveIndexEntry(asset::Memdb& memdb, int64_t user, const std::string& hash,
                    const types::Asset& moved, const newDate& to) {
  auto g = memdb.Lock();
  int status = 0;
  if (auto old = memdb.ExistByHash(g, user, hash)) status = old->Status;
  if (Error e = memdb.Remove(g, user, hash, types::AssetIDTypeHash)) {
    logger::Std().Warnf("delete %s from memdb got %s", hash, e.Text());
    return;
  }
  (void)memdb.Insert(g, moved, user, to.year, to.month, to.day);
  (void)memdb.UpdateStatus(g, user, to.year, to.month, to.day, moved.Name, status);
}

}  // namespace

void Handler::updateAssetTime(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  if (Error err = homeDiskError(me.UserName())) {
    common::WriteError(w, err);
    return;
  }
  const std::string& sha1 = r.Var("sha1");
  if (Error err = asset::ValidateSHA1(sha1)) {
    common::WriteError(w, err);
    return;
  }
  auto date = parseNewDate(r.Var("year"), r.Var("month"), r.Var("day"));
  if (!date) {
    common::WriteError(w, date.error());
    return;
  }
  const int64_t user = me.UserID();
  types::Asset moved;
  Error err = asset::InQueryWithFiles(
      *db, gCtx, [&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
        auto id = asset::GetAssetIDByHash(ctx, tx, user, sha1);
        if (!id) return id.error();
        auto res = asset::UpdateAssetTime(ctx, tx, files, user, id->ID, date->year, date->month,
                                          date->day, conf.FolderPerm);
        if (!res) return res.error();
        moved = std::move(*res);
        return Error();
      });
  if (err) {
    logger::Std().Warnf("update asset %s time to %d-%d-%d: %s", sha1, date->year, date->month,
                        date->day, err.Text());
    w.WriteHeader(500);
    return;
  }
  if (conf.UseMemdb && memdb) moveIndexEntry(*memdb, user, sha1, moved, *date);
}

}  // namespace dirod::handler

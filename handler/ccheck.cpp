// The consistency check's entry point for the maintenance loop (check) and its report route
// (GET /system/ccheck). POST /system/ccheck, which asks the loop for a check, is in router.cpp.
#include <string_view>
#include <utility>
#include <vector>

#include "common/asset/memdb.h"
#include "common/check/check.h"
#include "common/errors.h"
#include "common/logger/logfiles.h"
#include "handler/handler.h"

namespace dirod::handler {

common::Error Handler::check(const std::vector<user::User>& users) {
  logger::CheckLogger& log = *logs_.checkLogger;
  // 1. A private copy of the index, taken under its lock; without the index, the same copy made
  // from the asset table in one read step.
  check::IndexCopy copy;
  if (memdb) {
    auto g = memdb->Lock();
    copy = memdb->GetAssetsList(g);
  } else {
    asset::Memdb fromTable;
    if (common::Error err = fromTable.Build(*db); err.Failed()) {
      log.Warnf("while copying the asset index, got %s", err.Text());
      return err;
    }
    auto g = fromTable.Lock();
    copy = fromTable.GetAssetsList(g);
  }
  // 2.-3. The run.
  if (common::Error err = ccheckRunner->Start(gCtx, users, copy); err.Failed()) {
    log.Warnf("while scanning file system, got %s", err.Text());
    return err;
  }
  // 4. The full report into the check log, one info entry per write.
  ccheckRunner->Report(
      [&log](std::string_view text) {
        log.Write(text);
        return common::Error();
      },
      false);
  return {};
}

// GET /system/ccheck: the last report; plain form when the first "plain" value is "1".
void Handler::getCCheckResult(ResponseWriter& w, Request& r) {
  const bool plain = r.Query().Get("plain") == "1";
  ccheckRunner->Report(
      [&w](std::string_view text) {
        if (!w.Write(text)) return common::Errorf("write the report: the client has gone");
        return common::Error();
      },
      plain);
}

}  // namespace dirod::handler

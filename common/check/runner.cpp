// One run of the check (Start) and the published results.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/check/run.h"

namespace dirod::check {

Runner::Runner(std::string exiftool, std::shared_ptr<logger::Logger> logger)
    : Runner(std::move(exiftool), std::move(logger), Options{}) {}

Runner::Runner(std::string exiftool, std::shared_ptr<logger::Logger> logger, Options opts)
    : exiftool_(std::move(exiftool)),
      logger_(std::move(logger)),
      opts_(opts),
      results_(std::make_shared<const Results>()) {}

std::shared_ptr<const Results> Runner::Snapshot() const {
  common::MutexLock lock(mu_);
  return results_;
}

void Runner::publish(std::shared_ptr<const Results> r) {
  common::MutexLock lock(mu_);
  results_ = std::move(r);
}

void Runner::Report(const TextWriter& w, bool plain) const { check::Report(*Snapshot(), w, plain); }

common::Error Runner::Start(const common::Context& ctx, const std::vector<user::User>& users,
                            IndexCopy& index) {
  const std::shared_ptr<const Results> prev = Snapshot();
  // 1.-2. The new results: every given user with its name and 17 empty lists, and an entry in
  // the index copy so that the database pass visits it.
  auto res = std::make_shared<Results>();
  for (const user::User& u : users) {
    res->usernames[u.ID] = u.Name;
    res->BadAssets[u.ID];
    index.try_emplace(u.ID);
  }
  // 3.-4. The walk.
  res->Begin = common::Time::Now();
  logger_->Infof("start scanning file system");
  Run run(*this, ctx);
  common::Error err = run.scanAssetsFS(users);
  if (ctx.Done()) return ctx.Err();
  if (err.Failed()) {
    res->End = prev->End;
    res->ScanDuration = prev->ScanDuration;
    res->CheckDuration = prev->CheckDuration;
    res->TotalScan = std::move(run.totals);
    publish(std::move(res));
    return err;
  }
  // 5.-7. The two comparison passes.
  logger_->Infof("finish scanning file system");
  const common::Time walkEnd = common::Time::Now();
  logger_->Infof("start comparing DB / file system, based on DB");
  run.compareDBWithFS(users, index);
  logger_->Infof("start comparing DB / file system, based on file system");
  run.compareFSWithDB(users, index);
  if (ctx.Done()) return ctx.Err();
  // 8. Every finding into its user's list of its kind, in the order of discovery. Findings of
  // users of the index copy that were not given are filed under their id.
  for (int k = 0; k < kKinds; ++k) {
    for (InconsistentAsset& f : run.byKind[k]) res->BadAssets[f.UserID][k].push_back(std::move(f));
  }
  // 9.
  res->End = common::Time::Now();
  res->ScanDuration = walkEnd.Sub(res->Begin);
  res->CheckDuration = res->End.Sub(walkEnd);
  res->TotalScan = std::move(run.totals);
  publish(std::move(res));
  return {};
}

}  // namespace dirod::check

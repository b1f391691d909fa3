// The state of the folder scan routes that is not the scanner's own: the shared import state
// and what one import of scanned files needs to know.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/timefmt.h"

namespace dirod::handler {

// The outcome of the last import (by request or at once), shared by both kinds: a new import
// takes it over, also while an earlier one still runs. In progress while End is zero (also
// before the first import). Any thread.
class ImportState {
 public:
  struct View {
    common::Error Err;
    common::Time Begin;
    common::Time End;
  };
  // Begin = now, End = zero, Err = none.
  void Accept() EXCLUDES(mu_);
  // End = now, Err = `err`.
  void Finish(common::Error err) EXCLUDES(mu_);
  View Get() EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  View v_ GUARDED_BY(mu_);
};

// One import of scanned files.
struct ImportJob {
  int64_t userID = 0;
  int64_t deviceID = 0;
  // The scan-only run's preview root (import by request); empty for an import at once.
  std::string previewRoot;
  bool move = false;
  bool video = false;
  // Import by request: each source file is checked when it is imported (a regular file whose
  // real folder is inside `mountDir` and outside every folder of `excluded`).
  bool checkFiles = false;
  std::string mountDir;
  std::vector<std::string> excluded;
};

}  // namespace dirod::handler

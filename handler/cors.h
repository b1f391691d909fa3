// The cross-origin headers of the routes that serve browser clients of other origins: the HTTP
// layer's AddCORS, the one place their values are written.
//
// Thread safety: touches only the header map passed.
#pragma once

#include "common/httpd/router.h"

namespace dirod::handler {

using httpd::AddCORS;

}  // namespace dirod::handler

// The cross-origin headers of the routes that serve browser clients of other origins.
//
// Thread safety: touches only the header map passed.
#pragma once

#include "common/httpd/writer.h"

namespace dirod::handler {

// Adds, in this order, one value to each of Access-Control-Allow-Origin,
// Access-Control-Allow-Methods and Access-Control-Allow-Headers, after any value already there.
void AddCORS(httpd::HeaderMap& h);

}  // namespace dirod::handler

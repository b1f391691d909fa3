/*
 * Adds one fixed set of cross-origin headers to the header map passed in, the same for every call,
 * whatever the request was.
 */
#include "handler/cors.h"

namespace dirod::handler {

void AddCORS(httpd::HeaderMap& h) {
  h.Add("Access-Control-Allow-Origin", "*");
  h.Add("Access-Control-Allow-Methods", "PUT,GET,POST,HEAD,PATCH,DELETE");
  h.Add("Access-Control-Allow-Headers",
        "Accept, Content-Type, Content-Length, Content-Range, Content-Disposition, "
        "Content-Description, Accept-Encoding, X-CSRF-Token, Authorization, "
        "Access-Control-Allow-Origin, Access-Control-Allow-Methods");
}

}  // namespace dirod::handler

// The response writer every handler behind the request middleware receives.
//
// A ResponseLogger wraps the server's writer for one request: it passes every operation on,
// counts the status and the body bytes for the access log, and carries the request's
// Identity (common/auth/identity.h), set by the middleware before the handler runs. Handlers
// read the identity through it (handler::IdentityOf); nothing else about the caller is kept
// here.
//
// Thread safety: belongs to its request's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/auth/identity.h"
#include "common/error.h"
#include "common/httpd/writer.h"

namespace dirod::accesslog {

class ResponseLogger : public httpd::ResponseWriter {
 public:
  explicit ResponseLogger(httpd::ResponseWriter& w) : w_(w) {}

  httpd::HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    w_.WriteHeader(status);
    if (!wroteHeader_) {
      status_ = status;
      wroteHeader_ = true;
    }
  }
  bool Write(std::string_view bytes) override {
    wroteHeader_ = true;
    bool ok = w_.Write(bytes);
    if (ok) size_ += static_cast<int64_t>(bytes.size());
    return ok;
  }
  void Flush() override {
    if (!skipFlush_) w_.Flush();
  }
  void SetWriteTimeout(std::chrono::milliseconds d) override { w_.SetWriteTimeout(d); }
  void Abort() override { w_.Abort(); }
  common::Result<std::shared_ptr<httpd::HijackedConn>> Hijack() override { return w_.Hijack(); }

  int Status() const { return status_; }
  int64_t Size() const { return size_; }
  // Who the request comes from.
  const auth::Identity& Identity() const { return identity_; }
  void SetIdentity(auth::Identity id) { identity_ = std::move(id); }
  void SetSkipFlush(bool on) { skipFlush_ = on; }
  bool SkipFlush() const { return skipFlush_; }

 private:
  httpd::ResponseWriter& w_;
  bool skipFlush_ = false;
  auth::Identity identity_ = auth::Identity::Anonymous();
  bool wroteHeader_ = false;
  int status_ = 200;
  int64_t size_ = 0;
};

// The ResponseLogger behind a handler's writer, or null when the request did not pass the
// middleware (OPTIONS requests).
inline ResponseLogger* AsResponseLogger(httpd::ResponseWriter& w) {
  return dynamic_cast<ResponseLogger*>(&w);
}

}  // namespace dirod::accesslog

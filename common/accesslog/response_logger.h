// The response writer every handler behind the request middleware receives.
//
// A ResponseLogger wraps the server's writer for one request: it passes every operation on,
// counts the status and the body bytes for the access log, and carries the outcome of the
// request's authentication. A handler that needs the user converts its writer
// (AsResponseLogger) and goes on only when Err is none; otherwise it answers WriteError(Err).
//
//   Userid  Deviceid  Username  Err
//   >0      >0        name      none          a user's valid token
//   -1      -1        "-"       none          the admin token on its allow list
//   -1      -1        "-"       set           a token that did not resolve, or the admin token
//                                             outside its allow list
//   0       0         ""        set           no token at all
//
// The outcome is also given as an explicit kind (Auth()), set by the middleware together with
// the fields, so that no handler can take a failed token for the admin token by looking at
// Userid alone. A ResponseLogger whose kind was never set (made by hand in a test) derives it
// from the table above.
//
// Thread safety: belongs to its request's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/httpd/writer.h"

namespace dirod::accesslog {

enum class AuthKind { None, User, Admin, Failed };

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
  common::Result<std::shared_ptr<httpd::HijackedConn>> Hijack() override { return w_.Hijack(); }

  int Status() const { return status_; }
  int64_t Size() const { return size_; }
  bool IsAdminUser() const { return Userid == -1; }
  // The authentication outcome as a kind of its own.
  AuthKind Auth() const {
    if (authSet_) return auth_;
    if (Err) return Userid == 0 && Deviceid == 0 ? AuthKind::None : AuthKind::Failed;
    return Userid == -1 ? AuthKind::Admin : AuthKind::User;
  }
  void SetAuth(AuthKind kind) {
    auth_ = kind;
    authSet_ = true;
  }
  void SetSkipFlush(bool on) { skipFlush_ = on; }
  bool SkipFlush() const { return skipFlush_; }

  int64_t Userid = 0;
  int64_t Deviceid = 0;
  std::string Username;
  std::string Devicename;
  common::Error Err;

 private:
  httpd::ResponseWriter& w_;
  bool skipFlush_ = false;
  bool authSet_ = false;
  AuthKind auth_ = AuthKind::None;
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

// Who a request comes from, as the request authentication found it.
//
// One Identity is made per request by the authentication (auth.h) before the route's handler
// runs, and travels with the request's writer (accesslog::ResponseLogger) to the handler. It is
// exactly one of:
//
//   kind       Err()                        user and device       names in the access log
//   Anonymous  ErrInvalidToken              none                  "" ""
//   User       none                         the token's owner     the owner's device and name
//   Admin      none                         none                  "-" "-"
//   Failed     why the token did not pass   none                  "-" "-"
//
// A Failed identity stands for a token that did not resolve (unknown, replaced, deleted or
// expired), a JWT that named such a token, or the admin token on a path outside its allow list
// (ErrInvalidAdminToken). The user and device of an identity that is not User read as 0 and "",
// so no handler can act for a user it was not given: test IsUser() (or let the route table
// refuse first) before using them.
//
// Thread safety: a value; copies may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/errors.h"

namespace dirod::auth {

// The owner of a login token: the user and the login device.
struct TokenOwner {
  int64_t userID = 0;
  std::string userName;
  int64_t deviceID = 0;
  std::string deviceName;

  bool operator==(const TokenOwner&) const = default;
};

class Identity {
 public:
  enum class Kind { Anonymous, User, Admin, Failed };

  // No token at all.
  static Identity Anonymous() { return Identity(Kind::Anonymous, {}, common::ErrInvalidToken); }
  // A user's valid token.
  static Identity User(TokenOwner owner) { return Identity(Kind::User, std::move(owner), {}); }
  // The admin token on a path of its allow list.
  static Identity Admin() { return Identity(Kind::Admin, {}, {}); }
  // A token that did not pass; `why` is the failure to reply.
  static Identity Failed(common::Error why) { return Identity(Kind::Failed, {}, std::move(why)); }

  Kind kind() const { return kind_; }
  bool IsUser() const { return kind_ == Kind::User; }
  bool IsAdmin() const { return kind_ == Kind::Admin; }
  // None for a user's token and the admin token; otherwise the failure a route that needs a
  // caller answers (ErrInvalidToken without a token).
  const common::Error& Err() const { return err_; }

  // The token's user and device; 0 and "" unless IsUser().
  int64_t UserID() const { return owner_.userID; }
  int64_t DeviceID() const { return owner_.deviceID; }
  const std::string& UserName() const { return owner_.userName; }
  const std::string& DeviceName() const { return owner_.deviceName; }

  // The names the access log and the authentication warnings show (table above).
  std::string_view LogUserName() const { return logName(owner_.userName); }
  std::string_view LogDeviceName() const { return logName(owner_.deviceName); }

 private:
  Identity(Kind kind, TokenOwner owner, common::Error err)
      : kind_(kind), owner_(std::move(owner)), err_(std::move(err)) {}
  std::string_view logName(const std::string& own) const {
    switch (kind_) {
      case Kind::User:
        return own;
      case Kind::Anonymous:
        return "";
      default:
        return "-";
    }
  }

  Kind kind_;
  TokenOwner owner_;
  common::Error err_;
};

}  // namespace dirod::auth

// The User record, its JSON form and the name rule.
#include "common/user/user.h"

#include <regex>

#include "common/errors.h"

namespace dirod::user {

using common::Error;
using common::Result;

namespace {

// One letter and up to 31 further characters make names of 1 to 32 characters: "a" and "bob_2"
// pass, "2bob" and the empty name do not. The expression is compiled at the first call and shared
// from then on; initialising a function's static is thread-safe.
const std::regex& nameRule() {
  static const std::regex re("^[a-zA-Z]([a-zA-Z0-9_-]{0,31})$");
  return re;
}

}  // namespace

void JSONValue::toJson(json::Writer& w) const { json::WriteDOM(w, value); }

// Nothing is refused here: a value of any kind is copied as it is.
Result<JSONValue> JSONValue::fromJson(const nlohmann::json& j) { return JSONValue{j}; }

void KeepaliveStatus::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("IP", IP);
  w.Field("Port", Port);
  w.Field("LastSeen", LastSeen);
  w.EndObject();
}

Result<KeepaliveStatus> KeepaliveStatus::fromJson(const nlohmann::json& j) {
  KeepaliveStatus k;
  json::Binder b(j, "KeepaliveStatus");
  b.Bind("IP", k.IP).Bind("Port", k.Port).Bind("LastSeen", k.LastSeen);
  return b.Done(std::move(k));
}

Error User::Validate() const {
  // std::regex_match must match the whole text: a final line feed makes the name invalid.
  if (std::regex_match(Name, nameRule())) return {};
  return common::Errorf(
      "%s (%s): must start with alphabet, and following by alpha-number or - or _.",
      common::ErrInvalidName.Text(), Name);
}

// Password is written as it stands. It is empty in a User read by the store functions, but a User
// decoded by fromJson still holds the text the client sent.
void User::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("ID", ID);
  w.Field("Status", Status);
  w.Field("Name", Name);
  w.Field("Password", Password);
  w.Field("Phone", Phone);
  w.Field("Email", Email);
  w.Field("NickName", NickName);
  w.Field("HomeDir", HomeDir);
  w.Field("BackupDir", BackupDir);
  w.Field("SubDomain", SubDomain);
  w.Field("LastLogin", LastLogin);
  w.FieldOmitEmpty("Keepalive", Keepalive);
  w.Field("BotUser", BotUser);
  w.Field("Metadatas", Metadatas);
  w.EndObject();
}

// BotUser is taken from the JSON, but the flag word is not part of it and stays 0. IsBotUser
// therefore answers false for a decoded user, whatever BotUser says, until SetAdminFlag is called;
// CreateUser stores the flag word, not BotUser.
Result<User> User::fromJson(const nlohmann::json& j) {
  User u;
  json::Binder b(j, "User");
  b.Bind("ID", u.ID)
      .Bind("Status", u.Status)
      .Bind("Name", u.Name)
      .Bind("Password", u.Password)
      .Bind("Phone", u.Phone)
      .Bind("Email", u.Email)
      .Bind("NickName", u.NickName)
      .Bind("HomeDir", u.HomeDir)
      .Bind("BackupDir", u.BackupDir)
      .Bind("SubDomain", u.SubDomain)
      .Bind("LastLogin", u.LastLogin)
      .Bind("Keepalive", u.Keepalive)
      .Bind("BotUser", u.BotUser)
      .Bind("Metadatas", u.Metadatas);
  return b.Done(std::move(u));
}

// An empty list is valid.
Error Users::Validate() const {
  for (const User& u : Users) {
    if (Error e = u.Validate(); e.Failed()) return e;
  }
  return {};
}

void Users::toJson(json::Writer& w) const {
  w.BeginObject();
  w.FieldOmitEmpty("Users", Users);
  w.EndObject();
}

Result<struct Users> Users::fromJson(const nlohmann::json& j) {
  // Inside this struct the plain name Users means the data member, so the type has to be written
  // with the word struct.
  struct Users us;
  json::Binder b(j, "Users");
  b.Bind("Users", us.Users);
  return b.Done(std::move(us));
}

void LoginResp::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Token", Token);
  w.Field("Userid", Userid);
  w.EndObject();
}

Result<LoginResp> LoginResp::fromJson(const nlohmann::json& j) {
  LoginResp r;
  json::Binder b(j, "LoginResp");
  b.Bind("Token", r.Token).Bind("Userid", r.Userid);
  return b.Done(std::move(r));
}

}  // namespace dirod::user

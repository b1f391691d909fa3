// The relay cloud's HTTP API, as a client: plain HTTP/1.1 on libcurl.
//
// Request plumbing (requestReply, request, makeStatusError) and the service type RizuDevuz with
// its operations. A value holds only the host and port; every call builds its own request and
// connection, so calls may run at the same time from any thread. A call blocks until the reply
// has been read or a time-out passed (connect 10 s, the whole exchange 30 s; see Timeouts).
//
// Errors: a transport failure comes back as the transport's message; any status other than 200
// gives an error whose message is the reply body with white space trimmed at both ends (the
// status itself is not part of it); a 200 reply that does not decode gives the decoder's error.
// Credentials (the Basic header, tokens) are sent only and never logged.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/types/records.h"
#include "common/user/user.h"

namespace dirod::client {

struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
};

struct HTTPReply {
  long status = 0;
  std::string body;
};

using Headers = std::map<std::string, std::string>;

// Sends `method` to "http://" + `address` (host:port/path) with `headers` and `body` (none: no
// body); the reply, or the transport failure.
common::Result<HTTPReply> requestReply(const std::string& method, const std::string& address,
                                       const Headers* headers, const std::string* body,
                                       const Timeouts& t = {});
// The reply body of a 200 reply; any other status gives makeStatusError of its body.
common::Result<std::string> request(const std::string& method, const std::string& address,
                                    const Headers* headers, const std::string* body,
                                    const Timeouts& t = {});
// An error whose message is `body` without white space at both ends.
common::Error makeStatusError(const std::string& body);

class RizuDevuz {
 public:
  RizuDevuz(std::string host, int port) : host_(std::move(host)), port_(port) {}
  // POST host:port/account: a new account (Name, Password, SubDomain are what the daemon uses).
  common::Result<user::User> Register() const;
  // POST host:port/login with "Authorization: Basic base64(user:password:device)".
  common::Result<user::LoginResp> Login(const std::string& userName, const std::string& password,
                                        const std::string& deviceName) const;
  // GET host:port/account/ip_map.
  common::Result<std::vector<types::IPMapReply>> GetIPMap() const;
  // Validates every entry (the first failure ends the call, nothing sent), then POSTs the list
  // as a JSON array without a content type.
  common::Error SetIPMap(const std::vector<types::IPMapRequest>& list) const;
  // POST / PUT host:port/account/portmap/<internal>/<external>[?ip=<address>] with
  // "Authorization: token=<token>" when a token is given; the reply's ClientIP. With no address
  // and internal port 0 nothing is sent: the info line "public ip / port is not set" and "".
  common::Result<std::string> CreatePortMap(const std::string& token, const std::string& address,
                                            int internalPort, int externalPort) const;
  common::Result<std::string> UpdatePortMap(const std::string& token, const std::string& address,
                                            int internalPort, int externalPort) const;

  Timeouts timeouts;

 private:
  common::Result<std::string> setPortMap(const std::string& token, const std::string& address,
                                         int internalPort, int externalPort, bool create) const;
  std::string addr(const std::string& path) const;
  std::string host_;
  int port_;
};

}  // namespace dirod::client

/*
 * Turns each cloud operation into one blocking HTTP exchange and hands back a decoded record, a
 * string or an error. An operation builds the path, headers and body, request insists on status
 * 200, and requestReply creates, runs and frees a curl handle of its own. A failure at one step
 * ends the operation and is returned unchanged. Between calls requestReply keeps nothing but
 * curl's one-time set-up.
 */
#include "client/rizudevuz.h"

#include <curl/curl.h>

#include <mutex>

#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/strings.h"

namespace dirod::client {

using common::Error;
using common::Result;

namespace {

// curl may deliver a reply in several pieces, so each is appended. Returning a count other than
// the one offered would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// For " no\n" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2. Text of
// white space alone gives an empty string before that arithmetic is reached.
std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Result<HTTPReply> requestReply(const std::string& method, const std::string& address,
                               const Headers* headers, const std::string* body, const Timeouts& t) {
  // Threads making their first call together wait here until curl's global set-up is done, and it
  // runs once per process.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (c == nullptr) return Error::New("curl: cannot make a handle");
  const std::string url = "http://" + address;
  HTTPReply reply;
  curl_slist* list = nullptr;
  // curl's own additions that the peer should not see.
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  // A header name with nothing after the colon tells curl to leave that header out. Otherwise curl
  // would label the body as form data.
  if (body != nullptr) list = curl_slist_append(list, "Content-Type:");
  if (headers != nullptr) {
    // curl copies the string into the list, so the temporary may die at the end of the statement.
    for (const auto& [k, v] : *headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps curl from using signals for its time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // This replaces just the method word on the request line. The options below decide whether curl
  // sends a body.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // curl keeps this pointer without copying, so the body must live until the transfer ends. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // curl reads 0 as its own default for the connect limit, but as no limit for the total.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(t.total.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  // curl holds only a pointer to the list, so it can be freed no earlier than the end of the
  // transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    // The buffer holds curl's detailed message if it wrote one; otherwise the general text for the
    // code is used.
    const std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return common::Errorf("%s \"%s\": %s", method, url, why);
  }
  return reply;
}

Error makeStatusError(const std::string& body) { return Error::New(trimSpace(body)); }

Result<std::string> request(const std::string& method, const std::string& address,
                            const Headers* headers, const std::string* body, const Timeouts& t) {
  auto r = requestReply(method, address, headers, body, t);
  if (!r) return r.error();
  // Other success codes such as 204 count as errors too, and so do redirects, which curl is not
  // told to follow.
  if (r->status != 200) return makeStatusError(r->body);
  return std::move(r->body);
}

// The path must bring its own leading slash: host "h", port 80 and "/login" give "h:80/login".
std::string RizuDevuz::addr(const std::string& path) const {
  return host_ + ":" + std::to_string(port_) + path;
}

Result<user::User> RizuDevuz::Register() const {
  auto body = request("POST", addr("/account"), nullptr, nullptr, timeouts);
  if (!body) return body.error();
  return json::Unmarshal<user::User>(*body);
}

Result<user::LoginResp> RizuDevuz::Login(const std::string& userName, const std::string& password,
                                         const std::string& deviceName) const {
  const std::string cred = userName + ":" + password + ":" + deviceName;
  std::string b64;
  json::AppendBase64(b64, reinterpret_cast<const uint8_t*>(cred.data()), cred.size());
  const Headers h = {{"Authorization", "Basic " + b64}};
  auto body = request("POST", addr("/login"), &h, nullptr, timeouts);
  if (!body) return body.error();
  return json::Unmarshal<user::LoginResp>(*body);
}

Result<std::vector<types::IPMapReply>> RizuDevuz::GetIPMap() const {
  auto body = request("GET", addr("/account/ip_map"), nullptr, nullptr, timeouts);
  if (!body) return body.error();
  return json::Unmarshal<std::vector<types::IPMapReply>>(*body);
}

Error RizuDevuz::SetIPMap(const std::vector<types::IPMapRequest>& list) const {
  for (const types::IPMapRequest& r : list) {
    if (Error err = r.Validate(); err.Failed()) return err;
  }
  auto body = json::Marshal(list);
  if (!body) return body.error();
  auto sent = request("POST", addr("/account/ip_map"), nullptr, &*body, timeouts);
  // Success is judged by the status alone; the reply body is dropped.
  if (!sent) return sent.error();
  return {};
}

Result<std::string> RizuDevuz::setPortMap(const std::string& token, const std::string& address,
                                          int internalPort, int externalPort, bool create) const {
  // Both must be missing to skip the call. The skip is a success with an empty string, not an
  // error.
  if (address.empty() && internalPort == 0) {
    logger::Std().Infof("public ip / port is not set");
    return std::string();
  }
  std::string path =
      "/account/portmap/" + std::to_string(internalPort) + "/" + std::to_string(externalPort);
  if (!address.empty()) path += "?ip=" + address;
  Headers h;
  if (!token.empty()) h["Authorization"] = "token=" + token;
  // The method is the one difference between creating and updating a map.
  auto body = request(create ? "POST" : "PUT", addr(path), &h, nullptr, timeouts);
  if (!body) return body.error();
  auto reply = json::Unmarshal<types::PortMapReply>(*body);
  if (!reply) return reply.error();
  return reply->ClientIP;
}

Result<std::string> RizuDevuz::CreatePortMap(const std::string& token, const std::string& address,
                                             int internalPort, int externalPort) const {
  return setPortMap(token, address, internalPort, externalPort, true);
}

Result<std::string> RizuDevuz::UpdatePortMap(const std::string& token, const std::string& address,
                                             int internalPort, int externalPort) const {
  return setPortMap(token, address, internalPort, externalPort, false);
}

}  // namespace dirod::client

/*
 * Runs a certificate order against an ACME server as a chain of signed HTTPS requests, each using
 * addresses taken from earlier replies. Obtain sets the order of steps; signed requests go through
 * post, which adds a nonce and a signature, and then through exchange, where libcurl does the
 * transfer. The directory's addresses, the account's address and one unused nonce stay in the
 * Client between requests. The directory has to be read before the first post, and the account has
 * to be known before an order is placed. The first error ends the attempt and is handed up as a
 * value.
 */
#include "common/acme/client.h"

#include <curl/curl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/scope.h"

namespace dirod::acme {

using common::Error;
using common::Result;
using nlohmann::json;

namespace {

// No reply of an ACME server comes near this; a longer one is cut off as an error.
constexpr std::size_t kMaxReply = 1 << 20;
// A request whose nonce is refused is sent again with the fresh one, this many times in all.
constexpr int kNonceTries = 8;
// Caps what the server may ask for: "Retry-After: 3600" makes poll wait 30 s.
constexpr std::chrono::seconds kMaxRetryAfter{30};

// What onBody writes to. The flag lets exchange tell our own size limit from other transfer
// errors, as curl reports only that the write failed.
struct Collect {
  std::string* body;
  bool tooLong = false;
};

// Called for each piece of the body. Returning fewer bytes than offered makes curl abort the
// transfer; the size is tested before appending, so the body never grows past kMaxReply, and a
// reply of exactly 1048576 bytes still passes.
size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* c = static_cast<Collect*>(arg);
  if (c->body->size() + size * n > kMaxReply) {
    c->tooLong = true;
    return 0;
  }
  c->body->append(data, size * n);
  return size * n;
}

// Gets one header line per call, not null-terminated and with its line end. Names are lowered
// because HTTP ignores their case and the lookups use lower case: "Replay-Nonce: abc" is stored as
// "replay-nonce" with "abc". Of repeated headers the last one stays.
size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(arg);
  std::string_view line(data, size * n);
  // Only the first colon splits the line, so those inside a Location address stay in the value.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    (*headers)[name] = std::string(value);
  } else if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new reply's header (after an interim one)
  }
  return size * n;
}

// A nonzero return makes curl abort, which is how an ended context stops a running transfer;
// exchange then reports the context's error.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const common::Context*>(arg)->Done() ? 1 : 0;
}

// The false turns off exceptions: broken JSON comes back as a discarded value and becomes an
// ordinary error here.
Result<json> parseObject(const std::string& what, const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Error::New("acme: " + what + ": the reply is no JSON object");
  }
  return j;
}

// A missing field and one that is not a string both read as "", so callers need only one test for
// either.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// A body that is not JSON, such as a proxy's HTML page, still gives an error with the status
// alone. With a problem body the text reads like "acme: new order: status 429 <type>: <detail>".
Error ProblemError(const std::string& what, long status, const std::string& body) {
  json j = json::parse(body, nullptr, false);
  std::string type;
  std::string detail;
  if (j.is_object()) {
    type = text(j, "type");
    detail = text(j, "detail");
  }
  std::string msg = "acme: " + what + ": status " + std::to_string(status);
  if (!type.empty()) msg += " " + type;
  if (!detail.empty()) msg += ": " + detail;
  return Error::New(msg);
}

bool IsProblem(const std::string& body, const std::string& kind) {
  json j = json::parse(body, nullptr, false);
  return j.is_object() && text(j, "type") == "urn:ietf:params:acme:error:" + kind;
}

Client::Client(ClientOptions opts, Key accountKey)
    : opts_(std::move(opts)), key_(std::move(accountKey)) {
  // curl's global setup must run before the first handle is made; call_once keeps clients built on
  // several threads from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::~Client() = default;

// Makes one transfer on a fresh handle. Any HTTP status counts as success here, and the callers
// judge it; an error means that no complete reply arrived. A null body gives a GET, or a HEAD when
// the method says so.
Result<Client::Reply> Client::exchange(const common::Context& ctx, const char* method,
                                       const std::string& url, const std::string* body,
                                       const char* accept) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return Error::New("acme: curl: cannot make a handle");
  Reply reply;
  Collect collect{&reply.body};
  curl_slist* list = nullptr;
  // An empty "Expect:" stops curl from sending "Expect: 100-continue" with larger bodies and
  // pausing for the interim answer.
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, (std::string("Accept: ") + (accept ? accept : "*/*")).c_str());
  if (body != nullptr) list = curl_slist_append(list, "Content-Type: application/jose+json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Order, authorization and certificate addresses come from replies, so other schemes are refused
  // here. Redirects are not followed by curl's default, and a 3xx reaches the caller as a status.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Without this curl may use signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "dirod-acme/1");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.caFile.c_str());
  if (std::string_view(method) == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (body != nullptr) {
    // curl keeps only this pointer, so the body has to live until the transfer is over.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.exchangeTimeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collect);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  // curl leaves progress reports off by default, and onProgress would then never be called.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  // Read before the handle is freed; it stays 0 when no reply came. The header list, too, may be
  // freed only after the transfer.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    // The context is asked first, because a cancelled transfer shows up in rc as a mere curl
    // error.
    if (ctx.Done()) return ctx.Err();
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (collect.tooLong) why = "reply too long";
    return common::Errorf("acme: %s %s: %s", method, url, why);
  }
  return reply;
}

// A filled newOrder_ marks the directory as read. The members are set only after all three
// addresses were found, so an incomplete directory leaves nothing behind and is fetched again on
// the next call.
Error Client::directory(const common::Context& ctx) {
  if (!newOrder_.empty()) return {};
  auto r = exchange(ctx, "GET", opts_.directoryURL, nullptr, "application/json");
  if (!r) return r.error();
  if (r->status != 200) return ProblemError("directory", r->status, r->body);
  auto j = parseObject("directory", r->body);
  if (!j) return j.error();
  std::string nn = text(*j, "newNonce");
  std::string na = text(*j, "newAccount");
  std::string no = text(*j, "newOrder");
  if (nn.empty() || na.empty() || no.empty()) {
    return Error::New("acme: directory: newNonce, newAccount or newOrder missing");
  }
  newNonce_ = std::move(nn);
  newAccount_ = std::move(na);
  newOrder_ = std::move(no);
  return {};
}

Result<std::string> Client::nonce(const common::Context& ctx) {
  // Taking the stored nonce empties the member, since a nonce may be used only once. One fetched
  // below goes straight to the caller without being stored.
  if (!nonce_.empty()) return std::exchange(nonce_, std::string());
  auto r = exchange(ctx, "HEAD", newNonce_, nullptr, nullptr);
  if (!r) return r.error();
  auto it = r->headers.find("replay-nonce");
  if (it == r->headers.end() || it->second.empty()) {
    return common::Errorf("acme: new nonce: status %d without a Replay-Nonce", r->status);
  }
  return it->second;
}

// Nonce and address are part of what is signed, so every try signs anew. The last refused try is
// returned as a plain reply, and the caller reports its status.
Result<Client::Reply> Client::post(const common::Context& ctx, const std::string& url,
                                   const std::string& payload, const char* accept) {
  for (int attempt = 1;; ++attempt) {
    auto n = nonce(ctx);
    if (!n) return n.error();
    auto body = SignJWS(key_.get(), kid_, *n, url, payload);
    if (!body) return body.error();
    auto r = exchange(ctx, "POST", url, &*body, accept);
    if (!r) return r;
    // Kept from error replies as well: a badNonce reply brings the nonce for the next try. Without
    // the header nonce_ stays empty and the next request fetches one.
    if (auto it = r->headers.find("replay-nonce"); it != r->headers.end()) nonce_ = it->second;
    if (r->status == 400 && IsProblem(r->body, "badNonce") && attempt < kNonceTries) continue;
    return r;
  }
}

Error Client::account(const common::Context& ctx) {
  // While kid_ is empty SignJWS puts the public key itself into the request, as newAccount needs.
  // The server answers 201 for a new account and 200 for one the key already has; both carry its
  // address.
  if (!kid_.empty()) return {};
  auto r = post(ctx, newAccount_, R"({"termsOfServiceAgreed":true})");
  if (!r) return r.error();
  if (r->status != 200 && r->status != 201) return ProblemError("new account", r->status, r->body);
  auto it = r->headers.find("location");
  if (it == r->headers.end() || it->second.empty()) {
    return Error::New("acme: new account: no Location in the reply");
  }
  kid_ = it->second;
  return {};
}

// Returns the last body whatever state it reached, so the caller has to tell "valid" from
// "invalid". A missing status reads as "" and also ends the polling.
Result<std::string> Client::poll(const common::Context& ctx, const std::string& url,
                                 std::initializer_list<const char*> pending) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.pollLimit;
  for (;;) {
    auto r = post(ctx, url, "");
    if (!r) return r.error();
    if (r->status != 200) return ProblemError("poll " + url, r->status, r->body);
    auto j = parseObject("poll", r->body);
    if (!j) return j.error();
    const std::string status = text(*j, "status");
    if (std::none_of(pending.begin(), pending.end(), [&](const char* p) { return status == p; })) {
      return r->body;
    }
    std::chrono::milliseconds wait = opts_.pollInterval;
    if (auto it = r->headers.find("retry-after"); it != r->headers.end()) {
      // "5" gives 5 s and "120" is cut to 30 s. The date form of the header reads as 0 and leaves
      // pollInterval in force.
      const long secs = std::strtol(it->second.c_str(), nullptr, 10);
      if (secs > 0) {
        wait = std::min<std::chrono::milliseconds>(std::chrono::seconds(secs), kMaxRetryAfter);
      }
    }
    // Tested before sleeping: with a limit of 300 s, a wait of 30 s due at 280 s is not begun and
    // the poll gives up at once.
    if (std::chrono::steady_clock::now() + wait > deadline) {
      return Error::New("acme: " + url + " still " + status + " after the poll limit");
    }
    if (ctx.WaitFor(wait)) return ctx.Err();
  }
}

Error Client::authorize(const common::Context& ctx, const std::string& url, const std::string& host,
                        const ChallengeHook& hook) {
  // 1. The authorization and its challenge of our one type.
  auto r = post(ctx, url, "");
  if (!r) return r.error();
  if (r->status != 200) return ProblemError("authorization", r->status, r->body);
  auto authz = parseObject("authorization", r->body);
  if (!authz) return authz.error();
  const std::string status = text(*authz, "status");
  // The server may remember an earlier proof for this name; then no challenge is needed.
  if (status == "valid") return {};
  if (status != "pending") return Error::New("acme: authorization for " + host + " is " + status);
  const json* challenge = nullptr;
  if (auto it = authz->find("challenges"); it != authz->end() && it->is_array()) {
    for (const json& c : *it) {
      // Points into authz, which must stay unchanged while challenge is in use.
      if (c.is_object() && text(c, "type") == "tls-alpn-01") challenge = &c;
    }
  }
  if (challenge == nullptr) return Error::New("acme: no tls-alpn-01 challenge for " + host);
  const std::string token = text(*challenge, "token");
  const std::string challengeURL = text(*challenge, "url");
  if (token.empty() || challengeURL.empty()) {
    return Error::New("acme: tls-alpn-01 challenge without token or url");
  }
  // 2. Its certificate served while the server looks.
  auto keyAuth = KeyAuthorization(token, key_.get());
  if (!keyAuth) return keyAuth.error();
  auto cert = ChallengeCertificate(host, *keyAuth);
  if (!cert) return cert.error();
  // Offered before the challenge is answered, as the server may connect right after the answer.
  // The guard below withdraws it on every later return, errors included.
  hook(host, *cert);
  common::ScopeExit withdraw([&] { hook(host, nullptr); });
  // 3. Answered, then looked at until it is decided.
  if (text(*challenge, "status") == "pending") {
    auto a = post(ctx, challengeURL, "{}");
    if (!a) return a.error();
    if (a->status != 200) return ProblemError("challenge", a->status, a->body);
  }
  auto done = poll(ctx, url, {"pending"});
  if (!done) return done.error();
  auto final = parseObject("authorization", *done);
  if (!final) return final.error();
  const std::string outcome = text(*final, "status");
  if (outcome == "valid") return {};
  // The authorization itself says only that it failed; the server's reason is in the challenge's
  // error object.
  std::string why;
  if (auto it = final->find("challenges"); it != final->end() && it->is_array()) {
    for (const json& c : *it) {
      if (!c.is_object() || text(c, "type") != "tls-alpn-01") continue;
      if (auto e = c.find("error"); e != c.end() && e->is_object()) why = text(*e, "detail");
    }
  }
  return Error::New("acme: authorization for " + host + " is " + outcome +
                    (why.empty() ? "" : ": " + why));
}

Result<Issued> Client::Obtain(const common::Context& ctx, const std::string& host,
                              const ChallengeHook& hook) {
  // 1. Directory and account.
  if (Error err = directory(ctx); err.Failed()) return err;
  if (Error err = account(ctx); err.Failed()) return err;
  // 2. The order.
  json ident = {{"identifiers", json::array({{{"type", "dns"}, {"value", host}}})}};
  auto r = post(ctx, newOrder_, ident.dump());
  if (!r) return r.error();
  // The server no longer knows this account. Forgetting its address makes the next Obtain on this
  // client register again; the present one still fails below.
  if (r->status == 400 && IsProblem(r->body, "accountDoesNotExist")) kid_.clear();
  if (r->status != 201 && r->status != 200) return ProblemError("new order", r->status, r->body);
  std::string orderURL;
  // The order's address comes only in this header, not in the body, and both polls below need it.
  if (auto it = r->headers.find("location"); it != r->headers.end()) orderURL = it->second;
  auto order = parseObject("order", r->body);
  if (!order) return order.error();
  if (orderURL.empty()) return Error::New("acme: new order: no Location in the reply");
  // 3. Its authorizations.
  if (auto it = order->find("authorizations"); it != order->end() && it->is_array()) {
    for (const json& a : *it) {
      if (!a.is_string()) continue;
      if (Error err = authorize(ctx, a.get<std::string>(), host, hook); err.Failed()) return err;
    }
  }
  // 4. Ready: finalize with a request for a new key.
  auto ready = poll(ctx, orderURL, {"pending"});
  if (!ready) return ready.error();
  order = parseObject("order", *ready);
  if (!order) return order.error();
  if (text(*order, "status") != "ready" && text(*order, "status") != "valid") {
    return Error::New("acme: order for " + host + " is " + text(*order, "status"));
  }
  // Every certificate gets a key of its own. The server sees only its public half, in the request;
  // the private half leaves through Issued.
  auto certKey = GenerateKey();
  if (!certKey) return certKey.error();
  if (text(*order, "status") == "ready") {
    auto csr = CertificateRequest(certKey->get(), host);
    if (!csr) return csr.error();
    json fin = {{"csr", Base64URL(*csr)}};
    auto f = post(ctx, text(*order, "finalize"), fin.dump());
    if (!f) return f.error();
    if (f->status != 200) return ProblemError("finalize", f->status, f->body);
    // "ready" counts as pending here, unlike in the poll above, because the order may still show
    // it just after finalize was accepted.
    auto valid = poll(ctx, orderURL, {"ready", "processing"});
    if (!valid) return valid.error();
    // The order is read again because its certificate address appears only once it is valid.
    order = parseObject("order", *valid);
    if (!order) return order.error();
  }
  if (text(*order, "status") != "valid" || text(*order, "certificate").empty()) {
    return Error::New("acme: order for " + host + " ended " + text(*order, "status"));
  }
  // 5. The chain, checked against the key and the name.
  auto c = post(ctx, text(*order, "certificate"), "", "application/pem-certificate-chain");
  if (!c) return c.error();
  if (c->status != 200) return ProblemError("certificate", c->status, c->body);
  auto keyPEM = KeyPEM(certKey->get());
  if (!keyPEM) return keyPEM.error();
  auto parsed = httpd::TLSCertificate::FromPEM(c->body, *keyPEM);
  if (!parsed) return common::Wrap(parsed.error(), "acme: certificate");
  // Only 1 means a match; 0 is a different name and negative values are errors, so all of those
  // are refused.
  if (X509_check_host((*parsed)->Leaf(), host.data(), host.size(), 0, nullptr) != 1) {
    return Error::New("acme: the certificate issued is not for " + host);
  }
  return Issued{std::move(*keyPEM), std::move(c->body)};
}

}  // namespace dirod::acme

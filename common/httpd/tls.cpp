// The HTTPS side of the server: the TLS context, the certificate choice per client hello, and
// the connection that carries decrypted bytes between the client and the ordinary HTTP/1.1
// connection code over a local socket pair.
//
// Per connection, all on the accepted socket's strand:
//   handshake (deadline readHeaderTimeout) -> "http/1.1" (or no ALPN): a socket pair, one end
//   to StartConnection, the other pumped both ways -> either side ends: close_notify, close.
#include "common/httpd/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <array>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

#include "common/httpd/internal.h"
#include "common/openssl.h"

namespace dirod::httpd {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using internal::error_code;
using internal::tcp;

namespace {

// Reads a two-byte length prefixed field at `p` of `n` bytes; false when it does not fit.
bool take16(const unsigned char*& p, std::size_t& n, const unsigned char*& out, std::size_t& len) {
  if (n < 2) return false;
  len = (std::size_t{p[0]} << 8) | p[1];
  p += 2;
  n -= 2;
  if (len > n) return false;
  out = p;
  p += len;
  n -= len;
  return true;
}

// The host name of a server_name extension (RFC 6066, 3); empty when none is usable.
std::string parseServerName(const unsigned char* p, std::size_t n) {
  const unsigned char* list;
  std::size_t listLen;
  if (!take16(p, n, list, listLen)) return "";
  while (listLen >= 3) {
    unsigned char type = list[0];
    ++list;
    --listLen;
    const unsigned char* name;
    std::size_t nameLen;
    if (!take16(list, listLen, name, nameLen)) return "";
    if (type == TLSEXT_NAMETYPE_host_name) {
      std::string out(reinterpret_cast<const char*>(name), nameLen);
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      while (!out.empty() && out.back() == '.') out.pop_back();
      return out;
    }
  }
  return "";
}

// The protocols of an ALPN extension (RFC 7301, 3.1).
std::vector<std::string> parseALPN(const unsigned char* p, std::size_t n) {
  std::vector<std::string> out;
  const unsigned char* list;
  std::size_t listLen;
  if (!take16(p, n, list, listLen)) return out;
  while (listLen > 0) {
    std::size_t len = list[0];
    if (len == 0 || len + 1 > listLen) break;
    out.emplace_back(reinterpret_cast<const char*>(list + 1), len);
    list += len + 1;
    listLen -= len + 1;
  }
  return out;
}

// What the context's callbacks need; lives as long as the server's core.
struct TLSState {
  TLSOptions opts;
  std::string alpnWire;  // opts.protocols in wire form
  internal::ServerCore* core = nullptr;
};

// The index of the SSL ex-data slot holding the connection's remote text (for the log).
int remoteIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int onClientHello(SSL* s, int* alert, void* arg) {
  auto* st = static_cast<TLSState*>(arg);
  ClientHello hello;
  const unsigned char* ext = nullptr;
  std::size_t len = 0;
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_server_name, &ext, &len) == 1) {
    hello.serverName = parseServerName(ext, len);
  }
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext,
                                &len) == 1) {
    hello.protocols = parseALPN(ext, len);
  }
  auto* remote = static_cast<const std::string*>(SSL_get_ex_data(s, remoteIndex()));
  auto fail = [&](const std::string& why) {
    st->core->Log("http: TLS handshake error from " + (remote ? *remote : std::string("?")) + ": " +
                  why);
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  };
  if (!st->opts.getCertificate) return fail("no certificate");
  auto cert = st->opts.getCertificate(hello);
  if (!cert) return fail(cert.error().Text());
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509* c : (*cert)->Intermediates()) sk_X509_push(chain, c);
  int ok = SSL_use_cert_and_key(s, (*cert)->Leaf(), (*cert)->Key(), chain, 1);
  sk_X509_free(chain);
  if (ok != 1) return fail(openssl::ErrorText("certificate"));
  return SSL_CLIENT_HELLO_SUCCESS;
}

int onALPN(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
           unsigned int inLen, void* arg) {
  auto* st = static_cast<TLSState*>(arg);
  unsigned char* chosen = nullptr;
  unsigned char chosenLen = 0;
  int r = SSL_select_next_proto(&chosen, &chosenLen,
                                reinterpret_cast<const unsigned char*>(st->alpnWire.data()),
                                static_cast<unsigned>(st->alpnWire.size()), in, inLen);
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  *outLen = chosenLen;
  return SSL_TLSEXT_ERR_OK;
}

// One TLS record at most, each way: an open connection holds 32 KiB here.
constexpr std::size_t kPumpBuffer = 16 * 1024;
// How long a closing connection waits for its close_notify to go out.
constexpr std::chrono::seconds kCloseNotifyWait{1};

// One HTTPS connection: the TLS stream to the client and the local end of the socket pair.
class TLSConn : public internal::Closer, public std::enable_shared_from_this<TLSConn> {
 public:
  TLSConn(std::shared_ptr<internal::ConnSlot> slot, tcp::socket socket, std::string remote,
          ssl::context& ctx)
      : slot_(std::move(slot)),
        core_(slot_->core()),
        tls_(std::move(socket), ctx),
        local_(tls_.get_executor()),
        timer_(tls_.get_executor()),
        remote_(std::move(remote)) {
    SSL_set_ex_data(tls_.native_handle(), remoteIndex(), &remote_);
  }
  ~TLSConn() override {
    if (trackPos_) core_.Forget(*trackPos_);
  }

  // Shutdown ends a handshake under way; after it the HTTP side answers for the connection.
  void CloseFor(Why why) override {
    if (why == Why::kEvict) return;
    asio::post(tls_.get_executor(), [self = shared_from_this()] {
      if (!self->handshaken_) self->closeAll();
    });
  }

  void Start() {
    trackPos_ = core_.Track(weak_from_this());
    if (core_.opts.readHeaderTimeout.count() > 0) {
      timer_.expires_after(core_.opts.readHeaderTimeout);
      timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec && !self->handshaken_) self->closeAll();
      });
    }
    tls_.async_handshake(ssl::stream_base::server,
                         [self = shared_from_this()](error_code ec) { self->onHandshake(ec); });
  }

 private:
  void onHandshake(const error_code& ec) {
    handshaken_ = true;
    timer_.cancel();
    if (ec || core_.stopping.load()) return closeAll();
    const unsigned char* proto = nullptr;
    unsigned int protoLen = 0;
    SSL_get0_alpn_selected(tls_.native_handle(), &proto, &protoLen);
    std::string_view agreed(reinterpret_cast<const char*>(proto), protoLen);
    if (!agreed.empty() && agreed != "http/1.1") return closeNotify();
    asio::local::stream_protocol::socket other(tls_.get_executor());
    error_code pec;
    asio::local::connect_pair(local_, other, pec);
    if (pec) return closeAll();
    local_.non_blocking(true, pec);
    other.non_blocking(true, pec);
    // The HTTP side reads and writes its end as a stream socket, whatever its family.
    tcp::socket inner(tls_.get_executor());
    inner.assign(tcp::v6(), other.release(), pec);
    if (pec) return closeAll();
    internal::StartConnection(std::move(slot_), std::move(inner), remote_);
    fromClient();
    toClient();
  }

  // Client -> HTTP side.
  void fromClient() {
    tls_.async_read_some(asio::buffer(in_),
                         [self = shared_from_this()](error_code ec, std::size_t n) {
                           if (self->closing_) return;
                           if (ec) {
                             // The client is done (or gone): the HTTP side reads its end of stream.
                             error_code sec;
                             self->local_.shutdown(asio::socket_base::shutdown_send, sec);
                             if (ec != asio::error::eof && ec != ssl::error::stream_truncated)
                               self->closeAll();
                             return;
                           }
                           asio::async_write(self->local_, asio::buffer(self->in_.data(), n),
                                             [self](error_code wec, std::size_t) {
                                               if (self->closing_) return;
                                               if (wec)
                                                 return self->closeAll();  // the HTTP side closed
                                               self->fromClient();
                                             });
                         });
  }

  // HTTP side -> client.
  void toClient() {
    local_.async_read_some(asio::buffer(out_),
                           [self = shared_from_this()](error_code ec, std::size_t n) {
                             if (self->closing_) return;
                             if (ec)
                               return self->closeNotify();  // the HTTP side closed the connection
                             asio::async_write(self->tls_, asio::buffer(self->out_.data(), n),
                                               [self](error_code wec, std::size_t) {
                                                 if (wec) return self->closeAll();
                                                 self->toClient();
                                               });
                           });
  }

  // Ends the TLS session (close_notify, a short wait for it), then everything.
  void closeNotify() {
    if (closing_) return;
    closing_ = true;
    error_code ec;
    local_.close(ec);
    tls_.next_layer().cancel(ec);  // the read from the client ends first (posted before)
    timer_.expires_after(kCloseNotifyWait);
    timer_.async_wait([self = shared_from_this()](error_code tec) {
      if (!tec) self->closeAll();
    });
    asio::post(tls_.get_executor(), [self = shared_from_this()] {
      self->tls_.async_shutdown([self](error_code) { self->closeAll(); });
    });
  }

  void closeAll() {
    error_code ec;
    timer_.cancel();
    local_.close(ec);
    tls_.next_layer().close(ec);
    slot_.reset();
  }

  std::shared_ptr<internal::ConnSlot> slot_;  // until the HTTP side takes it
  internal::ServerCore& core_;
  ssl::stream<tcp::socket> tls_;
  asio::local::stream_protocol::socket local_;
  asio::steady_timer timer_;
  std::string remote_;
  bool handshaken_ = false;
  bool closing_ = false;
  std::optional<std::list<std::weak_ptr<internal::Closer>>::iterator> trackPos_;
  std::array<char, kPumpBuffer> in_{};
  std::array<char, kPumpBuffer> out_{};
};

}  // namespace

// ---- TLSCertificate ----

common::Result<std::shared_ptr<const TLSCertificate>> TLSCertificate::FromPEM(
    std::string_view chain, std::string_view key) {
  std::shared_ptr<TLSCertificate> c(new TLSCertificate());
  BIO* cb = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
  for (;;) {
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    if (c->leaf_ == nullptr) {
      c->leaf_ = x;
    } else {
      c->chain_.push_back(x);
    }
  }
  BIO_free(cb);
  ERR_clear_error();
  if (c->leaf_ == nullptr) return common::Error::New("tls: no certificate in PEM data");
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  c->key_ = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ERR_clear_error();
  if (c->key_ == nullptr) return common::Error::New("tls: no private key in PEM data");
  if (X509_check_private_key(c->leaf_, c->key_) != 1) {
    ERR_clear_error();
    return common::Error::New("tls: private key does not match public key");
  }
  return std::shared_ptr<const TLSCertificate>(std::move(c));
}

TLSCertificate::~TLSCertificate() {
  X509_free(leaf_);
  for (X509* x : chain_) X509_free(x);
  EVP_PKEY_free(key_);
}

std::chrono::system_clock::time_point TLSCertificate::NotAfter() const {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf_), &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// ---- the server's side ----

namespace internal {

void SetUpTLS(ServerCore& core, const TLSOptions& opts) {
  auto st = std::make_shared<TLSState>();
  st->opts = opts;
  st->core = &core;
  for (const std::string& p : opts.protocols) {
    if (p.empty() || p.size() > 255) {
      core.tlsError = common::Error::New("tls: invalid ALPN protocol \"" + p + "\"");
      return;
    }
    st->alpnWire.push_back(static_cast<char>(p.size()));
    st->alpnWire += p;
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(
      raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_client_hello_cb(raw, onClientHello, st.get());
  SSL_CTX_set_alpn_select_cb(raw, onALPN, st.get());
  core.startTLS = [ctx, st](std::shared_ptr<ConnSlot> slot, tcp::socket socket,
                            std::string remote) {
    auto c = std::make_shared<TLSConn>(std::move(slot), std::move(socket), std::move(remote), *ctx);
    c->Start();
  };
}

}  // namespace internal

}  // namespace dirod::httpd

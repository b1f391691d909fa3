// The HTTP/1.1 server: waiting costs no thread, handlers may block.
//
// What it owns: the listening socket, a few loop threads that accept connections and wait on
// them, the worker threads that run handlers, every connection's socket (until a handler takes
// a connection over with Hijack). What a caller may rely on:
//   - Listen binds to `address` (empty: every interface, IPv6 and IPv4 on one dual-stack socket)
//     and `port` (0: a free one, see Port()); Serve accepts until Shutdown and then returns
//     ErrServerClosed.
//   - Waiting for a request's first byte, reading its header and idle keep-alive take no
//     thread; a request being handled has a worker thread of its own until its handler returns.
//   - Caps: at most `maxConnections` connections are open at once (kept below the process's
//     open-file limit); at the cap the server stops accepting (new clients wait in the kernel's
//     queue) until one closes. Once the cap is near, each new connection closes the keep-alive
//     connection that has waited longest for its next request. At most
//     `maxConnectionsPerAddress` connections come from one client address: one more is closed
//     as soon as it is accepted. A hijacked connection counts until its new owner lets it go.
//   - Time-outs are real deadlines (0 switches one off): `readHeaderTimeout` from accept, or
//     from the first byte of a later request, to the end of its header, cut to
//     `pressureHeaderTimeout` while more than half of the cap is in use; `idleTimeout` between
//     requests of a keep-alive connection; `bodyReadTimeout` for each body Read to get data;
//     `writeTimeout` for each write of the reply to finish. A deadline that passes closes the
//     connection.
//   - Framing as RFC 9112 has it: a request whose Transfer-Encoding is anything but one
//     "chunked" gets 501 and the connection closes; a header over `maxHeaderBytes` gets 431;
//     other malformed requests 400 (these replies are written by the server, the handler never
//     runs).
//   - Replies follow Go's net/http: without a Content-Type the first bytes are sniffed
//     (DetectContentType) unless a Content-Encoding is set; a reply whose body (under 4 KiB) is
//     complete when the handler returns, without a Flush, gets a Content-Length (0 when nothing
//     was written, HEAD excepted); otherwise HTTP/1.1 replies are chunked; Date is added;
//     "Expect: 100-continue" is answered at the body's first Read; a body left unread is
//     discarded up to 256 KiB before the reply goes out, beyond that the connection closes
//     after the reply. Header changes after WriteHeader or the first Write are ignored.
//   - A request's Context ends when its handler returns or when Shutdown begins.
//   - Shutdown stops accepting, closes connections waiting for a request and websockets, lets
//     requests in flight finish for at most `grace`, then breaks the remaining connections' reads
//     and writes. It returns when Serve has returned and no thread is left, so a handler stuck
//     outside socket I/O (not watching its Context) delays it.
//
// Thread safety: Listen, Serve and ListenAndServe from one thread; Shutdown and Port from any.
// The Server must outlive the thread that runs Serve (Shutdown waits for Serve to return).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/httpd/router.h"

namespace dirod::httpd {

struct TLSOptions;  // tls.h

// What Serve returns after Shutdown.
extern const common::Error ErrServerClosed;  // "http: Server closed"

struct ServerOptions {
  std::string address;  // an IP address text; empty: every interface
  std::uint16_t port = 0;
  std::size_t maxConnections = 4096;          // 0: no cap (but the open-file limit)
  std::size_t maxConnectionsPerAddress = 64;  // 0: no cap
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds pressureHeaderTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds bodyReadTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds writeTimeout{std::chrono::minutes(5)};
  std::size_t maxHeaderBytes = 1 << 20;  // request line and header, as Go's default
  // Parent of every request's Context.
  common::Context baseContext = common::Context::Background();
  // Where the server reports what Go's server logs ("http: ..."); standard error when empty.
  std::function<void(const std::string&)> errorLog;
  // Set: the port speaks HTTPS (tls.h).
  std::shared_ptr<const TLSOptions> tls;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Shuts down (no grace) if still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. Fails with "listen tcp <addr>: <reason>" (address in use, bad
  // address); nothing is left open on failure.
  common::Error Listen();
  // The bound port once Listen succeeded, else 0.
  std::uint16_t Port() const;
  // Accepts and serves connections until Shutdown (ErrServerClosed) or an accept failure that
  // is not temporary (that failure; the server then shuts down as by Shutdown(0)).
  common::Error Serve();
  // Listen, then Serve.
  common::Error ListenAndServe();
  // See above. Returns "context deadline exceeded" when connections had to be broken, else no
  // error. Calling it again, or before Serve, is harmless.
  common::Error Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dirod::httpd

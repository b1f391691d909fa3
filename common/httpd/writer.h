// What a handler writes its reply through.
//
// ResponseWriter is the handler's side of one reply: header fields may change until the first
// WriteHeader or Write; Write without WriteHeader sends status 200 first.
//
// A writer may also hand its connection over (Hijack, for the websocket); writers that cannot
// answer ErrNotHijackable.
//
// Thread safety: one request's writer is used by that request's thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/httpd/header.h"

namespace dirod::httpd {

// A connection taken over from the HTTP server: the socket and the bytes the server had already
// read from it beyond the request header. Defined in common/httpd/internal.h (Asio).
struct HijackedConn;

// Hijack of a writer that cannot hand its connection over.
inline const common::Error ErrNotHijackable =
    common::Error::New("http: response does not support connection take-over");

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& Header() = 0;
  // Sends the status line and the header; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sending status 200 first if none was sent); false once the client has
  // gone or the write failed.
  virtual bool Write(std::string_view bytes) = 0;
  // Pushes what was written so far to the client.
  virtual void Flush() {}
  // A deadline of `d` for each later write of this reply to the client, in place of the
  // server's write timeout (zero: the server's again); a write that misses it closes the
  // connection. Writers without a connection of their own ignore it.
  virtual void SetWriteTimeout(std::chrono::milliseconds /*d*/) {}
  // Ends the reply where it stands: nothing more is sent and the connection is closed without
  // ending the body, so that the client never takes a reply cut short for a whole one. Later
  // writes fail. Writers without a connection of their own ignore it.
  virtual void Abort() {}
  // Takes the connection over: from then on the server neither reads nor writes it, and the
  // reply through this writer is over. Anything already written is flushed first. Fails with
  // ErrNotHijackable when the writer has no connection of its own to give.
  virtual common::Result<std::shared_ptr<HijackedConn>> Hijack() { return ErrNotHijackable; }
};

}  // namespace dirod::httpd

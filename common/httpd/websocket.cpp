// The websocket: handshake, the 101 reply, and the frame loop on the socket's strand.
//
// The loop reads into a small buffer and takes whole frames off it: a control frame (at most
// 125 bytes of data) is handled once complete, a data frame's payload is skipped as it arrives.
// Writes (the 101 reply, pongs) go out one at a time from a short queue; pongs beyond it are
// dropped, so a client that sends pings but reads nothing holds a bounded amount of memory.
#include "common/httpd/websocket.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <stop_token>

#include "common/httpd/internal.h"
#include "common/strings.h"

namespace dirod::httpd {

namespace {

namespace asio = boost::asio;
using internal::Clock;
using internal::error_code;
using internal::tcp;

// One read's worth of bytes; longer frames simply arrive over several reads.
constexpr std::size_t kReadChunk = 256;
// Caps `out_` alone. A pong is at most 127 bytes, so 32 of them (4064 bytes) fit behind a slow
// write and a 33rd is dropped.
constexpr std::size_t kMaxQueuedWrites = 4096;

// A field may be sent on several lines, so the token counts wherever it stands: "Connection:
// keep-alive" followed by "Connection: upgrade" passes.
bool anyHasToken(const HeaderMap& h, std::string_view key, std::string_view token) {
  for (const std::string& v : h.Values(key)) {
    if (common::HasToken(v, token)) return true;
  }
  return false;
}

// Standard base64 of exactly 16 bytes: 22 digits and "==".
bool validChallengeKey(std::string_view key) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The length test must come first: substr(22) throws on a key shorter than 22 characters.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22,
                     [](char c) { return kDigits.find(c) != std::string_view::npos; });
}

// The failure text of a close frame's read, as the websocket layer words it.
std::string closeErrorText(int code, const std::string& text) {
  // Builds "websocket: close <code>", a label for the codes listed, then the client's reason if
  // any. Code 1000 with "bye" gives "websocket: close 1000 (normal): bye"; an unlisted code such
  // as 4000 gets no label.
  std::string s = "websocket: close " + std::to_string(code);
  switch (code) {
    case 1000:
      s += " (normal)";
      break;
    case 1001:
      s += " (going away)";
      break;
    case 1002:
      s += " (protocol error)";
      break;
    case 1003:
      s += " (unsupported data)";
      break;
    case 1005:
      s += " (no status)";
      break;
    case 1006:
      s += " (abnormal closure)";
      break;
    case 1007:
      s += " (invalid payload data)";
      break;
    case 1008:
      s += " (policy violation)";
      break;
    case 1009:
      s += " (message too big)";
      break;
    case 1010:
      s += " (mandatory extension missing)";
      break;
    case 1011:
      s += " (internal server error)";
      break;
    case 1015:
      s += " (TLS handshake error)";
      break;
    default:
      break;
  }
  if (!text.empty()) s += ": " + text;
  return s;
}

// EOF here means the peer closed the TCP stream without a close frame being handled first, hence
// "unexpected".
std::string readErrorText(const error_code& ec) {
  if (ec == asio::error::eof) return "unexpected EOF";
  return "read tcp: " + ec.message();
}

// One upgraded connection. Its state is touched only by handlers on the socket's executor, which
// is why Start and Close post instead of acting directly. Each pending read, write or timer wait
// holds a shared_ptr to the object, so it outlives its creator's pointer; end() aborts those
// operations and so lets the references go.
class Socket final : public WebSocket,
                     public internal::Closer,
                     public std::enable_shared_from_this<Socket> {
 public:
  Socket(std::shared_ptr<HijackedConn> conn, WebSocketOptions opts)
      : conn_(std::move(conn)),
        opts_(std::move(opts)),
        timer_(conn_->socket.get_executor()),
        in_(std::move(conn_->buffered)) {}

  ~Socket() override {
    // Unset when Start never ran, and then there is nothing to forget.
    if (trackPos_) conn_->slot->core().Forget(*trackPos_);
  }

  // Starts the loop with `reply` (the 101) as the first write.
  void Start(std::string reply) {
    // Needs an owning shared_ptr, so this cannot move into the constructor. The list holds weak
    // pointers, so being tracked does not keep the websocket alive.
    trackPos_ = conn_->slot->core().Track(weak_from_this());
    // The callback is stored in this very object; a shared_ptr in it would be a cycle that never
    // frees the socket.
    std::weak_ptr<Socket> weak = weak_from_this();
    stopWatch_.emplace(opts_.ctx.StopToken(), std::function<void()>([weak] {
                         if (auto s = weak.lock()) s->Close();
                       }));
    // The order matters: the 101 reply is queued first so that no pong can precede it. Then
    // parse() runs before any read, because `in_` may already hold frames that arrived along with
    // the request.
    asio::post(conn_->socket.get_executor(), [self = shared_from_this(), r = std::move(reply)] {
      self->queue(r);
      self->armPingTimer();
      self->parse();
    });
  }

  // Can be called repeatedly and from other threads: the work is posted, and end() ignores every
  // call after the first. The reported reason is kStopped only if nothing else ended the websocket
  // earlier.
  void Close() override {
    asio::post(conn_->socket.get_executor(), [self = shared_from_this()] {
      self->end(WebSocketEnd{WebSocketEnd::Why::kStopped, 0, {}, {}});
    });
  }
  void CloseFor(Why) override { Close(); }

 private:
  void armPingTimer() {
    if (!opts_.pingTimeout) return;
    // Cancelling a wait cannot recall a handler that is already due to run. Each arming therefore
    // takes a new number, and a handler carrying an older one does nothing, so a ping that arrives
    // just in time is not overruled by the previous wait.
    std::uint64_t gen = ++timerGen_;
    // A negative limit becomes zero, which expires at once.
    auto d = std::max(*opts_.pingTimeout, Clock::duration::zero());
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timerGen_) return;
      self->end(WebSocketEnd{WebSocketEnd::Why::kSilent, 0, {}, {}});
    });
  }

  // Reached only from the end of parse(), which itself runs once at the start and once per
  // completed read. So at most one read is under way and `chunk_` has a single user.
  void read() {
    if (ended_) return;
    conn_->socket.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec,
                                                                                    std::size_t n) {
      // Tested before `ec`: end() closes the socket, which aborts this read, and that error is no
      // new failure.
      if (self->ended_) return;
      if (ec) {
        return self->end(WebSocketEnd{WebSocketEnd::Why::kReadFailed, 0, {}, readErrorText(ec)});
      }
      self->onBytes(std::string_view(self->chunk_.data(), n));
    });
  }

  void onBytes(std::string_view data) {
    // Payload to be dropped is cut off before it reaches `in_`, so a huge data frame costs no
    // memory. With 300 bytes to skip and 256 read, all 256 go and `skip_` becomes 44. Whenever
    // `skip_` is above zero here `in_` is empty, since parse() drops from it first; the byte order
    // therefore holds.
    if (skip_ > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, data.size()));
      skip_ -= n;
      data.remove_prefix(n);
    }
    in_.append(data);
    parse();
  }

  void protocolError(const char* what) {
    end(WebSocketEnd{WebSocketEnd::Why::kReadFailed, 0, {}, std::string("websocket: ") + what});
  }

  // Takes every whole frame off `in_`, then reads on.
  void parse() {
    // Nothing is taken off `in_` until a data frame's header or an entire control frame is there.
    // A `break` means "need more bytes", and the header is then decoded again from its start after
    // the next read.
    while (!ended_) {
      if (skip_ > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, in_.size()));
        skip_ -= n;
        in_.erase(0, n);
        if (skip_ > 0) break;
      }
      if (in_.size() < 2) break;
      auto b0 = static_cast<unsigned char>(in_[0]);
      auto b1 = static_cast<unsigned char>(in_[1]);
      bool fin = (b0 & 0x80) != 0;
      int opcode = b0 & 0x0f;
      // RFC 6455 leaves these three bits to negotiated extensions, and the handshake code here
      // agrees to none.
      if ((b0 & 0x70) != 0) return protocolError("unexpected reserved bits");
      // A client must mask every frame it sends.
      if ((b1 & 0x80) == 0) return protocolError("incorrect mask flag");
      std::uint64_t len = b1 & 0x7f;
      std::size_t head = 2;
      // The 7-bit length is an escape at 126 (the next 2 bytes hold it) and 127 (the next 8), high
      // byte first: 126, 0x01, 0x00 means 256. The casts to unsigned char keep bytes from 0x80 up
      // from being sign-extended.
      if (len == 126) {
        if (in_.size() < 4) break;
        len = (static_cast<std::uint64_t>(static_cast<unsigned char>(in_[2])) << 8) |
              static_cast<unsigned char>(in_[3]);
        head = 4;
      } else if (len == 127) {
        if (in_.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
        head = 10;
      }
      head += 4;  // the mask key
      bool control = opcode >= 8;
      // Checked before waiting for the payload, so an oversized control frame ends the connection
      // on its header and `in_` never has to hold it.
      if (control && (!fin || len > 125)) return protocolError("invalid control frame");
      // Leaves 0 to 2 (data) and 8 to 10 (close, ping, pong).
      if ((opcode > 2 && opcode < 8) || opcode > 10) {
        return protocolError(("unknown opcode " + std::to_string(opcode)).c_str());
      }
      if (!control) {
        // A data frame: its payload is dropped as it comes.
        if (in_.size() < head) break;
        // Only the header goes here; the next turn of the loop drops whatever payload has already
        // arrived. A masked 5-byte message loses 6 header bytes, then 5 through `skip_`. The mask
        // key is not needed, as the payload is never read.
        in_.erase(0, head);
        skip_ = len;
        continue;
      }
      // Cannot overflow: only control frames get here, with `len` at most 125.
      if (in_.size() < head + len) break;
      std::string payload = in_.substr(head, static_cast<std::size_t>(len));
      // Undoes the mask with the four key bytes that end the header, at in_[2] to in_[5] when
      // `head` is 6. This must precede the erase, which removes the key.
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= in_[head - 4 + (i % 4)];
      in_.erase(0, head + static_cast<std::size_t>(len));
      // May end the websocket; the loop condition then leaves any frames after a close unread.
      onControl(opcode, std::move(payload));
    }
    if (!ended_) read();
  }

  void onControl(int opcode, std::string payload) {
    if (opcode == 9) {  // ping
      if (opts_.onPing) opts_.onPing();
      armPingTimer();
      std::string pong;
      // 0x8A is a final frame with opcode 10. The payload is at most 125 bytes, so its size fits
      // the 7-bit length, and the mask bit stays clear as server frames are unmasked. A ping with
      // "hi" is answered 8A 02 68 69.
      pong.push_back(static_cast<char>(0x8A));
      pong.push_back(static_cast<char>(payload.size()));
      pong += payload;
      queue(pong);
    } else if (opcode == 8) {  // close
      // Stands for "no status" when the frame carries no code. Otherwise the first two bytes are
      // the code, high byte first: 0x03 0xE8 is 1000.
      int code = 1005;
      std::string text;
      if (payload.size() >= 2) {
        code =
            (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
        text = payload.substr(2);
      }
      if (opts_.onClose) opts_.onClose(code, text);
      end(WebSocketEnd{WebSocketEnd::Why::kClosed, code, text, closeErrorText(code, text)});
    }
    // A pong needs nothing.
  }

  void queue(const std::string& bytes) {
    if (ended_) return;
    // asio requires the buffer of a running write to stay untouched, so new bytes go to `out_`,
    // never to `sending_`. What does not fit is dropped whole, since part of a frame would garble
    // all that follows.
    if (writing_) {
      if (out_.size() + bytes.size() <= kMaxQueuedWrites) out_ += bytes;
      return;
    }
    writing_ = true;
    sending_ = bytes;
    write();
  }

  void write() {
    asio::async_write(conn_->socket, asio::buffer(sending_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (self->ended_) return;
                        if (ec) {
                          return self->end(WebSocketEnd{
                              WebSocketEnd::Why::kReadFailed, 0, {}, "write tcp: " + ec.message()});
                        }
                        if (self->out_.empty()) {
                          self->writing_ = false;
                          self->sending_.clear();
                          return;
                        }
                        // Everything that gathered meanwhile goes out as one write. `writing_`
                        // stays true, so queue() keeps appending to `out_`.
                        self->sending_.swap(self->out_);
                        self->out_.clear();
                        self->write();
                      });
  }

  // The one way out: the socket closes, then onEnd runs on a worker (the connection's place is
  // given back only after it).
  void end(WebSocketEnd e) {
    if (ended_) return;
    // Set before the socket closes, so that the aborted read and write handlers find it and
    // return. The new timer number does the same for a wait that has already expired.
    ended_ = true;
    ++timerGen_;
    timer_.cancel();
    error_code ec;
    // Errors are ignored: the peer may already be gone, and the close must follow anyway.
    conn_->socket.shutdown(tcp::socket::shutdown_both, ec);
    conn_->socket.close(ec);
    // The task's reference keeps this object, and with it `conn_`, alive until onEnd has returned.
    auto self = shared_from_this();
    auto task = [self, e = std::move(e)] {
      if (self->opts_.onEnd) self->opts_.onEnd(e);
    };
    // When the workers do not take the task it runs right here, so onEnd is still called.
    if (!conn_->slot->core().workers.Run(task)) task();
  }

  // Declared first because `timer_` and `in_` are initialised from it, and members are built in
  // declaration order.
  std::shared_ptr<HijackedConn> conn_;
  WebSocketOptions opts_;
  asio::steady_timer timer_;
  // Number of the latest wait; handlers with another number are stale.
  std::uint64_t timerGen_ = 0;
  std::string in_;          // bytes read and not yet taken as frames
  std::uint64_t skip_ = 0;  // payload bytes of the current data frame still to drop
  std::array<char, kReadChunk> chunk_{};
  std::string sending_;  // the write under way
  std::string out_;      // the writes after it
  // True while an async_write is under way and owns `sending_`.
  bool writing_ = false;
  // Set once by end() and never cleared.
  bool ended_ = false;
  std::optional<std::stop_callback<std::function<void()>>> stopWatch_;
  std::optional<std::list<std::weak_ptr<internal::Closer>>::iterator> trackPos_;
};

}  // namespace

// The first failed check decides the message, so the order of the checks is part of the result. A
// default-made Error means success.
common::Error CheckWebSocketHandshake(const Request& r) {
  const HeaderMap& h = r.Header();
  constexpr std::string_view kBad = "websocket: the client is not using the websocket protocol: ";
  if (!anyHasToken(h, "Connection", "upgrade")) {
    return common::Error::New(std::string(kBad) +
                              "'upgrade' token not found in 'Connection' header");
  }
  if (!anyHasToken(h, "Upgrade", "websocket")) {
    return common::Error::New(std::string(kBad) +
                              "'websocket' token not found in 'Upgrade' header");
  }
  if (r.Method() != "GET") {
    return common::Error::New(std::string(kBad) + "request method is not GET");
  }
  if (!anyHasToken(h, "Sec-Websocket-Version", "13")) {
    return common::Error::New(
        "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!validChallengeKey(h.Get("Sec-Websocket-Key"))) {
    return common::Error::New(
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
        "encoded value of 16-byte in length");
  }
  return {};
}

common::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w, const Request& r,
                                                            WebSocketOptions opts) {
  // Checked before Hijack, while the refusal can still be sent through the writer as an ordinary
  // response. The version field tells the client which version is spoken here.
  if (common::Error why = CheckWebSocketHandshake(r); why.Failed()) {
    w.Header().Set("Sec-Websocket-Version", "13");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(400);
    w.Write("Bad Request\n");
    return why;
  }
  auto conn = w.Hijack();
  if (!conn) return conn.error();
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  // Derived from the client's key, as RFC 6455 requires; a client refuses the upgrade if it does
  // not match.
  boost::beast::websocket::detail::make_sec_ws_accept(accept, r.Header().Get("Sec-Websocket-Key"));
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(accept.data(), accept.size()) + "\r\n";
  for (const auto& [k, v] : opts.header.All()) {
    reply += k + ": ";
    // Control characters become spaces, so a line break inside a value cannot start another field:
    // "a\r\nb" is sent as "a  b". The cast keeps bytes from 0x80 up from counting as negative and
    // being replaced.
    for (char c : v) reply.push_back(static_cast<unsigned char>(c) <= 31 ? ' ' : c);
    reply += "\r\n";
  }
  reply += "\r\n";
  // `opts` is moved away here, so its header fields must be copied into the reply before this.
  // Start needs the shared_ptr to exist already.
  auto ws = std::make_shared<Socket>(std::move(*conn), std::move(opts));
  ws->Start(std::move(reply));
  return std::shared_ptr<WebSocket>(ws);
}

// Expired entries are purged first so that they take no place. With a limit of 2 and A and B open,
// adding C removes A from the list, closes it and returns true.
std::pair<std::uint64_t, bool> WebSocketLimiter::Add(const std::string& key,
                                                     const std::shared_ptr<WebSocket>& ws) {
  std::vector<std::shared_ptr<WebSocket>> oldest;
  std::uint64_t ticket;
  {
    common::MutexLock lk(mu_);
    // Shared by all keys and counted up from 1, so a ticket names one Add call.
    ticket = ++next_;
    auto& list = open_[key];
    std::erase_if(list, [](const Entry& e) { return e.ws.expired(); });
    list.push_back(Entry{ticket, ws});
    while (list.size() > limit_) {
      if (auto o = list.front().ws.lock()) oldest.push_back(std::move(o));
      list.erase(list.begin());
    }
  }
  // Closed after the lock is released, so no websocket code runs, and no last reference is
  // dropped, while `mu_` is held.
  for (auto& o : oldest) o->Close();
  return {ticket, !oldest.empty()};
}

// Does nothing for a ticket that Add has already pushed out, so an evicted websocket may still be
// removed when it ends. A key left without entries is erased, which keeps the map from growing
// with every key ever seen.
void WebSocketLimiter::Remove(const std::string& key, std::uint64_t ticket) {
  common::MutexLock lk(mu_);
  auto it = open_.find(key);
  if (it == open_.end()) return;
  std::erase_if(it->second, [&](const Entry& e) { return e.ticket == ticket; });
  if (it->second.empty()) open_.erase(it);
}

std::size_t WebSocketLimiter::Count(const std::string& key) {
  common::MutexLock lk(mu_);
  // Uses find because open_[key] would create an entry for an unknown key.
  auto it = open_.find(key);
  return it == open_.end() ? 0 : it->second.size();
}

}  // namespace dirod::httpd

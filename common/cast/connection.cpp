/*
 * Exchanges protobuf messages with a cast receiver over TLS, each sent as a four-byte length and
 * the serialized message. Start dials on the caller's thread and then hands the socket to a thread
 * of its own, which does the reading and writing from there on. That thread answers pings itself
 * and pushes other messages into a bounded queue. Send posts a frame to the thread and waits for
 * the outcome of the write. The `accepting` flag, kept under a mutex, tells whether the thread
 * still takes frames; Close clears it, closes the socket and joins the thread.
 */
#include "common/cast/connection.h"

#include <fmt/printf.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <future>

#include "common/logger/logger.h"
#include "common/sync/sync.h"

namespace dirod::cast {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

bool MessageQueue::Push(api::CastMessage m, const common::Context& ctx) {
  {
    common::MutexLock lock(mu_);
    // If the wait gives up, the message is not queued and the caller learns it from the false
    // result.
    if (!sync::Wait(cv_, lock, ctx, [&]() REQUIRES(mu_) { return items_.size() < capacity_; })) {
      return false;
    }
    items_.push_back(std::move(m));
  }
  // Pushers and poppers wait on the same condition variable, so all are woken: a single wake-up
  // could go to a waiter of the wrong kind.
  cv_.notify_all();
  return true;
}

std::optional<api::CastMessage> MessageQueue::Pop(const common::Context& ctx) {
  std::optional<api::CastMessage> m;
  {
    common::MutexLock lock(mu_);
    if (!sync::Wait(cv_, lock, ctx, [&]() REQUIRES(mu_) { return !items_.empty(); })) {
      return std::nullopt;
    }
    m = std::move(items_.front());
    items_.pop_front();
  }
  cv_.notify_all();
  return m;
}

size_t MessageQueue::Size() {
  common::MutexLock lock(mu_);
  return items_.size();
}

api::CastMessage MakeMessage(const std::string& payload, const std::string& sourceID,
                             const std::string& destinationID, const std::string& ns) {
  api::CastMessage m;
  m.set_protocol_version(api::CastMessage::CASTV2_1_0);
  m.set_source_id(sourceID);
  m.set_destination_id(destinationID);
  m.set_namespace_(ns);
  m.set_payload_type(api::CastMessage::STRING);
  m.set_payload_utf8(payload);
  return m;
}

// The length counts only the body, not its own four bytes, and goes highest byte first: a body of
// 300 bytes gives 00 00 01 2c and a frame of 304 bytes. Serializing fails when a required field is
// unset.
common::Result<std::string> EncodeFrame(const api::CastMessage& m) {
  std::string body;
  if (!m.SerializeToString(&body)) {
    return common::Wrap(common::Error::New("proto: required field not set"),
                        "unable to marshal proto payload");
  }
  std::string frame;
  frame.reserve(4 + body.size());
  const auto n = static_cast<uint32_t>(body.size());
  frame.push_back(static_cast<char>((n >> 24) & 0xff));
  frame.push_back(static_cast<char>((n >> 16) & 0xff));
  frame.push_back(static_cast<char>((n >> 8) & 0xff));
  frame.push_back(static_cast<char>(n & 0xff));
  frame += body;
  return frame;
}

// The socket side, all of it worked by the connection's one thread once Start has succeeded.
struct Connection::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  // Built anew each time Start dials. It refers to `io` and `tls` and so stands after them, since
  // members are destroyed in reverse order.
  std::optional<ssl::stream<tcp::socket>> stream;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  common::Context life = common::Context::Background();  // ends when the connection closes
  common::CancelFunc endLife;

  common::Mutex mu;
  bool accepting GUARDED_BY(mu) = false;  // Send may hand frames to the thread

  // Writes waiting for the socket, the first one being written.
  struct Pending {
    std::string frame;
    std::shared_ptr<std::promise<boost::system::error_code>> done;
  };
  std::deque<std::shared_ptr<Pending>> writes;  // the thread's only

  std::array<unsigned char, 4> lenBuf{};
  std::string body;
};

Connection::Connection(std::shared_ptr<MessageQueue> recvMsgChan, bool debug)
    : recvMsgChan_(std::move(recvMsgChan)), debug_(debug), impl_(std::make_unique<Impl>()) {
  impl_->tls.set_verify_mode(ssl::verify_none);
}

Connection::~Connection() { (void)Close(); }

template <class... A>
void Connection::log(const char* format, const A&... args) {
  if (!debug_.load() || !logger::Std().Enabled(logger::Level::Debug)) return;
  logger::Std().Log(logger::Level::Debug, fmt::sprintf(format, args...), {{"package", "cast"}});
}

bool Connection::Open() {
  common::MutexLock lock(impl_->mu);
  return impl_->accepting;
}

common::Error Connection::Start(const std::string& address, int port) {
  if (connected_.load()) return {};
  Impl& im = *impl_;
  auto fail = [&](const std::string& cause) {
    return common::Wrapf(
        common::Error::New(fmt::format("dial tcp {}:{}: {}", address, port, cause)),
        "unable to connect to chromecast at '%s:%d'", address, port);
  };
  boost::system::error_code ec;
  // Parses numeric addresses only and asks no resolver, so a host name fails here too.
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return fail("lookup " + address + ": no such host");
  if (port <= 0 || port > 65535) return fail("invalid port");

  im.io.restart();
  im.stream.emplace(im.io, im.tls);
  auto& sock = im.stream->lowest_layer();
  boost::system::error_code result = asio::error::would_block;
  sock.async_connect(tcp::endpoint(ip, static_cast<unsigned short>(port)),
                     [&](const boost::system::error_code& e) {
                       if (e) {
                         result = e;
                         return;
                       }
                       im.stream->async_handshake(ssl::stream_base::client,
                                                  [&](const boost::system::error_code& h) {
                                                    result = h ? h : boost::system::error_code();
                                                  });
                     });
  // The three seconds cover connecting and handshake together; the call returns sooner once no
  // handler is left. A result that is still would_block afterwards means that neither handler has
  // reported an outcome.
  im.io.run_for(std::chrono::seconds(3));
  if (result == asio::error::would_block) {
    // The handlers refer to `result` and the stream, so they must have run before either goes
    // away; closing the socket makes them finish with an error.
    sock.close(ec);
    im.io.restart();
    im.io.run();  // lets the cancelled handlers finish
    im.stream.reset();
    return fail("i/o timeout");
  }
  if (result) {
    // Must be read before the socket closes: a known peer address means that the TCP connection
    // stood and the handshake failed. Without a peer the query yields the unspecified address.
    const bool dialed = sock.is_open() && !sock.remote_endpoint(ec).address().is_unspecified();
    sock.close(ec);
    im.io.restart();
    im.io.run();
    im.stream.reset();
    std::string why = result.message();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return fail(dialed ? "tls handshake: " + why : "connect: " + why);
  }
  sock.set_option(tcp::socket::keep_alive(true), ec);
  // Requests are small frames written one after another (a CONNECT and the GET_STATUS behind
  // it): without this the second waits for the receiver's delayed acknowledgement (40 ms).
  sock.set_option(tcp::no_delay(true), ec);
  // Lets the system notice a peer that vanished silently: the first keep-alive probe goes out
  // after 30 idle seconds, further ones 30 seconds apart.
  int secs = 30;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);

  connected_.store(true);
  std::tie(im.life, im.endLife) = common::Context::WithCancel(common::Context::Background());
  // Dialling ran `io` out of work, which leaves it stopped; without the restart the thread's run()
  // would return at once.
  im.io.restart();
  im.work.emplace(im.io.get_executor());
  {
    common::MutexLock lock(im.mu);
    im.accepting = true;
  }
  // The reading chain starts on the thread: every socket operation happens there.
  struct Reader {
    Connection* c;
    void readLength() {
      Impl& im = *c->impl_;
      asio::async_read(*im.stream, asio::buffer(im.lenBuf),
                       [this](const boost::system::error_code& e, size_t) { onLength(e); });
    }
    void onLength(const boost::system::error_code& e) {
      Impl& im = *c->impl_;
      if (e) {
        c->log("failed to binary read payload: %s", e.message());
        return end();
      }
      const uint32_t n = (uint32_t{im.lenBuf[0]} << 24) | (uint32_t{im.lenBuf[1]} << 16) |
                         (uint32_t{im.lenBuf[2]} << 8) | uint32_t{im.lenBuf[3]};
      if (n == 0) {
        c->log("empty payload received");
        return readLength();
      }
      // Tested before the resize, so a huge length costs no memory. The connection ends because
      // the unread body would be taken for the next length.
      if (n > kMaxFrameBytes) {
        c->log("failed to read payload: frame of %d bytes is longer than %d", n, kMaxFrameBytes);
        return end();
      }
      im.body.resize(n);
      asio::async_read(*im.stream, asio::buffer(im.body),
                       [this](const boost::system::error_code& e2, size_t) { onBody(e2); });
    }
    void onBody(const boost::system::error_code& e) {
      Impl& im = *c->impl_;
      if (e) {
        c->log("failed to read payload: %s", e.message());
        return end();
      }
      api::CastMessage m;
      // The frame has been read whole, so a length follows next and only this message is lost.
      if (!m.ParseFromString(im.body)) {
        c->log("failed to unmarshal proto cast message '%s': %s", RedactTokens(im.body),
               "proto: cannot parse invalid wire-format data");
        return readLength();
      }
      const std::string& payload = m.payload_utf8();
      auto h = Unmarshal<PayloadHeader>(payload);
      if (!h) {
        c->log("failed to unmarshal payload header '%s': %s", RedactTokens(payload),
               h.error().Text());
        return readLength();
      }
      const int64_t id = h->RequestId == 0 ? -1 : h->RequestId;
      c->log("(%d)%s <- %s [%s]: %s", id, m.destination_id(), m.source_id(), m.namespace_(),
             RedactTokens(payload));
      // Answered here and not queued, with source and destination swapped. The frame goes straight
      // to enqueueWrite because this is the socket's thread; sendFrame would wait for a write that
      // only this thread can do.
      if (h->Type == "PING") {
        PayloadHeader pong = PongHeader;
        auto frame = Marshal(pong);
        if (frame) {
          auto fm =
              EncodeFrame(MakeMessage(*frame, m.source_id(), m.destination_id(), m.namespace_()));
          if (fm) {
            c->log("(%d)%s -> %s [%s]: %s", -1, m.source_id(), m.destination_id(), m.namespace_(),
                   *frame);
            c->enqueueWrite(std::move(*fm), nullptr);
          }
        }
        return readLength();
      }
      // Blocks the connection's only thread while the queue is full, which holds up writes as
      // well, so the consumer must keep popping. Close ends `life` and thereby this wait.
      if (!c->recvMsgChan_->Push(std::move(m), im.life)) return end();
      readLength();
    }
    // The reader's last step, in which it deletes itself: each handler either leads to one new
    // read or comes here, so no other handler still points to it. Accepting ends first, so that no
    // frame is posted once the work guard is gone; run() then returns when the remaining handlers
    // have finished.
    void end() {
      Impl& im = *c->impl_;
      {
        common::MutexLock lock(im.mu);
        im.accepting = false;
      }
      boost::system::error_code ignored;
      im.stream->lowest_layer().close(ignored);
      im.work.reset();
      delete this;
    }
  };
  auto* reader = new Reader{this};
  im.thread = std::thread([this, reader] {
    reader->readLength();
    impl_->io.run();
  });
  return {};
}

// For the socket's thread only, as `writes` has no lock. An entry stays in front until its write
// is done, so a size of 1 means that nothing was under way; otherwise the running chain picks the
// frame up, and frames never mix on the wire.
void Connection::enqueueWrite(std::string frame,
                              std::shared_ptr<std::promise<boost::system::error_code>> done) {
  Impl& im = *impl_;
  auto p = std::make_shared<Impl::Pending>();
  p->frame = std::move(frame);
  p->done = std::move(done);
  im.writes.push_back(p);
  if (im.writes.size() == 1) writeNext();
}

void Connection::writeNext() {
  Impl& im = *impl_;
  auto p = im.writes.front();
  asio::async_write(*im.stream, asio::buffer(p->frame),
                    [this, p](const boost::system::error_code& e, size_t) {
                      Impl& im2 = *impl_;
                      if (p->done) p->done->set_value(e);
                      im2.writes.pop_front();
                      // Goes on after an error too: on a closed socket the later writes fail in
                      // turn, and each waiting sender gets its answer.
                      if (!im2.writes.empty()) writeNext();
                    });
}

// Returns once the frame is written, without waiting for a reply. `requestID` appears only in the
// log line, so an id meant for the receiver must already be in `payload`.
common::Error Connection::Send(int64_t requestID, const Payload& payload,
                               const std::string& sourceID, const std::string& destinationID,
                               const std::string& ns) {
  auto text = Marshal(payload);
  if (!text) return common::Wrap(text.error(), "unable to marshal json payload");
  auto frame = EncodeFrame(MakeMessage(*text, sourceID, destinationID, ns));
  if (!frame) return frame.error();
  log("(%d)%s -> %s [%s]: %s", requestID, sourceID, destinationID, ns, RedactTokens(*text));
  return sendFrame(std::move(*frame));
}

common::Error Connection::sendFrame(std::string frame) {
  Impl& im = *impl_;
  auto done = std::make_shared<std::promise<boost::system::error_code>>();
  auto fut = done->get_future();
  {
    // Testing and posting under one lock means that an accepted frame is posted while run() still
    // has work, so its promise gets answered and the wait below ends.
    common::MutexLock lock(im.mu);
    if (!im.accepting) {
      return common::Wrap(common::Error::New("use of closed network connection"),
                          "unable to write binary format");
    }
    asio::post(im.io, [this, f = std::move(frame), done]() mutable {
      if (!impl_->stream->lowest_layer().is_open()) {
        done->set_value(asio::error::not_connected);
        return;
      }
      enqueueWrite(std::move(f), done);
    });
  }
  // Waits without the lock, which end() needs on the connection's thread. A call from that thread
  // itself would wait for its own work.
  auto ec = fut.get();
  if (ec) return common::Wrap(common::Error::New(ec.message()), "unable to send data");
  return {};
}

common::Error Connection::Close() {
  Impl& im = *impl_;
  if (!im.thread.joinable()) return {};
  std::shared_ptr<std::promise<boost::system::error_code>> done;
  std::future<boost::system::error_code> fut;
  {
    common::MutexLock lock(im.mu);
    if (im.accepting) {
      im.accepting = false;
      done = std::make_shared<std::promise<boost::system::error_code>>();
      fut = done->get_future();
      // Closing on the thread makes the pending read fail, and end() then lets run() return, which
      // the join below waits for. If the reader has already ended by itself, nothing is posted and
      // only the join remains.
      asio::post(im.io, [&im, done] {
        boost::system::error_code e;
        im.stream->lowest_layer().close(e);
        done->set_value(e);
      });
    }
  }
  // Must come before the wait for the posted close, since a reader blocked in Push keeps the
  // thread from reaching it.
  if (im.endLife) im.endLife();  // a reader waiting for room in the queue gives up
  boost::system::error_code ec;
  if (done) ec = fut.get();
  if (std::this_thread::get_id() != im.thread.get_id()) im.thread.join();
  if (ec) return common::Error::New(ec.message());
  return {};
}

// Gives the address without its port; before a successful Start there is no stream to ask, which
// is an error.
common::Result<std::string> Connection::LocalAddr() {
  Impl& im = *impl_;
  if (!im.stream) return common::Error::New("missing port in address");
  boost::system::error_code ec;
  auto ep = im.stream->lowest_layer().local_endpoint(ec);
  if (ec) return common::Error::New(ec.message());
  return ep.address().to_string();
}

}  // namespace dirod::cast

// A Chromecast receiver on loopback for the cast tests: TLS with a certificate made at start,
// CastV2 frames in both directions, every message it gets recorded, and a script (run on its
// own thread) that answers them. Raw bytes can be written to script faults.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cast/connection.h"
#include "common/cert/cert.h"

namespace dirod::casttest {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// One io_context thread runs the handlers that touch stream_, writes_ and ready_ once the
// constructor is done, so these need no lock; public calls reach them by posting. What tests read
// from their own thread sits behind mu_. Connections are served one after another, since the next
// accept is issued from closed().
class FakeReceiver {
 public:
  // Called on the fake's thread for each message it reads; may call Reply / WriteRaw.
  using Script = std::function<void(FakeReceiver&, const api::CastMessage&)>;

  // Port 0 lets the system pick a free port, so tests don't clash. The socket is already listening
  // when this returns, so a test may dial Port() at once.
  explicit FakeReceiver(Script script = nullptr) : script_(std::move(script)) {
    cert::Cert c;
    c.IPAddresses = {"127.0.0.1"};
    EXPECT_TRUE(c.GenerateCert(false).IsNone());
    std::string certPem, keyPem;
    EXPECT_TRUE(c.WriteCert(certPem).IsNone());
    EXPECT_TRUE(c.WriteKey(keyPem).IsNone());
    tls_.use_certificate(asio::buffer(certPem), ssl::context::pem);
    tls_.use_private_key(asio::buffer(keyPem), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Without the work guard run() returns once no operation is pending. The failed read still calls
  // closed(), which accepts again; on the closed acceptor that ends with an error, so the loop
  // runs dry and join() returns.
  ~FakeReceiver() {
    work_.reset();
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      if (stream_) stream_->lowest_layer().close(ec);
    });
    thread_.join();
  }

  int Port() const { return acceptor_.local_endpoint().port(); }

  // Writes a message to the connected sender.
  void Reply(const std::string& src, const std::string& dst, const std::string& ns,
             const std::string& payload) {
    auto frame = cast::EncodeFrame(cast::MakeMessage(payload, src, dst, ns));
    WriteRaw(*frame);
  }
  void WriteRaw(std::string bytes) {
    // Posting lets a test thread and a script on the fake's own thread use the same path.
    asio::post(io_, [this, b = std::move(bytes)]() mutable {
      // A deque's push_back leaves references to its elements valid, so the front string a running
      // write points at stays in place.
      writes_.push_back(std::move(b));
      // A size of 1 means no write is under way. With two quick calls the first starts the write
      // and the second, seeing size 2, leaves its bytes to the completion handler. Two overlapping
      // async_write calls on one stream would mix their bytes.
      if (ready_ && writes_.size() == 1) writeNext();
    });
  }
  // Closes the connection with the sender.
  void Drop() {
    // Closes the TCP socket with no TLS shutdown; the pending read then fails and closed() goes
    // back to accepting.
    asio::post(io_, [this] {
      boost::system::error_code ec;
      if (stream_) stream_->lowest_layer().close(ec);
    });
  }

  // The messages read so far.
  std::vector<api::CastMessage> Got() {
    std::lock_guard l(mu_);
    return got_;
  }
  // Waits until `n` messages have been read (true) or `d` passed.
  bool WaitFor(size_t n, std::chrono::milliseconds d = std::chrono::milliseconds(5000)) {
    // The count runs over the fake's whole life, across reconnects, and messages read before the
    // call count too.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return got_.size() >= n; });
  }
  // Waits until the sender's side of the connection is closed.
  bool WaitClosed(std::chrono::milliseconds d = std::chrono::milliseconds(5000)) {
    // The flag is cleared by the next accept, so it speaks of the latest connection; a failed
    // handshake sets it as well.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return closed_; });
  }
  int Accepted() {
    std::lock_guard l(mu_);
    return accepted_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec) return;
      // An ssl::stream serves one connection, so a fresh one replaces the last.
      stream_.emplace(std::move(s), tls_);
      {
        std::lock_guard l(mu_);
        closed_ = false;
        ++accepted_;
      }
      stream_->async_handshake(ssl::stream_base::server,
                               [this](const boost::system::error_code& e) {
                                 if (e) return closed();
                                 ready_ = true;
                                 // Bytes queued before the handshake finished go out now.
                                 if (!writes_.empty()) writeNext();
                                 readLength();
                               });
    });
  }
  // Dropping the queued writes keeps bytes meant for this connection from opening the next one.
  void closed() {
    ready_ = false;
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    writes_.clear();
    accept();
  }
  void readLength() {
    asio::async_read(*stream_, asio::buffer(len_),
                     [this](const boost::system::error_code& e, size_t) {
                       if (e) return closed();
                       // The length is big-endian: 00 00 00 66 gives 102. Widening to uint32_t
                       // first keeps a high top byte from overflowing int in the shift by 24.
                       uint32_t n = (uint32_t{len_[0]} << 24) | (uint32_t{len_[1]} << 16) |
                                    (uint32_t{len_[2]} << 8) | uint32_t{len_[3]};
                       body_.resize(n);
                       asio::async_read(*stream_, asio::buffer(body_),
                                        [this](const boost::system::error_code& e2, size_t) {
                                          if (e2) return closed();
                                          api::CastMessage m;
                                          EXPECT_TRUE(m.ParseFromString(body_));
                                          {
                                            std::lock_guard l(mu_);
                                            got_.push_back(m);
                                          }
                                          cv_.notify_all();
                                          // Runs after the message is recorded and without mu_, so
                                          // the script may call Got(). The next read waits for it
                                          // to return, so a script that sleeps stalls the fake.
                                          if (script_) script_(*this, m);
                                          readLength();
                                        });
                     });
  }
  void writeNext() {
    // The buffer is a view, so the front string is popped in the handler and not before.
    asio::async_write(*stream_, asio::buffer(writes_.front()),
                      [this](const boost::system::error_code& e, size_t) {
                        if (e) {
                          writes_.clear();
                          return;
                        }
                        writes_.pop_front();
                        if (!writes_.empty()) writeNext();
                      });
  }

  Script script_;
  asio::io_context io_;
  // Keeps run() from returning while nothing is pending; optional, so that the destructor can let
  // go of it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::optional<ssl::stream<tcp::socket>> stream_;
  std::deque<std::string> writes_;
  bool ready_ = false;  // the handshake is done: writes may go out
  unsigned char len_[4]{};
  std::string body_;
  std::thread thread_;

  // Guards got_, closed_ and accepted_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<api::CastMessage> got_;
  bool closed_ = false;
  int accepted_ = 0;
};

}  // namespace dirod::casttest

// One CastV2 connection to a Chromecast receiver: TLS over TCP, frames of a 4-byte big-endian
// length and one api::CastMessage, the receiver's PING answered with PONG, and every other
// message handed to the owner's bounded queue.
//
// What a user may rely on.
//  - Start dials once (3 s for the TCP connect and the TLS handshake together, TCP keep-alive
//    every 30 s, no Nagle delay); a Start on a connected Connection does nothing. The receiver's
//    certificate is not checked: receivers present a self-made certificate without a name to check.
//  - The frames of concurrent Send calls never interleave.
//  - A frame longer than kMaxFrameBytes, a body cut short or a failed read closes the
//    connection: its reading ends and later Sends fail. A body that is not a CastMessage, or
//    whose payload is not a JSON object with a text "type", is dropped and reading goes on.
//  - Close (and the destructor) close the TLS connection and wait for the connection's thread,
//    so nothing of the connection runs once they return.
//  - With debug on, each event is one debug line with the field "package" = "cast"; nothing is
//    logged with debug off.
//
// Thread safety: Send, Close and LocalAddr may be called from any thread; one thread of the
// connection's own does all the socket work.
#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/cast/payload.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "proto/cast_channel.pb.h"

namespace dirod::cast {

// The bounded hand-over of received messages from a connection to its agent.
class MessageQueue {
 public:
  explicit MessageQueue(size_t capacity = 5) : capacity_(capacity) {}
  // Waits while the queue is full; false (the message dropped) when `ctx` ends first.
  bool Push(api::CastMessage m, const common::Context& ctx) EXCLUDES(mu_);
  // The oldest message, waiting for one; nothing when `ctx` ended first.
  std::optional<api::CastMessage> Pop(const common::Context& ctx) EXCLUDES(mu_);
  size_t Size() EXCLUDES(mu_);

 private:
  const size_t capacity_;
  common::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<api::CastMessage> items_ GUARDED_BY(mu_);
};

// The frame of one message: the body's length in 4 big-endian bytes, then the body.
common::Result<std::string> EncodeFrame(const api::CastMessage& m);
// The CastMessage of a request: CASTV2_1_0, the ids and namespace given, a STRING payload.
api::CastMessage MakeMessage(const std::string& payload, const std::string& sourceID,
                             const std::string& destinationID, const std::string& ns);

class Connection {
 public:
  // The longest frame body read; a longer length closes the connection.
  static constexpr uint32_t kMaxFrameBytes = 64 * 1024;

  Connection(std::shared_ptr<MessageQueue> recvMsgChan, bool debug);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  common::Error Start(const std::string& address, int port);
  common::Error Send(int64_t requestID, const Payload& payload, const std::string& sourceID,
                     const std::string& destinationID, const std::string& ns);
  common::Error Close();
  common::Result<std::string> LocalAddr();
  void SetDebug(bool on) { debug_.store(on); }
  bool Connected() const { return connected_.load(); }
  // True while the connection reads: after a successful Start, before it closed.
  bool Open();

 private:
  struct Impl;
  template <class... A>
  void log(const char* format, const A&... args);
  common::Error sendFrame(std::string frame);
  // On the connection's thread: queue a frame, written after those before it.
  void enqueueWrite(std::string frame,
                    std::shared_ptr<std::promise<boost::system::error_code>> done);
  void writeNext();

  std::shared_ptr<MessageQueue> recvMsgChan_;
  std::atomic<bool> debug_;
  std::atomic<bool> connected_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace dirod::cast

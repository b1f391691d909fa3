/*
 * Controls one Chromecast: Connect opens the connection, starts a receiving thread and learns
 * which application runs, after which Play and SlideShow can load media queues. Messages reach
 * recvMessages through recvMsgChan_; it hands a reply to the sendAndWait call registered under its
 * request id and turns other messages into stored ids, notifications or log lines. opMu_ is held
 * during operations and covers conn_ and the thread, while stateMu_ is held briefly for the ids
 * and the map of waiting calls. Where both are needed, opMu_ is taken first.
 */
#include "common/castagent/agent.h"

#include <fmt/format.h>

#include <utility>

#include "common/errors.h"
#include "common/logger/logger.h"
#include "common/sync/sync.h"

namespace dirod::castagent {

namespace {

const std::string kSender = "sender-0";
const std::string kReceiver = "receiver-0";
const std::string kConnectionNS = "urn:x-cast:com.google.cast.tp.connection";
const std::string kReceiverNS = "urn:x-cast:com.google.cast.receiver";
const std::string kMediaNS = "urn:x-cast:com.google.cast.media";

std::string GoQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The applications as Go's "%#v" shows a slice of records.
std::string DescribeApplications(const std::vector<cast::Application>& apps) {
  std::string out = "[]api.Application{";
  for (size_t i = 0; i < apps.size(); ++i) {
    const auto& a = apps[i];
    if (i > 0) out += ", ";
    out += fmt::format(
        "api.Application{{AppId:{}, DisplayName:{}, IsIdleScreen:{}, SessionId:{}, StatusText:{}, "
        "TransportId:{}}}",
        GoQuote(a.AppId), GoQuote(a.DisplayName), a.IsIdleScreen, GoQuote(a.SessionId),
        GoQuote(a.StatusText), GoQuote(a.TransportId));
  }
  return out + "}";
}

}  // namespace

std::string String(CastStatus s) {
  switch (s) {
    case CastStatus::kFinished:
      return "finished";
    case CastStatus::kLoadFail:
      return "load fail";
    case CastStatus::kInterrupted:
      return "interrupted";
    case CastStatus::kPlaying:
      return "playing";
    case CastStatus::kClose:
      return "close";
  }
  // Reached only for a value outside the enumerators, which a cast from an integer can produce.
  return "unknown";
}

bool NotifyChan::Offer(Notify n) {
  {
    common::MutexLock lock(mu_);
    // A notification goes only to a receiver that is already waiting, and only into an empty slot;
    // otherwise it is dropped instead of making the sender wait.
    if (waiting_ == 0 || slot_) return false;
    slot_ = n;
  }
  cv_.notify_one();
  return true;
}

std::optional<Notify> NotifyChan::Receive(const common::Context& ctx) {
  common::MutexLock lock(mu_);
  // Counted under the mutex that Offer takes, so Offer sees this receiver as soon as the wait
  // releases the lock.
  ++waiting_;
  const bool got = sync::Wait(cv_, lock, ctx, [&]() REQUIRES(mu_) { return slot_.has_value(); });
  --waiting_;
  if (!got) return std::nullopt;
  return std::exchange(slot_, std::nullopt);
}

cast::QueueLoadItem MakeQueueLoadItem(const CastItem& item) {
  cast::QueueLoadItem q;
  q.ItemID = 0;
  q.PreloadTime = item.PreloadTime;
  q.Media.ContentId = item.ContentURL;
  q.Media.ContentType = item.ContentType;
  q.Media.StreamType = "BUFFERED";
  q.Media.Autoplay = true;
  q.Autoplay = true;
  q.PlaybackDuration = item.PlaybackDuration;
  return q;
}

// The one-slot queue of a request that waits for its reply.
struct Cast::Slot {
  common::Mutex mu;
  std::condition_variable_any cv;
  std::optional<api::CastMessage> reply GUARDED_BY(mu);
  // Puts `m` in when the slot is empty; false when it already holds a reply.
  bool TryPut(api::CastMessage m) {
    {
      common::MutexLock lock(mu);
      // The first reply wins; a further message with the same id is refused, and recvMessages
      // treats it as unwaited.
      if (reply) return false;
      reply = std::move(m);
    }
    cv.notify_all();
    return true;
  }
};

Cast::Cast(common::Context ctx, std::string ip, int port, std::shared_ptr<NotifyChan> notify,
           std::shared_ptr<cast::MessageQueue> recvMsgChan)
    : ctx_(std::move(ctx)),
      ip_(std::move(ip)),
      port_(port),
      notify_(std::move(notify)),
      recvMsgChan_(std::move(recvMsgChan)) {}

// The receiving thread uses this object, so it has to be stopped before the members are destroyed.
Cast::~Cast() { (void)Close(); }

std::string Cast::AppID() {
  common::MutexLock lock(stateMu_);
  return appID_;
}
std::string Cast::TransportID() {
  common::MutexLock lock(stateMu_);
  return transportID_;
}
int64_t Cast::MediaSessionID() {
  common::MutexLock lock(stateMu_);
  return mediaSessionID_;
}
int64_t Cast::CurrItemID() {
  common::MutexLock lock(stateMu_);
  return currItemID_;
}
int64_t Cast::NextItemID() {
  common::MutexLock lock(stateMu_);
  return nextItemID_;
}

void Cast::notify(CastStatus s) {
  if (notify_) notify_->Offer(Notify{s});
}

common::Result<int64_t> Cast::send(cast::Payload& p, const std::string& src, const std::string& dst,
                                   const std::string& ns) {
  int64_t id;
  {
    common::MutexLock lock(stateMu_);
    // Incremented before use, so the first id after closeLocked's reset is 1. An id of 0 would be
    // left out of the JSON, and 0 is also what a message without an id reads as.
    id = ++requestID_;
  }
  p.SetRequestId(id);
  if (!conn_) return common::Error::New("chromecast is not connected");
  if (auto err = conn_->Send(id, p, src, dst, ns); err.Failed()) return err;
  return id;
}

common::Result<api::CastMessage> Cast::sendAndWait(cast::Payload& p, const std::string& src,
                                                   const std::string& dst, const std::string& ns) {
  auto slot = std::make_shared<Slot>();
  int64_t id;
  {
    common::MutexLock lock(stateMu_);
    id = ++requestID_;
    // Registered before sending, because the reply can reach the receiving thread before Send
    // returns.
    resultChanMap_[id] = slot;
  }
  auto unregister = [&] {
    common::MutexLock lock(stateMu_);
    resultChanMap_.erase(id);
  };
  p.SetRequestId(id);
  common::Error err =
      conn_ ? conn_->Send(id, p, src, dst, ns) : common::Error::New("chromecast is not connected");
  if (err.Failed()) {
    unregister();
    return err;
  }
  std::optional<api::CastMessage> reply;
  {
    common::MutexLock lock(slot->mu);
    sync::Wait(
        slot->cv, lock, ctx_, [&]() REQUIRES(slot->mu) { return slot->reply.has_value(); },
        std::chrono::steady_clock::now() + replyWait);
    reply = std::move(slot->reply);
  }
  // From here on a late reply finds no slot and is handled as unwaited. The receiving thread may
  // still hold its own shared_ptr to this slot.
  unregister();
  if (!reply) return ctx_.Done() ? ctx_.Err() : common::ErrDeadlineExceeded;
  return std::move(*reply);
}

void Cast::recvMessages(common::Context recvCtx) {
  auto& log = logger::Std();
  for (;;) {
    auto msg = recvMsgChan_->Pop(recvCtx);
    if (!msg) {
      log.Warnf("chromecast %s:%d disconnected: %s", ip_, port_, recvCtx.Err().Text());
      return;
    }
    const std::string& payload = msg->payload_utf8();
    auto header = cast::Unmarshal<cast::PayloadHeader>(payload);
    if (!header) continue;  // the connection let through only readable headers
    std::shared_ptr<Slot> slot;
    {
      common::MutexLock lock(stateMu_);
      auto it = resultChanMap_.find(header->RequestId);
      // The copied shared_ptr keeps the slot alive once stateMu_ is released, even if the waiting
      // call gives up meanwhile.
      if (it != resultChanMap_.end()) slot = it->second;
    }
    // The message is copied, not moved, because payload refers into it and is still read below
    // when the slot refuses it.
    if (slot && slot->TryPut(*msg)) continue;

    // Replies to plain send calls, such as the one for QUEUE_LOAD, also end up here, since send
    // registers no slot.
    log.Warnf("Receive unwaited %d message: %s", header->RequestId, cast::RedactTokens(payload));
    const std::string& type = header->Type;
    if (type == "CLOSE" || type == "LOAD_FAILED") {
      notify(CastStatus::kLoadFail);
    } else if (type == "MEDIA_STATUS") {
      auto st = cast::Unmarshal<cast::MediaStatusResponse>(payload);
      if (!st) continue;
      for (const auto& m : st->Status) {
        // FINISHED counts as the end only when no item is loading. With loadingItemId 5 the queue
        // is moving on, and the last branch stores the ids instead.
        if (m.IdleReason == "FINISHED" && m.LoadingItemId == 0) {
          notify(CastStatus::kFinished);
        } else if (m.IdleReason == "INTERRUPTED" && m.Item.ContentId.empty()) {
          notify(CastStatus::kInterrupted);
        } else {
          common::MutexLock lock(stateMu_);
          mediaSessionID_ = m.MediaSessionId;
          currItemID_ = m.CurrentItemId;
          // Writing i + 1 < size() avoids the wrap of size() - 1 on an empty list. With items 1,
          // 2, 3 and current item 2 the next is 3; with current item 3 nothing matches and
          // nextItemID_ keeps its old value.
          for (size_t i = 0; i + 1 < m.Items.size(); ++i) {
            if (m.Items[i].ItemID == currItemID_) nextItemID_ = m.Items[i + 1].ItemID;
          }
        }
      }
    } else if (type == "RECEIVER_STATUS") {
      auto st = cast::Unmarshal<cast::ReceiverStatusResponse>(payload);
      if (!st) {
        log.Warnf("receiver status unmarshal got: %s", st.error().Text());
      } else {
        log.Warnf("got receiver status : %s", cast::DescribeReceiverStatus(*st));
      }
    }
  }
}

common::Result<cast::ReceiverStatusResponse> Cast::getReceiverStatus() {
  cast::PayloadHeader req = cast::GetStatusHeader;
  auto reply = sendAndWait(req, kSender, kReceiver, kReceiverNS);
  if (!reply) return reply.error();
  auto st = cast::Unmarshal<cast::ReceiverStatusResponse>(reply->payload_utf8());
  if (!st) return common::Wrap(st.error(), "error unmarshaling json");
  return st;
}

common::Result<cast::MediaStatusResponse> Cast::getMediaStatus() {
  cast::PayloadHeader req = cast::GetStatusHeader;
  auto reply = sendAndWait(req, kSender, TransportID(), kMediaNS);
  if (!reply) return reply.error();
  auto st = cast::Unmarshal<cast::MediaStatusResponse>(reply->payload_utf8());
  if (!st) return common::Wrap(st.error(), "error unmarshaling json");
  return st;
}

common::Error Cast::updateMediaStatus() {
  // An application needs a CONNECT of its own before it answers on its transport id. The result is
  // dropped, and the status request that follows decides success.
  cast::PayloadHeader c = cast::ConnectHeader;
  (void)send(c, kSender, TransportID(), kConnectionNS);
  auto st = getMediaStatus();
  if (!st) return st.error();
  common::MutexLock lock(stateMu_);
  for (const auto& m : st->Status) mediaSessionID_ = m.MediaSessionId;
  return {};
}

common::Error Cast::update() {
  auto& log = logger::Std();
  std::optional<cast::ReceiverStatusResponse> status;
  for (int n = 1; n <= 10; ++n) {
    auto st = getReceiverStatus();
    if (!st) {
      log.Warnf("error getting receiever status: %s", st.error().Text());
      log.Warnf("unable to get status from device; attempt %d/5, retrying...", n);
    } else if (!st->Status.Applications.empty()) {
      status = std::move(*st);
      break;
    } else {
      log.Warnf("device return 0 applications; attempt %d/5, retrying...", n);
    }
    // Tested before the pause, so ten tries have at most nine pauses. The loop is left either by a
    // return or by the break that has set status.
    if (n == 10) return common::ErrRetryFailure;
    if (ctx_.WaitFor(retryPause)) return ctx_.Err();
  }
  const auto& apps = status->Status.Applications;
  if (apps.size() > 1) {
    log.Warnf("more than 1 connected application on the chromecast: (%d)%s", apps.size(),
              DescribeApplications(apps));
  }
  bool idle = false;
  {
    common::MutexLock lock(stateMu_);
    // With several applications the last one's ids are kept, yet a single idle screen among them
    // is enough to skip the media status.
    for (const auto& a : apps) {
      appID_ = a.AppId;
      transportID_ = a.TransportId;
      idle = idle || a.IsIdleScreen;
    }
  }
  // stateMu_ must be free again here, because updateMediaStatus takes it through TransportID and
  // send.
  if (!idle) return updateMediaStatus();
  return {};
}

common::Error Cast::ensureIsDefaultMediaReceiver() {
  if (AppID() == kDefaultMediaReceiver) return {};
  cast::LaunchRequest launch;
  launch.AppId = kDefaultMediaReceiver;
  auto reply = sendAndWait(launch, kSender, kReceiver, kReceiverNS);
  if (!reply) return common::Wrap(reply.error(), "unable to change to default media receiver");
  // A launched application has its own transport id, so the ids are read again before anything is
  // sent to it.
  return update();
}

common::Error Cast::start(const std::vector<cast::QueueLoadItem>& items) {
  if (auto err = ensureIsDefaultMediaReceiver(); err.Failed()) return err;
  cast::QueueLoad load;
  load.CurrentTime = 0;
  load.StartIndex = 0;
  load.RepeatMode = "REPEAT_ALL";
  load.Items = items;
  // Success means only that the request was sent; the outcome arrives later in recvMessages, for
  // instance as MEDIA_STATUS or LOAD_FAILED.
  auto id = send(load, kSender, TransportID(), kMediaNS);
  return id ? common::Error() : id.error();
}

common::Error Cast::next() {
  notify(CastStatus::kPlaying);
  cast::QueueUpdate up;
  up.MediaSessionId = MediaSessionID();
  up.Jump = 1;
  auto id = send(up, kSender, TransportID(), kMediaNS);
  return id ? common::Error() : id.error();
}

common::Error Cast::Connect() {
  common::MutexLock op(opMu_);
  (void)closeLocked();
  auto [recvCtx, cancel] = common::Context::WithCancel(ctx_);
  recvCancel_ = cancel;
  conn_ = std::make_shared<cast::Connection>(recvMsgChan_, true);
  if (auto err = conn_->Start(ip_, port_); err.Failed()) {
    (void)closeLocked();
    return err;
  }
  cast::PayloadHeader c = cast::ConnectHeader;
  if (auto id = send(c, kSender, kReceiver, kConnectionNS); !id) {
    (void)closeLocked();
    return id.error();
  }
  // The thread must run before update, whose requests wait for replies that it delivers. C++17
  // lambdas cannot capture a structured binding by name, hence rc.
  recvTask_ = std::thread([this, rc = recvCtx] { recvMessages(rc); });
  if (auto err = update(); err.Failed()) {
    (void)closeLocked();
    return err;
  }
  return {};
}

common::Error Cast::closeLocked() {
  if (!conn_) return {};
  // Cancelling ends the Pop in recvMessages; without it the join would not return. Joining under
  // opMu_ cannot deadlock with that thread, as recvMessages does not take opMu_.
  if (recvCancel_) recvCancel_();
  if (recvTask_.joinable()) recvTask_.join();
  {
    common::MutexLock lock(stateMu_);
    requestID_ = 0;
  }
  auto err = conn_->Close();
  conn_.reset();
  recvCancel_ = nullptr;
  return err;
}

common::Error Cast::Close() {
  common::MutexLock op(opMu_);
  return closeLocked();
}

common::Error Cast::Play(const CastItem& item) {
  common::MutexLock op(opMu_);
  return start({MakeQueueLoadItem(item)});
}

// Runs until ctx_ ends or a request fails. Items that arrive between ticks gather in pending; at a
// tick they are loaded, or inserted and jumped to, and with nothing new a started show moves on by
// one. opMu_ is free between ticks, so Close and Play can run then.
common::Error Cast::SlideShow(const std::vector<CastItem>& items, ItemQueue& newItems) {
  bool started = false;
  if (!items.empty()) {
    common::MutexLock op(opMu_);
    std::vector<cast::QueueLoadItem> q;
    for (const auto& i : items) q.push_back(MakeQueueLoadItem(i));
    if (auto err = start(q); err.Failed()) return err;
    started = true;
  }
  std::vector<cast::QueueLoadItem> pending;
  auto nextTick = std::chrono::steady_clock::now() + slideTick;
  for (;;) {
    auto [waitCtx, cancel] = common::Context::WithDeadline(ctx_, nextTick);
    auto item = newItems.Take(waitCtx);
    cancel();
    // waitCtx also ends at each tick, so ctx_ itself has to be asked whether the show is over.
    if (ctx_.Done()) return ctx_.Err();
    if (item) {
      pending.push_back(MakeQueueLoadItem(*item));
      continue;
    }
    if (std::chrono::steady_clock::now() < nextTick) continue;  // the queue was closed
    // Adding to the old deadline, not to the current time, keeps an even rate: for a tick T the
    // deadlines are T, 2T and 3T after the start, however long the requests took.
    nextTick += slideTick;
    common::MutexLock op(opMu_);
    if (!pending.empty()) {
      if (started) {
        cast::QueueInsert ins;
        ins.MediaSessionId = MediaSessionID();
        // With queue 1, 2, 3 and 2 playing, the next id is 3. Inserting 9 before it gives 1, 2, 9,
        // 3, so the jump of 1 in next lands on the new item; the insert must therefore be answered
        // before the jump is sent.
        ins.InsertBefore = NextItemID();
        ins.Items = pending;
        if (auto r = sendAndWait(ins, kSender, TransportID(), kMediaNS); !r) return r.error();
        if (auto err = next(); err.Failed()) return err;
      } else {
        if (auto err = start(pending); err.Failed()) return err;
        started = true;
      }
      pending.clear();
    } else if (started) {
      if (auto err = next(); err.Failed()) return err;
    }
  }
}

}  // namespace dirod::castagent

/*
 * Checks the bounded queue that feeds a slide show, then the agent that drives a receiver. The
 * agent tests run against a fake on loopback: a scripted device answers status and launch requests
 * on the fake's thread, and the tests compare the recorded messages with the expected sequence.
 * The device is declared before the fake, because the script keeps a pointer to it and runs until
 * the fake's thread has been joined. Timing members of the agent are shortened before the call
 * that uses them, so retries and ticks pass quickly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/castagent/queue.h"

namespace dirod::castagent {
namespace {

// The number ends up in the URL, which is how the tests tell items apart.
CastItem item(int n) {
  return CastItem{10, 10, "http://127.0.0.1/receive/asset/" + std::to_string(n), "image/jpeg"};
}

TEST(ItemQueueTest, OffersNeverWaitAndAFullQueueRefuses) {
  ItemQueue q(2);
  EXPECT_TRUE(q.TryOffer(item(1)));
  EXPECT_TRUE(q.TryOffer(item(2)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.TryOffer(item(3)));  // full: dropped at once
  // The time limit is what shows that a refused offer came back without waiting for room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(q.Size(), 2u);
  auto a = q.Take(common::Context::Background());
  auto b = q.Take(common::Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ContentURL, item(1).ContentURL);  // offer order
  EXPECT_EQ(b->ContentURL, item(2).ContentURL);
  EXPECT_TRUE(q.TryOffer(item(4)));  // room again
}

TEST(ItemQueueTest, TakeWaitsForAnItemAndEndsWithItsContextOrClose) {
  ItemQueue q;
  // The delay makes Take start on an empty queue, so it has to be woken by the offer and not just
  // find an item.
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(q.TryOffer(item(7)));
  });
  auto got = q.Take(common::Context::Background());
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ContentURL, item(7).ContentURL);

  auto [ctx, cancel] =
      common::Context::WithTimeout(common::Context::Background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(q.Take(ctx));  // nothing came: the context ended the wait
  cancel();

  EXPECT_TRUE(q.TryOffer(item(8)));
  // Close refuses new items but keeps those held. The last Take uses a context that never ends, so
  // if a closed, empty queue still waited, the test would hang.
  q.Close();
  EXPECT_FALSE(q.TryOffer(item(9)));                    // refused after Close
  EXPECT_TRUE(q.Take(common::Context::Background()));   // what was held still comes out
  EXPECT_FALSE(q.Take(common::Context::Background()));  // then nothing, without waiting
}

}  // namespace
}  // namespace dirod::castagent

// The agent against a scripted receiver on loopback.
#include <nlohmann/json.hpp>

#include "common/castagent/agent.h"
#include "common/errors.h"
#include "tests/unit/cast_fake.h"
#include "tests/unit/testutil.h"

namespace dirod::castagent {
namespace {

using namespace std::chrono_literals;
using casttest::FakeReceiver;

// A receiver that answers the status requests and LAUNCH like a device does.
struct Device {
  struct App {
    std::string id, transport;
    bool idle;
  };
  // Held by the script while it reads or changes the members below.
  std::mutex mu;
  std::vector<App> apps;
  int delayFirstStatus = 0;  // ms before the first receiver status is answered
  std::vector<std::thread> late;

  // A std::thread destroyed while still joinable ends the program, so the delayed replies are
  // joined here.
  ~Device() {
    for (auto& t : late) t.join();
  }
  // Reads apps, so the script calls it with mu held. The request's id is echoed so that the agent
  // can match the answer to its request. The list starts as an explicit JSON array, so no
  // applications gives [] and not null.
  std::string receiverStatus(int64_t id) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& x : apps) {
      a.push_back({{"appId", x.id},
                   {"displayName", "d"},
                   {"isIdleScreen", x.idle},
                   {"transportId", x.transport}});
    }
    return nlohmann::json({{"type", "RECEIVER_STATUS"},
                           {"requestId", id},
                           {"status", {{"applications", a}, {"volume", {{"level", 1}}}}}})
        .dump();
  }
  // Plays the device's side of the conversation. Replies go out with the request's source and
  // destination swapped, in the same namespace. CONNECT and QUEUE_LOAD fall through without an
  // answer, so a test has to wait for the fake to have read them.
  FakeReceiver::Script script() {
    return [this](FakeReceiver& f, const api::CastMessage& m) {
      auto p = nlohmann::json::parse(m.payload_utf8());
      std::string type = p["type"];
      int64_t id = p.value("requestId", 0);
      auto reply = [&](const std::string& text) {
        f.Reply(m.destination_id(), m.source_id(), m.namespace_(), text);
      };
      std::lock_guard l(mu);
      if (m.namespace_() == "urn:x-cast:com.google.cast.receiver" && type == "GET_STATUS") {
        if (delayFirstStatus > 0) {
          // Setting the delay to zero as it is read makes this happen once; later status requests
          // are answered directly.
          int d = std::exchange(delayFirstStatus, 0);
          std::string text = receiverStatus(id);
          std::string src = m.destination_id(), dst = m.source_id(), ns = m.namespace_();
          // Sleeping in the script would stop the fake from reading, so the late answer gets its
          // own thread. The strings are copied because m is a reference that need not outlive this
          // call.
          late.emplace_back([&f, d, text, src, dst, ns] {
            std::this_thread::sleep_for(std::chrono::milliseconds(d));
            f.Reply(src, dst, ns, text);
          });
          return;
        }
        reply(receiverStatus(id));
      } else if (type == "LAUNCH") {
        // The launched application replaces the whole list, so the GET_STATUS that follows a
        // LAUNCH already reports it under "tr-launched".
        apps = {{p["appId"], "tr-launched", false}};
        reply(receiverStatus(id));
      } else if (m.namespace_() == "urn:x-cast:com.google.cast.media" && type == "GET_STATUS") {
        // The status is a list with one entry; its session id 7 is the one a test later expects
        // from the agent.
        reply(nlohmann::json({{"type", "MEDIA_STATUS"},
                              {"requestId", id},
                              {"status", {{{"mediaSessionId", 7}}}}})
                  .dump());
      }
    };
  }
};

// Reduces each message to its type and destination, so one comparison checks order and addressee,
// as in "LAUNCH receiver-0".
std::vector<std::string> Summary(const std::vector<api::CastMessage>& got) {
  std::vector<std::string> out;
  for (const auto& m : got) {
    auto p = nlohmann::json::parse(m.payload_utf8());
    out.push_back(std::string(p["type"]) + " " + m.destination_id());
  }
  return out;
}

CastItem Item() {
  return CastItem{10, 10, "http://10.1.1.1:8000/receive/asset/3?token=tk", "image/jpeg"};
}

TEST(CastAgent, IdleScreenLaunchesTheDefaultReceiverThenLoads) {
  Device dev;
  dev.apps = {{"E8C28D3C", "tr-idle", true}};
  FakeReceiver fake(dev.script());
  Cast agent(common::Context::Background(), "127.0.0.1", fake.Port(),
             std::make_shared<NotifyChan>());
  ASSERT_TRUE(agent.Connect().IsNone());
  EXPECT_EQ(agent.AppID(), "E8C28D3C");
  EXPECT_EQ(agent.TransportID(), "tr-idle");
  // With an idle screen the agent stops after the receiver's status: there is no CONNECT to
  // "tr-idle".
  EXPECT_EQ(Summary(fake.Got()),
            (std::vector<std::string>{"CONNECT receiver-0", "GET_STATUS receiver-0"}));
  ASSERT_TRUE(agent.Play(Item()).IsNone());
  // QUEUE_LOAD is not answered, so Play can return before the fake has read it.
  ASSERT_TRUE(fake.WaitFor(7));
  EXPECT_EQ(
      Summary(fake.Got()),
      (std::vector<std::string>{"CONNECT receiver-0", "GET_STATUS receiver-0", "LAUNCH receiver-0",
                                "GET_STATUS receiver-0", "CONNECT tr-launched",
                                "GET_STATUS tr-launched", "QUEUE_LOAD tr-launched"}));
  EXPECT_EQ(nlohmann::json::parse(fake.Got()[2].payload_utf8())["appId"], "CC1AD845");
  // Comes from the media status that "tr-launched" sent in answer to the sixth message.
  EXPECT_EQ(agent.MediaSessionID(), 7);
  EXPECT_TRUE(agent.Close().IsNone());
  EXPECT_TRUE(fake.WaitClosed());
}

TEST(CastAgent, RunningDefaultReceiverGetsOneQueueLoad) {
  Device dev;
  dev.apps = {{"CC1AD845", "tr-9", false}};
  FakeReceiver fake(dev.script());
  Cast agent(common::Context::Background(), "127.0.0.1", fake.Port(),
             std::make_shared<NotifyChan>());
  ASSERT_TRUE(agent.Connect().IsNone());
  ASSERT_EQ(fake.Got().size(), 4u);  // CONNECT, status, CONNECT to the app, its media status
  ASSERT_TRUE(agent.Play(Item()).IsNone());
  ASSERT_TRUE(fake.WaitFor(5));
  // Leaves time for an unwanted extra message to arrive before the count is checked for exactly 5.
  std::this_thread::sleep_for(100ms);
  auto got = fake.Got();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].namespace_(), "urn:x-cast:com.google.cast.media");
  EXPECT_EQ(got[4].destination_id(), "tr-9");
  // The request id is 5 because the four messages sent by Connect used 1 to 4.
  EXPECT_EQ(
      got[4].payload_utf8(),
      R"({"type":"QUEUE_LOAD","requestId":5,"currentTime":0,"startIndex":0,"repeatMode":"REPEAT_ALL",)"
      R"("items":[{"itemID":0,"preloadTime":10,"media":{"contentId":"http://10.1.1.1:8000/receive/asset/3?token=tk",)"
      R"("contentType":"image/jpeg","streamType":"BUFFERED","autoplay":true,"duration":0,"metadata":{"metadataType":0,)"
      R"("artist":"","title":"","subtitle":"","images":null,"releaseDate":""}},"autoplay":true,"playbackDuration":10}]})");
  // After Close a new connection numbers its requests from 1 again.
  EXPECT_TRUE(agent.Close().IsNone());
  ASSERT_TRUE(agent.Connect().IsNone());
  // The fake keeps its messages across connections, so the first one of the new connection is the
  // sixth overall, at index 5.
  ASSERT_TRUE(fake.WaitFor(6));
  EXPECT_EQ(fake.Got()[5].payload_utf8(), R"({"type":"CONNECT","requestId":1})");
  EXPECT_EQ(fake.Accepted(), 2);
}

TEST(CastAgent, ZeroApplicationsFailsAfterTenTriesAndCloses) {
  testutil::ScopedLogCapture logs({logger::Level::Warning});
  Device dev;
  // The device has no applications, so each status it sends carries an empty list and the agent
  // keeps asking.
  FakeReceiver fake(dev.script());
  Cast agent(common::Context::Background(), "127.0.0.1", fake.Port(),
             std::make_shared<NotifyChan>());
  agent.retryPause = 10ms;
  auto err = agent.Connect();
  EXPECT_TRUE(err.Is(common::ErrRetryFailure)) << err.Text();
  // The agent has closed the connection by itself; the test has not called Close yet.
  EXPECT_TRUE(fake.WaitClosed());
  auto msgs = logs->Messages();
  // Attempts 1 and 10 must each be logged exactly once, which shows that the tries run on to the
  // tenth.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                       "device return 0 applications; attempt 1/5, retrying..."),
            1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                       "device return 0 applications; attempt 10/5, retrying..."),
            1);
  EXPECT_TRUE(agent.Close().IsNone());
}

TEST(CastAgent, LateReplyFailsTheWaitAndIsHandledAsUnwaited) {
  testutil::ScopedLogCapture logs({logger::Level::Warning});
  Device dev;
  dev.apps = {{"E8C28D3C", "tr-idle", true}, {"X", "tr-x", true}};
  dev.delayFirstStatus = 400;
  FakeReceiver fake(dev.script());
  Cast agent(common::Context::Background(), "127.0.0.1", fake.Port(),
             std::make_shared<NotifyChan>());
  // The times are chosen so that the first answer arrives while nobody waits. The agent gives up
  // after 200 ms and pauses for 300 ms, so its second request goes out at about 500 ms, while the
  // late answer comes at about 400 ms. Raising replyWait above the delay of 400 would make the
  // first try succeed and the warnings below go missing.
  agent.replyWait = 200ms;
  agent.retryPause = 300ms;
  ASSERT_TRUE(agent.Connect().IsNone());
  EXPECT_EQ(agent.TransportID(), "tr-x");  // the last application wins
  EXPECT_TRUE(logs->Saw("error getting receiever status: context deadline exceeded"));
  EXPECT_TRUE(logs->Saw("unable to get status from device; attempt 1/5, retrying..."));
  EXPECT_TRUE(logs->Saw(
      "more than 1 connected application on the chromecast: (2)[]api.Application{"
      "api.Application{AppId:\"E8C28D3C\", DisplayName:\"d\", IsIdleScreen:true, SessionId:\"\", "
      "StatusText:\"\", TransportId:\"tr-idle\"}, api.Application{AppId:\"X\", DisplayName:\"d\", "
      "IsIdleScreen:true, SessionId:\"\", StatusText:\"\", TransportId:\"tr-x\"}}"));
  bool unwaited = false, decoded = false;
  for (const auto& m : logs->Messages()) {
    // The id is 2 because CONNECT took 1 and the first status request took 2. The test matches by
    // prefix, as the rest of the line holds the message itself.
    unwaited = unwaited || m.rfind("Receive unwaited 2 message: {", 0) == 0;
    // The late answer is still decoded as a receiver status, although the request it belongs to
    // has failed.
    decoded =
        decoded ||
        m.rfind("got receiver status : {{RECEIVER_STATUS 2} {[{E8C28D3C d true   tr-idle}", 0) == 0;
  }
  EXPECT_TRUE(unwaited);
  EXPECT_TRUE(decoded);
}

TEST(CastAgent, MediaStatusesSetIdsAndNotify) {
  Device dev;
  dev.apps = {{"CC1AD845", "tr-9", false}};
  FakeReceiver fake(dev.script());
  auto ch = std::make_shared<NotifyChan>();
  Cast agent(common::Context::Background(), "127.0.0.1", fake.Port(), ch);
  ASSERT_TRUE(agent.Connect().IsNone());
  auto send = [&](const std::string& p) {
    fake.Reply("tr-9", "sender-0", "urn:x-cast:com.google.cast.media", p);
  };
  // One deadline of 5 s covers the receives of the whole loop, so a missing notification fails the
  // test and does not hang it.
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), 5s);
  struct Case {
    std::string payload;
    int status;
  };
  // Maps what the receiver sends to the status handed on: FINISHED gives 0, LOAD_FAILED and CLOSE
  // both give 1, and INTERRUPTED gives 2.
  for (const Case& c :
       {Case{R"({"type":"MEDIA_STATUS","status":[{"idleReason":"FINISHED","loadingItemId":0}]})",
             0},
        Case{R"({"type":"LOAD_FAILED"})", 1}, Case{R"({"type":"CLOSE"})", 1},
        Case{R"({"type":"MEDIA_STATUS","status":[{"idleReason":"INTERRUPTED","media":{}}]})", 2}}) {
    std::optional<Notify> n;
    std::thread reader([&] { n = ch->Receive(ctx); });
    std::this_thread::sleep_for(50ms);  // the reader waits before the status comes
    send(c.payload);
    reader.join();
    // An empty result means the context ended before a notification came.
    ASSERT_TRUE(n) << c.payload;
    EXPECT_EQ(static_cast<int>(n->Status), c.status) << c.payload;
  }
  // The next item is the one listed after the current one: with 3, 4, 5 and current item 4 it is
  // 5. The agent has not sent a request numbered 99, so this status is taken in without anyone
  // waiting for it.
  send(
      R"({"type":"MEDIA_STATUS","requestId":99,"status":[{"mediaSessionId":11,"idleReason":"","currentItemId":4,)"
      R"("items":[{"itemId":3},{"itemId":4},{"itemId":5}]}]})");
  for (int i = 0; i < 100 && agent.NextItemID() != 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(agent.MediaSessionID(), 11);
  EXPECT_EQ(agent.CurrItemID(), 4);
  EXPECT_EQ(agent.NextItemID(), 5);
  // A last current item leaves the next one as it was; nobody waiting drops a notification.
  send(
      R"({"type":"MEDIA_STATUS","status":[{"mediaSessionId":12,"currentItemId":5,"items":[{"itemId":4},{"itemId":5}]}]})");
  send(R"({"type":"MEDIA_STATUS","status":[{"idleReason":"FINISHED"}]})");
  // Polls for at most 1 s, because the agent handles the status on another thread.
  for (int i = 0; i < 100 && agent.MediaSessionID() != 12; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(agent.CurrItemID(), 5);
  EXPECT_EQ(agent.NextItemID(), 5);
  // No reader is in Receive, so the offer is turned down and not kept for later.
  EXPECT_FALSE(ch->Offer(Notify{CastStatus::kPlaying}));
  EXPECT_EQ(String(CastStatus::kLoadFail), "load fail");
  // A value outside the enum's names still gives a text.
  EXPECT_EQ(String(static_cast<CastStatus>(9)), "unknown");
}

TEST(CastAgent, CloseWithoutConnectionAndFailedDial) {
  Cast never(common::Context::Background(), "127.0.0.1", 1, nullptr);
  // Closing an agent that never connected is no error, and neither is closing it after the failed
  // dial below.
  EXPECT_TRUE(never.Close().IsNone());
  auto err = never.Connect();
  ASSERT_FALSE(err.IsNone());
  EXPECT_EQ(err.Text().rfind("unable to connect to chromecast at '127.0.0.1:1': ", 0), 0u)
      << err.Text();
  EXPECT_TRUE(never.Close().IsNone());
}

}  // namespace
}  // namespace dirod::castagent

namespace dirod::castagent {
namespace {

TEST(CastAgent, SlideShowLoadsThenMovesOn) {
  Device dev;
  dev.apps = {{"CC1AD845", "tr-9", false}};
  FakeReceiver fake(dev.script());
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  Cast agent(ctx, "127.0.0.1", fake.Port(), std::make_shared<NotifyChan>());
  agent.slideTick = 200ms;
  ASSERT_TRUE(agent.Connect().IsNone());
  // Messages sent by Connect are counted first, so the indexes below start at the slide show's own
  // messages.
  const size_t base = fake.Got().size();
  ItemQueue q;
  common::Error result;
  // SlideShow blocks until its context ends, so it runs on its own thread. That thread writes
  // result, and the test reads it after join(), so the two accesses cannot overlap.
  std::thread show([&] { result = agent.SlideShow({}, q); });
  ASSERT_TRUE(q.TryOffer(Item()));
  ASSERT_TRUE(fake.WaitFor(base + 1));  // the first tick loads the pending item
  EXPECT_EQ(nlohmann::json::parse(fake.Got()[base].payload_utf8())["type"], "QUEUE_LOAD");
  ASSERT_TRUE(fake.WaitFor(base + 2));  // a tick without items moves on
  auto up = nlohmann::json::parse(fake.Got()[base + 1].payload_utf8());
  // The queue has been empty since the first item was taken, so the tick sends a jump of 1 to the
  // receiver's own queue and loads nothing new.
  EXPECT_EQ(up["type"], "QUEUE_UPDATE");
  EXPECT_EQ(up["jump"], 1);
  // Cancelling the context given to the agent is what ends the show; without it join() would not
  // return.
  cancel();
  show.join();
  EXPECT_TRUE(result.Is(common::ErrCanceled)) << result.Text();
}

}  // namespace
}  // namespace dirod::castagent

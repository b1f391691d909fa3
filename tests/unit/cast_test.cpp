// The CastV2 layer: the frame bytes, the payload records' JSON, and one Connection against a
// fake receiver on loopback (heartbeat, framing faults, closing).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/cast/connection.h"
#include "common/cast/payload.h"
#include "tests/unit/cast_fake.h"
#include "tests/unit/testutil.h"

namespace dirod::cast {
namespace {

using namespace std::chrono_literals;
using casttest::FakeReceiver;

// Its 40 characters are the 0x28 length byte in the expected frame below.
const std::string kConnNS = "urn:x-cast:com.google.cast.tp.connection";

// Turns bytes into text so that a mismatch can be read in the test output. The loop variable is
// unsigned because a byte such as 0xc3 would be negative as a signed char and index before the
// digits; here it gives "c3".
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(CastFrame, ConnectRequestBytes) {
  // Works on a copy, since SetRequestId changes the header it is called on and ConnectHeader is
  // shared.
  PayloadHeader h = ConnectHeader;
  h.SetRequestId(1);
  auto text = Marshal(h);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"type":"CONNECT","requestId":1})");
  EXPECT_EQ(ConnectHeader.RequestId, 0);  // the fixed header stays as it was
  auto frame = EncodeFrame(MakeMessage(*text, "sender-0", "receiver-0", kConnNS));
  ASSERT_TRUE(frame);
  // The leading length is 0x66 = 102 and does not count its own four bytes. The protobuf fields
  // add up to it: 2 for the version, 10 for the source, 12 for the destination, 42 for the
  // namespace, 2 for the payload type and 34 for the 32 bytes of JSON with its tag and length.
  // Parts holding a zero byte are built with an explicit size, because a plain literal would end
  // there.
  std::string want = std::string("\x00\x00\x00\x66", 4) + std::string("\x08\x00", 2) +
                     "\x12\x08"
                     "sender-0"
                     "\x1a\x0a"
                     "receiver-0"
                     "\x22\x28" +
                     kConnNS + std::string("\x28\x00", 2) + "\x32\x20" + *text;
  EXPECT_EQ(frame->size(), 4u + 102u);
  EXPECT_EQ(Hex(*frame), Hex(want));
}

TEST(CastPayload, WrittenKeysInOrder) {
  QueueLoad q;
  q.SetRequestId(3);
  q.RepeatMode = "REPEAT_ALL";
  QueueLoadItem it;
  it.PreloadTime = 10;
  it.PlaybackDuration = 10;
  it.Autoplay = true;
  it.Media.ContentId = "http://10.0.0.2:8000/receive/asset/7?token=t";
  it.Media.ContentType = "image/jpeg";
  it.Media.StreamType = "BUFFERED";
  it.Media.Autoplay = true;
  q.Items.push_back(it);
  // Fields left at their defaults are written here as well, such as "currentTime":0 and
  // "images":null. The comparison is on text, so a change in key order fails too.
  EXPECT_EQ(
      *Marshal(q),
      R"({"type":"QUEUE_LOAD","requestId":3,"currentTime":0,"startIndex":0,"repeatMode":"REPEAT_ALL","items":[)"
      R"({"itemID":0,"preloadTime":10,"media":{"contentId":"http://10.0.0.2:8000/receive/asset/7?token=t",)"
      R"("contentType":"image/jpeg","streamType":"BUFFERED","autoplay":true,"duration":0,"metadata":)"
      R"({"metadataType":0,"artist":"","title":"","subtitle":"","images":null,"releaseDate":""}},)"
      R"("autoplay":true,"playbackDuration":10}]})");

  QueueInsert ins;
  // Unlike QUEUE_LOAD, ids that were not set are left out here, while an empty item list is still
  // written as [].
  EXPECT_EQ(*Marshal(ins), R"({"type":"QUEUE_INSERT","items":[]})");
  ins.MediaSessionId = 4;
  ins.InsertBefore = 9;
  EXPECT_EQ(*Marshal(ins),
            R"({"type":"QUEUE_INSERT","mediaSessionId":4,"insertBefore":9,"items":[]})");
  QueueUpdate up;
  up.Jump = 1;
  EXPECT_EQ(*Marshal(up), R"({"type":"QUEUE_UPDATE","jump":1})");
  LaunchRequest l;
  l.AppId = "CC1AD845";
  EXPECT_EQ(*Marshal(l), R"({"type":"LAUNCH","appId":"CC1AD845"})");
}

TEST(CastPayload, ReadingMatchesKeysInAnyCase) {
  // Mixes the spellings CURRENTITEMID, itemId and itemID, and adds an unknown key "extra", which
  // must not make the reading fail. The "media" object lands in the member Item.
  auto m = Unmarshal<MediaStatusResponse>(
      R"({"type":"MEDIA_STATUS","requestId":5,"status":[{"mediaSessionId":2,"CURRENTITEMID":1,)"
      R"("items":[{"itemId":1},{"itemID":2,"extra":true}],"media":{"contentId":"x"}}]})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->RequestId, 5);
  ASSERT_EQ(m->Status.size(), 1u);
  EXPECT_EQ(m->Status[0].CurrentItemId, 1);
  ASSERT_EQ(m->Status[0].Items.size(), 2u);
  EXPECT_EQ(m->Status[0].Items[0].ItemID, 1);
  EXPECT_EQ(m->Status[0].Items[1].ItemID, 2);
  EXPECT_EQ(m->Status[0].Item.ContentId, "x");

  // Three ways to fail: valid JSON that is no object, text that is no JSON, and a key whose value
  // has the wrong type.
  for (const char* bad : {"[1]", "not json", R"({"type":5})"}) {
    EXPECT_FALSE(Unmarshal<PayloadHeader>(bad)) << bad;
  }
}

// The queue is declared before the connection because the connection's initializer uses it.
// TearDown ignores the result of Close, as a test may have closed the connection already.
struct Fixture : ::testing::Test {
  std::shared_ptr<MessageQueue> q = std::make_shared<MessageQueue>(5);
  Connection conn{q, true};
  void TearDown() override { (void)conn.Close(); }
};

// The announced length is independent of the body, so a test can make the two disagree: Frame(100,
// "short") announces 100 bytes and carries 5.
std::string Frame(uint32_t n, const std::string& body) {
  std::string f;
  f.push_back(static_cast<char>(n >> 24));
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  return f + body;
}

TEST_F(Fixture, PingAnsweredWithPongAndNotQueued) {
  FakeReceiver fake;
  ASSERT_TRUE(conn.Start("127.0.0.1", fake.Port()).IsNone());
  ASSERT_TRUE(conn.Start("127.0.0.1", fake.Port()).IsNone());  // connected: nothing more
  fake.Reply("receiver-0", "sender-0", "urn:x-cast:com.google.cast.tp.heartbeat",
             R"({"type":"PING"})");
  ASSERT_TRUE(fake.WaitFor(1));
  auto got = fake.Got();
  // The PONG carries the same source and destination as the PING; they are not swapped.
  EXPECT_EQ(got[0].source_id(), "receiver-0");
  EXPECT_EQ(got[0].destination_id(), "sender-0");
  EXPECT_EQ(got[0].namespace_(), "urn:x-cast:com.google.cast.tp.heartbeat");
  EXPECT_EQ(got[0].payload_utf8(), R"({"type":"PONG"})");
  // Leaves time for a PING that was wrongly queued to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(q->Size(), 0u);
  // One accepted connection shows that the second Start did not dial again.
  EXPECT_EQ(fake.Accepted(), 1);
}

TEST_F(Fixture, FaultyFramesAreDroppedAndReadingGoesOn) {
  testutil::ScopedLogCapture logs({logger::Level::Debug});
  // The level belongs to the process-wide logger, so it is kept here and put back after the pops.
  logger::Level old = logger::Std().GetLevel();
  logger::Std().SetLevel(logger::Level::Debug);
  FakeReceiver fake;
  ASSERT_TRUE(conn.Start("127.0.0.1", fake.Port()).IsNone());
  fake.WriteRaw(Frame(0, ""));
  // Five 0xff bytes are a varint that never ends, so the body has the announced size but does not
  // parse as a message.
  fake.WriteRaw(Frame(5, "\xff\xff\xff\xff\xff"));
  fake.Reply("receiver-0", "sender-0", kConnNS, "not json");
  fake.Reply("receiver-0", "sender-0", kConnNS, R"({"type":7})");
  fake.Reply("receiver-0", "sender-0", kConnNS, R"({"type":"PONG"})");
  // The trailing space makes this a type other than PING, so it is queued and not answered.
  fake.Reply("receiver-0", "sender-0", kConnNS, R"({"type":"PING "})");
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), 5s);
  // The first message out is the fifth one sent, which shows that the four faulty ones before it
  // were not queued.
  auto a = q->Pop(ctx);
  auto b = q->Pop(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload_utf8(), R"({"type":"PONG"})");
  EXPECT_EQ(b->payload_utf8(), R"({"type":"PING "})");
  logger::Std().SetLevel(old);
  auto msgs = logs->Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "empty payload received"), 1);
  bool sawLine = false;
  for (const auto& e : logs->Entries()) {
    if (e.message ==
        R"((-1)sender-0 <- receiver-0 [urn:x-cast:com.google.cast.tp.connection]: {"type":"PONG"})") {
      sawLine = true;
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].first, "package");
      EXPECT_EQ(e.fields[0].second, "cast");
    }
  }
  EXPECT_TRUE(sawLine);
  cancel();
}

TEST_F(Fixture, OversizedOrCutFrameClosesTheConnection) {
  for (bool cut : {false, true}) {
    auto q2 = std::make_shared<MessageQueue>(5);
    Connection c(q2, false);
    FakeReceiver fake;
    ASSERT_TRUE(c.Start("127.0.0.1", fake.Port()).IsNone());
    if (cut) {
      fake.WriteRaw(Frame(100, "short"));
      fake.Drop();
    } else {
      // Announces 1 GiB and sends one byte, so the connection has to give up on the length alone;
      // waiting for the body would keep it open.
      fake.WriteRaw(Frame(1u << 30, "x"));
    }
    // Polls for at most 100 × 20 ms = 2 s, since the connection notices the fault on its own time.
    for (int i = 0; i < 100 && c.Open(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(c.Open()) << cut;
    PayloadHeader h = GetStatusHeader;
    auto err = c.Send(1, h, "sender-0", "receiver-0", kConnNS);
    EXPECT_FALSE(err.IsNone()) << cut;
    EXPECT_TRUE(c.Close().IsNone());
    EXPECT_EQ(q2->Size(), 0u);
  }
}

TEST(CastConnection, DialFailureText) {
  // A port that was just free: nothing listens on it.
  int port;
  {
    FakeReceiver f;
    port = f.Port();
  }
  Connection c(std::make_shared<MessageQueue>(5), false);
  auto t0 = std::chrono::steady_clock::now();
  auto err = c.Start("127.0.0.1", port);
  ASSERT_FALSE(err.IsNone());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  // rfind with position 0 tests for a prefix; what follows it is the system's error text, which
  // varies.
  EXPECT_EQ(err.Text().rfind(
                "unable to connect to chromecast at '127.0.0.1:" + std::to_string(port) + "': ", 0),
            0u)
      << err.Text();
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(c.Close().IsNone());
}

TEST_F(Fixture, CloseEndsTheConnection) {
  FakeReceiver fake;
  ASSERT_TRUE(conn.Start("127.0.0.1", fake.Port()).IsNone());
  PayloadHeader h = ConnectHeader;
  h.SetRequestId(1);
  ASSERT_TRUE(conn.Send(1, h, "sender-0", "receiver-0", kConnNS).IsNone());
  ASSERT_TRUE(fake.WaitFor(1));
  EXPECT_EQ(fake.Got()[0].payload_utf8(), R"({"type":"CONNECT","requestId":1})");
  auto local = conn.LocalAddr();
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, "127.0.0.1");
  EXPECT_TRUE(conn.Close().IsNone());
  EXPECT_TRUE(fake.WaitClosed());
  EXPECT_FALSE(conn.Open());
}

}  // namespace
}  // namespace dirod::cast

namespace dirod::cast {
namespace {

TEST(CastPayload, TokensRedactedAndStatusDescribed) {
  // A token's value ends at & or at a quote, and the rest of the URL stays. In the second case
  // "token= c" is unchanged, because no value follows the equals sign directly.
  EXPECT_EQ(RedactTokens(R"({"contentId":"http://h:1/receive/asset/3?token=abc&icodec=jpg"})"),
            R"({"contentId":"http://h:1/receive/asset/3?token=***&icodec=jpg"})");
  EXPECT_EQ(RedactTokens("a?token=x\"b token= c"), "a?token=***\"b token= c");
  auto r = Unmarshal<ReceiverStatusResponse>(
      R"({"type":"RECEIVER_STATUS","requestId":2,"status":{"applications":[{"appId":"E8C28D3C",)"
      R"("displayName":"Backdrop","isIdleScreen":true,"transportId":"t1"}],"volume":{"level":0.5}}})");
  ASSERT_TRUE(r);
  // The three spaces before t1 come from two empty fields between the idle flag and the transport
  // id. The volume's second field is missing in the JSON and shows as false.
  EXPECT_EQ(DescribeReceiverStatus(*r),
            "{{RECEIVER_STATUS 2} {[{E8C28D3C Backdrop true   t1}] {0.5 false}}}");
}

}  // namespace
}  // namespace dirod::cast

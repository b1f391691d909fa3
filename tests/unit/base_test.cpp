#include <gtest/gtest.h>

#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/httpd/writer.h"

using namespace dirod::common;
using namespace std::chrono_literals;

TEST(Error, IdentityAndWrapping) {
  const Error sentinel = Error::New("Asset is not exist");
  const Error same_text = Error::New("Asset is not exist");
  EXPECT_FALSE(sentinel.SameAs(same_text)) << "errors are told apart by identity, not text";
  Error wrapped = Wrapf(sentinel, "finding %d", 12);
  EXPECT_EQ(wrapped.Text(), "finding 12: Asset is not exist");
  EXPECT_FALSE(wrapped.SameAs(sentinel));
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(same_text));
  EXPECT_TRUE(Wrap(Error(), "ctx").IsNone());
  Result<int> r = sentinel;
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(sentinel));
  Result<int> v = 7;
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(v.error().IsNone());
}

TEST(Context, CancelReachesChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.WaitFor(1s));
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsContextAndStopsToken) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> stopped{false};
  std::stop_callback cb(ctx.StopToken(), [&] { stopped = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().SameAs(ErrDeadlineExceeded));
  EXPECT_TRUE(stopped.load());
  cancel();  // after the end: no change of reason
  EXPECT_TRUE(ctx.Err().SameAs(ErrDeadlineExceeded));
}

// The reaper sleeps towards the earliest deadline it knows; one added later that comes sooner
// still ends its context, and ending it leaves the others alone.
TEST(Context, EarlierDeadlineAddedLaterEndsFirst) {
  auto [late, cancelLate] = Context::WithTimeout(Context::Background(), 1h);
  auto [soon, cancelSoon] = Context::WithTimeout(Context::Background(), 30ms);
  {
    auto [gone, cancelGone] = Context::WithTimeout(Context::Background(), 10ms);
    cancelGone();  // forgotten by the reaper before its deadline
  }
  EXPECT_TRUE(soon.WaitFor(5s));
  EXPECT_TRUE(soon.Err().SameAs(ErrDeadlineExceeded));
  EXPECT_FALSE(late.Done());
  cancelLate();
  EXPECT_TRUE(late.Err().SameAs(ErrCanceled));
}

TEST(HeaderMap, CanonicalKeysAndSet) {
  dirod::httpd::HeaderMap h;
  h.Add("content-type", "a");
  h.Add("Content-Type", "b");
  EXPECT_EQ(h.Values("CONTENT-TYPE").size(), 2u);
  h.Set("content-TYPE", "c");
  EXPECT_EQ(h.Values("Content-Type"), std::vector<std::string>{"c"});
  EXPECT_EQ(h.All()[0].first, "Content-Type");
  EXPECT_EQ(dirod::httpd::CanonicalHeaderKey("x-content-type-options"), "X-Content-Type-Options");
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
}

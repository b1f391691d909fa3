#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/httpd/writer.h"
#include "common/mutex.h"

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

// Children are made, dropped and ended from many threads at once while their parent ends:
// every child still held ends with the parent's reason, one made after the end is ended at
// once, and a grandchild ends with its grandparent.
TEST(Context, ParentEndReachesChildrenOfEveryThread) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 1h);
  constexpr int kThreads = 8;
  std::atomic<bool> ended{false};
  std::vector<std::vector<Context>> kept(kThreads);
  std::vector<int> madeAfter(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, parent = parent] {
      for (int i = 0; i < 4000; ++i) {
        const bool after = ended.load();
        auto [child, cancelChild] =
            i % 2 == 0 ? Context::WithTimeout(parent, 1h) : Context::WithCancel(parent);
        if (i % 3 == 0) cancelChild();  // ended before its parent
        if (i % 5 == 0) {
          kept[t].push_back(child);
          if (i % 3 != 0 && after) {
            EXPECT_TRUE(child.Done());
            ++madeAfter[t];
          }
        }
      }
    });
  }
  auto [child, c1] = Context::WithCancel(parent);
  auto [grandchild, c2] = Context::WithTimeout(child, 1h);
  std::this_thread::sleep_for(2ms);
  cancel();
  ended = true;
  for (auto& th : threads) th.join();
  for (auto& list : kept) {
    for (const Context& c : list) {
      ASSERT_TRUE(c.Done());
      EXPECT_TRUE(c.Err().SameAs(ErrCanceled));
    }
  }
  EXPECT_TRUE(grandchild.WaitFor(1s));
  EXPECT_TRUE(grandchild.Err().SameAs(ErrCanceled));
}

// Deadlines set from many threads all pass, and a parent's deadline reaches its children
// with the parent's reason.
TEST(Context, DeadlinesOfEveryThreadPass) {
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms + 3ms * t);
      auto [child, cancelChild] = Context::WithCancel(ctx);
      if (child.WaitFor(5s) && child.Err().SameAs(ErrDeadlineExceeded) &&
          ctx.Err().SameAs(ErrDeadlineExceeded)) {
        ++passed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed.load(), 12);
}

// Readers that keep overlapping never leave a writers-first lock free, yet its writer gets in.
TEST(SharedMutex, WritersFirstLetsTheWriterInAmongOverlappingReaders) {
  SharedMutex mu(SharedMutex::kWritersFirst);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        ReaderLock lock(mu);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    WriterLock lock(mu);
    written = true;
  });
  for (int i = 0; i < 200 && !written; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(written.load());
  stop = true;
  writer.join();
  for (auto& t : readers) t.join();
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
  // A name with a byte outside the token set is kept as it is, and found only as it is.
  h.Set("x y", "1");
  h.Set("ETAG", "2");
  h.Set("a-b-c", "3");
  EXPECT_EQ(h.Get("x y"), "1");
  EXPECT_FALSE(h.Has("X y"));
  EXPECT_EQ(h.Get("etag"), "2");
  EXPECT_EQ(h.All()[h.All().size() - 2].first, "Etag");
  EXPECT_EQ(h.Get("A-B-C"), "3");
  EXPECT_FALSE(h.Has("a-b-cd"));
  EXPECT_FALSE(h.Has("a_b_c"));
  EXPECT_EQ(dirod::httpd::CanonicalHeaderKey("\xc3\xa9tag"), "\xc3\xa9tag");
}

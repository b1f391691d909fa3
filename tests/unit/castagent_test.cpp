#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/castagent/queue.h"

namespace dirod::castagent {
namespace {

CastItem item(int n) {
  return CastItem{10, 10, "http://127.0.0.1/receive/asset/" + std::to_string(n), "image/jpeg"};
}

TEST(ItemQueueTest, OffersNeverWaitAndAFullQueueRefuses) {
  ItemQueue q(2);
  EXPECT_TRUE(q.TryOffer(item(1)));
  EXPECT_TRUE(q.TryOffer(item(2)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.TryOffer(item(3)));  // full: dropped at once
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
  q.Close();
  EXPECT_FALSE(q.TryOffer(item(9)));                    // refused after Close
  EXPECT_TRUE(q.Take(common::Context::Background()));   // what was held still comes out
  EXPECT_FALSE(q.Take(common::Context::Background()));  // then nothing, without waiting
}

}  // namespace
}  // namespace dirod::castagent

/*
 * Checks that an active Capture collects log records from two threads, and that a full RecordQueue
 * drops its oldest entries.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tl_support;

TEST(Log, CaptureCollectsRecordsFromAnyThread) {
  log::warn("tl_test", "dropped: no sink");
  std::vector<log::Record> got;
  {
    log::Capture capture;
    log::warn("tl_inference::mle", "first");
    std::thread t([] { log::info("tl_worker", "second"); });
    // Joining first makes sure the second record is in before the copy is taken.
    t.join();
    got = capture.records();
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "tl_inference::mle");
  EXPECT_EQ(got[0].message, "first");
  EXPECT_EQ(got[0].level, log::Level::Warn);
  EXPECT_EQ(got[1].level, log::Level::Info);
}

TEST(Log, QueueIsBounded) {
  // Pushing 0 to 4 into three places leaves 2, 3 and 4.
  log::RecordQueue q(3);
  for (int i = 0; i < 5; ++i) q.push({log::Level::Warn, "t", std::to_string(i)});
  auto r = q.drain();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.front().message, "2");
  EXPECT_TRUE(q.drain().empty());
}

/*
 * Checks that a suspended worker's function runs only once resumed, and that one thread can take a
 * lock twice.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace corvisk {
namespace {

TEST(WorkerThreadTest, RunsOnlyAfterResume) {
  std::atomic<bool> bRan{false};
  auto pThread = CWorkerThread::CreateSuspended([&] {
    bRan = true;
    return 7u;
  });
  ASSERT_TRUE(pThread);
  // The 50 ms wait gives a wrongly started thread time to set bRan before the next check.
  EXPECT_FALSE(pThread->WaitFor(50));
  EXPECT_FALSE(bRan);
  pThread->Resume();
  pThread->Wait();
  EXPECT_TRUE(bRan);
  EXPECT_EQ(pThread->ExitCode(), 7u);
  EXPECT_TRUE(pThread->WaitFor(0));
}

TEST(WorkerThreadTest, NeverResumedThreadEndsWithoutRunning) {
  std::atomic<bool> bRan{false};
  {
    auto pThread = CWorkerThread::CreateSuspended([&] {
      bRan = true;
      return 0u;
    });
    ASSERT_TRUE(pThread);
  }
  // Read after pThread's scope closes, so its destruction is covered too.
  EXPECT_FALSE(bRan);
}

TEST(CriticalSectionTest, TheHolderMayEnterAgain) {
  CCriticalSection cs;
  CSingleLock outer(cs);
  // A non-recursive lock would hang here, so reaching SUCCEED is the result.
  CSingleLock inner(cs);
  SUCCEED();
}

}  // namespace
}  // namespace corvisk

#pragma once
// Shared pieces of the SFTP tests: a notification sink that records what a session tells, payloads,
// and running an operation on its own thread to abort it from the test's thread, with a guard against
// hangs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sftp/sftpsession.h"
#include "support/testutil.h"

namespace corvisk::test {

// Records phases and progress, with the thread each came on; a test may act on each chunk.
class CRecordingNotify : public CSftpNotify {
 public:
  struct CProgress {
    uint64_t nDone = 0;
    uint64_t nTotal = 0;
  };

  void OnPhase(ESftpPhase ePhase, const std::string& /*sDetail*/) override {
    std::lock_guard lock(m_mutex);
    m_vPhases.push_back(ePhase);
    m_vThreads.push_back(std::this_thread::get_id());
  }
  void OnProgress(uint64_t nDone, uint64_t nTotal) override {
    {
      std::lock_guard lock(m_mutex);
      m_vProgress.push_back({nDone, nTotal});
      m_vThreads.push_back(std::this_thread::get_id());
    }
    if (m_fnOnProgress) m_fnOnProgress(nDone, nTotal);
  }

  std::vector<ESftpPhase> Phases() const {
    std::lock_guard lock(m_mutex);
    return m_vPhases;
  }
  std::vector<CProgress> Progress() const {
    std::lock_guard lock(m_mutex);
    return m_vProgress;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard lock(m_mutex);
    return m_vThreads;
  }
  bool Saw(ESftpPhase ePhase) const {
    for (ESftpPhase e : Phases()) {
      if (e == ePhase) return true;
    }
    return false;
  }

  std::function<void(uint64_t, uint64_t)> m_fnOnProgress;

 private:
  mutable std::mutex m_mutex;
  std::vector<ESftpPhase> m_vPhases;
  std::vector<CProgress> m_vProgress;
  std::vector<std::thread::id> m_vThreads;
};

// Bytes of every value, the same for the same seed.
inline std::string RandomPayload(size_t nSize, uint32_t nSeed = 1) {
  std::mt19937 generator(nSeed);
  std::string s(nSize, '\0');
  for (char& c : s) c = static_cast<char>(generator() >> 24);
  return s;
}

// How long an aborted call may take to return before it counts as a hang: far below any time-out
// the tests set, so only the abort can have ended it.
constexpr auto kPromptReturn = std::chrono::seconds(20);

// Runs fnCall on a thread of its own, calls Abort once bReady() holds (or the call ended), and
// returns the call's result; a call that does not return after the abort ends the test binary.
inline CSftpResult RunAbortedWhen(CSftpSession& session, const std::function<CSftpResult()>& fnCall,
                                  const std::function<bool()>& bReady) {
  std::future<CSftpResult> result = std::async(std::launch::async, fnCall);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!bReady() && result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < giveUp) {
  }
  session.Abort();
  if (result.wait_for(kPromptReturn) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return after Abort";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return result.get();
}

// For failure messages: the code's name and the message.
inline std::string Describe(const CSftpResult& result) {
  return std::string(SftpErrorName(result.eError)) + ": " + result.sMessage;
}

// For ASSERT_TRUE(Succeeded(...)): a failure shows the error.
inline ::testing::AssertionResult Succeeded(const CSftpResult& result) {
  if (result.IsOk()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Describe(result);
}

}  // namespace corvisk::test

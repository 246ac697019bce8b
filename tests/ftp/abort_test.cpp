// Abort from another thread: before the transfer, while connecting, while a read or a write is
// blocked, at random moments, and while a notification issued under the engine's lock waits for the
// very thread that aborts. Every case must end promptly, report at most once and clean up.

#include <atomic>
#include <deque>
#include <filesystem>
#include <random>

#include "ftptest.h"
#include "platform/stringtable.h"
#include "platform/ticks.h"

namespace corvisk::test {
namespace {

using Kind = CNotification::Kind;
using namespace std::chrono_literals;

// How long a transfer may take to return after Abort before it counts as a hang: far below the
// client's own 60-second time-out, so only the abort can have ended it.
constexpr auto kPrompt = 20s;

// Runs Transfer on a thread of its own, calls Abort once bReady() holds (or the transfer ended), and
// returns Transfer's result.
bool TransferAbortedWhen(CFTPTransferer& t, const std::function<bool()>& bReady) {
  std::future<bool> result = std::async(std::launch::async, [&] { return t.Transfer(); });
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!bReady() && result.wait_for(2ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < giveUp) {
  }
  t.Abort();
  if (result.wait_for(kPrompt) != std::future_status::ready) {
    ADD_FAILURE() << "Transfer did not return after Abort";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return result.get();
}

bool HasCallback(const CRecordingTransferer& t, uint32_t dwStatus) {
  for (const CNotification& n : t.Of(Kind::kCallback)) {
    if (n.nId == dwStatus) return true;
  }
  return false;
}

void ExpectHandlesClosed(const CFTPTransferer& t) {
  EXPECT_EQ(t.m_hRemoteFile.load(), nullptr);
  EXPECT_EQ(t.m_hConnection.load(), nullptr);
  EXPECT_EQ(t.m_hSession.load(), nullptr);
}

class CAbortTest : public ::testing::Test {
 protected:
  void StartFtp(CFtpServerOptions options = {}) {
    m_pServer = StartServer(options);
    ASSERT_TRUE(m_pServer);
  }
  void Prepare(CFTPTransferer& t, bool bDownload, const std::string& sRemote, const std::string& sLocal) {
    PointAt(t, *m_pServer);
    t.m_bDownload = bDownload;
    t.m_sRemoteFile = sRemote;
    t.m_sLocalFile = sLocal;
  }
  std::string Remote(const std::string& sName) const { return m_pServer->PathOf(sName); }

  CTempDir m_local;
  std::unique_ptr<CTestFtpServer> m_pServer;
};

// An object aborted before Transfer opens everything, writes its first chunk and stops with false,
// reporting nothing; an empty source still ends with true.
TEST_F(CAbortTest, AbortBeforeTransfer) {
  StartFtp();
  WriteFileBytes(m_local / "a.bin", MakePayload(3000));
  CRecordingTransferer t;
  Prepare(t, false, "/a.bin", m_local / "a.bin");
  t.Abort();
  EXPECT_FALSE(t.Transfer());
  EXPECT_TRUE(t.Of(Kind::kError).empty());
  EXPECT_EQ(t.ProgressCount(), 0u);
  EXPECT_EQ(t.Statuses(), std::vector<std::string>{LoadString(IDS_UPLOADING)});
  ExpectHandlesClosed(t);

  WriteFileBytes(m_local / "empty.bin", "");
  CRecordingTransferer empty;
  Prepare(empty, false, "/empty.bin", m_local / "empty.bin");
  empty.Abort();
  EXPECT_TRUE(empty.Transfer());
  EXPECT_TRUE(empty.Of(Kind::kError).empty());
}

// Abort after the end, and again: nothing is reported, nothing is closed twice.
TEST_F(CAbortTest, AbortAfterTheTransferAndTwice) {
  StartFtp();
  WriteFileBytes(m_local / "a.bin", "done");
  CRecordingTransferer t;
  Prepare(t, false, "/a.bin", m_local / "a.bin");
  ASSERT_TRUE(t.Transfer());
  const size_t nBefore = t.All().size();
  t.Abort();
  t.Abort();
  EXPECT_TRUE(t.IsAborting());
  EXPECT_EQ(t.All().size(), nBefore);
  ExpectHandlesClosed(t);
  EXPECT_EQ(ReadFileBytes(Remote("a.bin")), "done");
}

// While the connection waits for a greeting that never comes, with and without the connection thread.
TEST_F(CAbortTest, AbortWhileConnecting) {
  for (uint32_t dwConnectTimeout : {0u, 50000u}) {
    SCOPED_TRACE(dwConnectTimeout);
    CSilentServer silent;
    CRecordingTransferer t;
    t.m_sServer = "127.0.0.1";
    t.m_nPort = silent.Port();
    t.m_sLocalFile = m_local / "a.bin";
    t.m_dwConnectTimeout = dwConnectTimeout;
    const bool bResult = TransferAbortedWhen(t, [&] {
      if (!HasCallback(t, inet::INTERNET_STATUS_CONNECTING_TO_SERVER)) return false;
      std::this_thread::sleep_for(300ms);  // the greeting is awaited by now
      return true;
    });
    EXPECT_FALSE(bResult);
    const auto errors = t.Of(Kind::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].nId, IDS_CONNECT_FAILED);
    EXPECT_NE(errors[0].dwCode, inet::ERROR_INTERNET_TIMEOUT);
    EXPECT_NE(errors[0].dwCode, 1460u);
    EXPECT_FALSE(std::filesystem::exists(m_local / "a.bin"));
    ExpectHandlesClosed(t);
  }
}

// A download from a server that sends slowly: the read is blocked when Abort comes.
TEST_F(CAbortTest, AbortDuringABlockedRead) {
  CFtpServerOptions options;
  options.nReadLimit = 20000;
  StartFtp(options);
  WriteFileBytes(Remote("big.bin"), MakePayload(2000000));
  for (bool bPassive : {false, true}) {
    SCOPED_TRACE(bPassive);
    CRecordingTransferer t;
    Prepare(t, true, "/big.bin", m_local / "big.bin");
    t.m_bPassive = bPassive;
    const bool bResult = TransferAbortedWhen(t, [&] {
      if (t.ProgressCount() == 0) return false;
      std::this_thread::sleep_for(200ms);
      return true;
    });
    const auto errors = t.Of(Kind::kError);
    ASSERT_LE(errors.size(), 1u);
    if (!errors.empty()) {
      EXPECT_EQ(errors[0].nId, IDS_READ_FAILED);
      EXPECT_FALSE(bResult);
    }
    // A new, partial download is removed unless the abort was seen between chunks.
    EXPECT_EQ(std::filesystem::exists(m_local / "big.bin"), bResult);
    ExpectHandlesClosed(t);
  }
}

// An upload to a server that takes data slowly: once the socket buffers are full the write blocks;
// that is when Abort comes (progress has stood still for a while).
TEST_F(CAbortTest, AbortDuringABlockedWrite) {
  CFtpServerOptions options;
  options.nWriteLimit = 50000;
  StartFtp(options);
  const std::string sPayload = MakePayload(24 * 1024 * 1024);
  WriteFileBytes(m_local / "big.bin", sPayload);
  for (bool bPassive : {false, true}) {
    SCOPED_TRACE(bPassive);
    CRecordingTransferer t;
    Prepare(t, false, "/big.bin", m_local / "big.bin");
    t.m_bPassive = bPassive;
    std::atomic<uint32_t> dwLastProgress{0};
    t.m_onProgress = [&](uint64_t) { dwLastProgress = GetTickCount(); };
    const bool bResult = TransferAbortedWhen(t, [&] {
      const uint32_t dwLast = dwLastProgress.load();
      return dwLast != 0 && GetTickCount() - dwLast > 300;
    });
    EXPECT_FALSE(bResult);
    const auto errors = t.Of(Kind::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].nId, IDS_WRITE_FAILED);
    EXPECT_LT(t.Of(Kind::kProgress).back().nDone, sPayload.size());
    ExpectHandlesClosed(t);
  }
  EXPECT_TRUE(ReadFileBytes(m_local / "big.bin") == sPayload);
}

// A rate-limit pause ends soon after Abort; the abort is then seen after the chunk.
TEST_F(CAbortTest, AbortEndsARateLimitPause) {
  StartFtp();
  WriteFileBytes(m_local / "a.bin", MakePayload(100000));
  CRecordingTransferer t;
  Prepare(t, false, "/a.bin", m_local / "a.bin");
  t.m_dBandwidthLimit = 0.001;  // a pause of hours once a millisecond has passed
  // No pause is made before the first millisecond is over; make sure it is.
  t.m_onProgress = [](uint64_t) { std::this_thread::sleep_for(2ms); };
  const uint32_t dwStart = GetTickCount();
  const bool bResult = TransferAbortedWhen(t, [&] { return GetTickCount() - dwStart > 500; });
  EXPECT_TRUE(bResult);
  EXPECT_TRUE(t.Of(Kind::kError).empty());
  EXPECT_GE(t.ProgressCount(), 1u);
  EXPECT_LE(t.ProgressCount(), 2u);
}

// Abort at random moments of whole transfers, up and down: whatever phase it meets, the transfer
// ends, reports at most once, closes its handles, and a failed download leaves no new file.
TEST_F(CAbortTest, AbortAtRandomMoments) {
  CFtpServerOptions options;
  options.nReadLimit = 400000;
  options.nWriteLimit = 400000;
  StartFtp(options);
  const std::string sPayload = MakePayload(200000);
  WriteFileBytes(Remote("down.bin"), sPayload);
  WriteFileBytes(m_local / "up.bin", sPayload);
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> delayMs(0, 80);
  for (int i = 0; i < 30; ++i) {
    const bool bDownload = i % 2 == 0;
    SCOPED_TRACE(i);
    CRecordingTransferer t;
    Prepare(t, bDownload, bDownload ? "/down.bin" : "/up.bin", m_local / (bDownload ? "down.bin" : "up.bin"));
    t.m_bPassive = i % 4 < 2;
    const auto abortAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs(random));
    const bool bResult = TransferAbortedWhen(t, [&] { return std::chrono::steady_clock::now() >= abortAt; });
    EXPECT_LE(t.Of(Kind::kError).size(), 1u);
    ExpectHandlesClosed(t);
    if (bDownload) {
      EXPECT_EQ(std::filesystem::exists(m_local / "down.bin"), bResult);
      std::filesystem::remove(m_local / "down.bin");
    } else {
      EXPECT_TRUE(ReadFileBytes(m_local / "up.bin") == sPayload);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Notifications under the lock against an Abort from the thread they wait for.

// Stands in for a window thread: a worker hands it a call and waits until it has run it, as a
// control update from a worker does; the window thread serves the calls one by one.
class CFakeWindowThread {
 public:
  void Invoke(const std::string& sWhat, const std::function<void()>& fn) {
    std::unique_lock lock(m_mutex);
    const uint64_t nTicket = ++m_nPosted;
    m_calls.push_back({sWhat, fn});
    m_cond.notify_all();
    m_cond.wait(lock, [&] { return m_nDone >= nTicket; });
  }
  // Window side: the name of the next call, or empty once bFinished holds and no call waits.
  std::string NextCall(const std::atomic<bool>& bFinished) {
    std::unique_lock lock(m_mutex);
    while (m_calls.empty()) {
      if (bFinished) return {};
      m_cond.wait_for(lock, 5ms);
    }
    return m_calls.front().first;
  }
  void RunNextCall() {
    std::unique_lock lock(m_mutex);
    auto call = std::move(m_calls.front());
    m_calls.pop_front();
    lock.unlock();
    call.second();
    lock.lock();
    ++m_nDone;
    m_cond.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<std::pair<std::string, std::function<void()>>> m_calls;
  uint64_t m_nPosted = 0;
  uint64_t m_nDone = 0;
};

// A transferer whose notifications wait for the window thread, like a dialog's control updates.
class CWindowedTransferer : public CRecordingTransferer {
 public:
  explicit CWindowedTransferer(CFakeWindowThread& window) : m_window(window) {}
  void OnStatusCallback(inet::HINTERNET h, uint32_t dwStatus, const void* pInfo, uint32_t dwLength) override {
    m_window.Invoke("callback " + std::to_string(dwStatus), [&] {
      CRecordingTransferer::OnStatusCallback(h, dwStatus, pInfo, dwLength);
    });
  }
  void HandleError(uint32_t nID, uint32_t dwError) override {
    // The message is formed here: the server's last reply belongs to the reporting thread.
    CNotification n;
    n.kind = Kind::kError;
    n.nId = nID;
    n.dwCode = dwError;
    n.sText = FormatErrorMessage(nID, dwError);
    m_window.Invoke("error " + std::to_string(nID), [&] { Add(n); });
  }
  void SetStatus(const std::string& sStatus) override {
    m_window.Invoke("status " + sStatus, [&] { CRecordingTransferer::SetStatus(sStatus); });
  }

 private:
  CFakeWindowThread& m_window;
};

struct CLockedNotification {
  const char* pszName;
  std::string sTrigger;  // the window thread aborts when this call arrives
  uint32_t dwConnectTimeout;
  int nAccessType;
  const char* pszRemote;
};

void PrintTo(const CLockedNotification& c, std::ostream* pOut) { *pOut << c.pszName; }

class CLockedNotificationTest : public CAbortTest, public ::testing::WithParamInterface<CLockedNotification> {};

TEST_P(CLockedNotificationTest, AbortFromTheWaitedForThreadDoesNotDeadlock) {
  const CLockedNotification& c = GetParam();
  StartFtp();
  WriteFileBytes(m_local / "a.bin", MakePayload(100000));
  CFakeWindowThread window;
  CWindowedTransferer t(window);
  Prepare(t, false, c.pszRemote, m_local / "a.bin");
  t.m_dwConnectTimeout = c.dwConnectTimeout;
  t.m_nAccessType = c.nAccessType;

  const bool bAborted = WithinSeconds(60, [&] {
    std::atomic<bool> bFinished{false};
    std::thread worker([&] {
      t.Transfer();
      bFinished = true;
    });
    bool bAbortedHere = false;
    for (std::string sCall = window.NextCall(bFinished); !sCall.empty(); sCall = window.NextCall(bFinished)) {
      if (!bAbortedHere && sCall == c.sTrigger) {
        t.Abort();  // the worker holds the engine's lock and waits for this thread
        bAbortedHere = true;
      }
      window.RunNextCall();
    }
    worker.join();
    return bAbortedHere;
  });
  EXPECT_TRUE(bAborted) << "the notification " << c.sTrigger << " never came";
  EXPECT_LE(t.Of(Kind::kError).size(), 1u);
  ExpectHandlesClosed(t);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CLockedNotificationTest,
    ::testing::Values(
        CLockedNotification{"CreateSessionError", "error " + std::to_string(IDS_SESSION_FAILED), 0, 3, "/a.bin"},
        CLockedNotification{"ConnectCallback", "callback 21", 0, 0, "/a.bin"},
        CLockedNotification{"ConnectCallbackOnConnectionThread", "callback 21", 30000, 0, "/a.bin"},
        CLockedNotification{"OpenRemoteFileStatus", "status " + LoadString(IDS_UPLOADING), 0, 0, "/a.bin"},
        CLockedNotification{"OpenRemoteFileError", "error " + std::to_string(IDS_OPEN_REMOTE_FAILED), 0, 0,
                            "/no/such/folder/a.bin"}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk::test

// The limits of the SFTP watchdog against a connection whose traffic the test makes up: silence
// counts the server's data and the acknowledgement of ours as life, the low-speed rule counts only
// the data that moves while a file is sent, an abort's grace ends a wait that outlasts it, and the
// deadline ends everything.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "sftp/watchdog.h"
#include "sftptest.h"
#include "support/casename.h"

namespace corvisk::test {
namespace {

using EExpiry = CSftpWatchdog::EExpiry;
using CMs = std::chrono::milliseconds;

// A connection whose counters the test moves.
class CFakeTraffic {
 public:
  std::optional<CTcpTraffic> Read() const {
    const auto now = std::chrono::steady_clock::now();
    const auto dwSince = std::chrono::duration_cast<CMs>(now - m_lastData.load()).count();
    return CTcpTraffic{m_nAcked.load(), m_nReceived.load(), static_cast<uint32_t>(dwSince)};
  }
  void Ack(uint64_t n) { m_nAcked += n; }
  void Receive(uint64_t n) {
    m_nReceived += n;
    m_lastData = std::chrono::steady_clock::now();
  }

 private:
  std::atomic<uint64_t> m_nAcked{0};
  std::atomic<uint64_t> m_nReceived{0};
  std::atomic<std::chrono::steady_clock::time_point> m_lastData{std::chrono::steady_clock::now()};
};

struct CLimitCase {
  const char* pszName;
  CSftpWatchdog::CLimits limits;
  bool bData;  // the stretch is the sending of a file, not only a wait
  // Each 20 ms of the stretch: what moves on the connection, and what else happens (t: ms since the start).
  std::function<void(CFakeTraffic&, CSftpWatchdog&, int t)> fnStep;
  int nStretchMs;
  EExpiry eExpected;
};
using corvisk::test::PrintTo;

class CSftpWatchdogTest : public ::testing::TestWithParam<CLimitCase> {};

TEST_P(CSftpWatchdogTest, EndsWhatOutlastsItsLimit) {
  const CLimitCase& c = GetParam();
  CFakeTraffic traffic;
  std::atomic<int> nExpired{0};
  CSftpWatchdog watchdog([&] { ++nExpired; }, [&] { return traffic.Read(); });
  watchdog.Start(c.limits);
  watchdog.BeginWait();
  if (c.bData) watchdog.BeginData();
  for (int t = 0; t < c.nStretchMs && watchdog.Expiry() == EExpiry::None; t += 20) {
    c.fnStep(traffic, watchdog, t);
    std::this_thread::sleep_for(CMs(20));
  }
  if (c.bData) watchdog.EndData();
  watchdog.EndWait();
  EXPECT_EQ(watchdog.Expiry(), c.eExpected);
  EXPECT_EQ(nExpired.load(), c.eExpected == EExpiry::None ? 0 : 1);
}

// Bytes every 20 ms for a rate of nPerSecond.
uint64_t Per20Ms(uint64_t nPerSecond) { return nPerSecond / 50; }

const CSftpWatchdog::CLimits kSilence300{300, 0, 0, 0};
const CSftpWatchdog::CLimits kLowSpeed{0, 0, 10000, 500};  // 10 KB/s over half a second

INSTANTIATE_TEST_SUITE_P(
    Cases, CSftpWatchdogTest,
    ::testing::Values(
        CLimitCase{"NothingMoves", kSilence300, false, [](CFakeTraffic&, CSftpWatchdog&, int) {}, 1500,
                   EExpiry::Silence},
        CLimitCase{"TheServerTalks", kSilence300, false,
                   [](CFakeTraffic& traffic, CSftpWatchdog&, int) { traffic.Receive(40); }, 1500, EExpiry::None},
        // A long write on a slow line: no answer comes, but the server keeps taking the data.
        CLimitCase{"TheServerTakesOurData", kSilence300, false,
                   [](CFakeTraffic& traffic, CSftpWatchdog&, int) { traffic.Ack(400); }, 1500, EExpiry::None},
        CLimitCase{"TheServerStopsTakingOurData", kSilence300, false,
                   [](CFakeTraffic& traffic, CSftpWatchdog&, int t) {
                     if (t < 500) traffic.Ack(400);
                   },
                   2000, EExpiry::Silence},
        CLimitCase{"DataFasterThanTheLimit", kLowSpeed, true,
                   [](CFakeTraffic& traffic, CSftpWatchdog&, int) { traffic.Ack(Per20Ms(40000)); }, 1500,
                   EExpiry::None},
        CLimitCase{"DataSlowerThanTheLimit", kLowSpeed, true,
                   [](CFakeTraffic& traffic, CSftpWatchdog&, int) { traffic.Ack(Per20Ms(2000)); }, 1500,
                   EExpiry::LowSpeed},
        // Talk from the server is no data of the file.
        CLimitCase{"OnlyTheServerTalksWhileDataIsDue", kLowSpeed, true,
                   [](CFakeTraffic& traffic, CSftpWatchdog&, int) { traffic.Receive(Per20Ms(40000)); }, 1500,
                   EExpiry::LowSpeed},
        CLimitCase{"SlowOutsideTheData", kLowSpeed, false,
                   [](CFakeTraffic& traffic, CSftpWatchdog&, int) { traffic.Ack(Per20Ms(2000)); }, 1500,
                   EExpiry::None},
        CLimitCase{"AbortGraceRunsOut", {}, false,
                   [](CFakeTraffic& traffic, CSftpWatchdog& watchdog, int t) {
                     traffic.Receive(40);
                     if (t == 100) watchdog.Abort(300);
                   },
                   1500, EExpiry::Abort},
        CLimitCase{"DeadlinePasses", {0, 400, 0, 0}, false,
                   [](CFakeTraffic& traffic, CSftpWatchdog&, int) { traffic.Receive(40); }, 1500,
                   EExpiry::Deadline}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A wait that ends within an abort's grace is not ended, and neither is a later one that does.
TEST(CSftpWatchdogAbortTest, QuickCallsFinishWithinTheGrace) {
  std::atomic<int> nExpired{0};
  CSftpWatchdog watchdog([&] { ++nExpired; }, [] { return std::optional<CTcpTraffic>(); });
  watchdog.Start({});
  watchdog.BeginWait();
  watchdog.Abort(400);
  std::this_thread::sleep_for(CMs(100));
  watchdog.EndWait();
  std::this_thread::sleep_for(CMs(600));
  watchdog.BeginWait();
  std::this_thread::sleep_for(CMs(100));
  watchdog.EndWait();
  EXPECT_EQ(watchdog.Expiry(), EExpiry::None);
  EXPECT_EQ(nExpired.load(), 0);
}

}  // namespace
}  // namespace corvisk::test

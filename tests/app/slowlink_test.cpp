// The progress dialog over a slow line, with the real program: an FTP server in a network namespace
// of the test's own, behind a link of 400 kbit/s (a veth pair with tc's token bucket on the way to
// the server), on addresses the test owns; nothing leaves the machine. The dialog's percentage,
// read from its progress line on a terminal, never runs more than 10% ahead of the bytes the server
// has written to disk, and the last line shows 100% beside the whole size. Needs root (skipped
// otherwise).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>

#include "ftpserver.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

const char* const kIp = "/usr/sbin/ip";

// ip keeps its namespaces under this folder, which it makes a mount point of its own the first time.
const char* const kNamespaceFolder = "/run/netns";

bool IsMountPoint(const std::string& sPath) {
  const std::string sInfo = test::ReadFileBytes("/proc/self/mountinfo");
  return sInfo.find(" " + sPath + " ") != std::string::npos;
}

CRunResult Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kIp};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunProgram(argv);
}

// A namespace with one end of a veth pair; the other end, here, sends at 400 kbit/s.
class CSlowLink {
 public:
  CSlowLink() {
    const int nId = static_cast<int>(::getpid() % 200) + 20;
    m_sNamespace = "corvisk-slow-" + std::to_string(::getpid());
    m_sLink = "cvs" + std::to_string(::getpid());
    m_sLocal = "10.254." + std::to_string(nId) + ".1";
    m_sRemote = "10.254." + std::to_string(nId) + ".2";
  }
  ~CSlowLink() {
    if (m_bLink) Ip({"link", "del", m_sLink});
    if (m_bNamespace) Ip({"netns", "del", m_sNamespace});
    // The mount that ip made for the first namespace goes too, so the test leaves the machine as it
    // found it (a leftover mount keeps a chroot's folder busy, for one).
    std::error_code error;
    if (m_bNamespace && !m_bFolderWasMounted && IsMountPoint(kNamespaceFolder) &&
        std::filesystem::is_empty(kNamespaceFolder, error)) {
      ::umount2(kNamespaceFolder, MNT_DETACH);
    }
  }
  CSlowLink(const CSlowLink&) = delete;
  CSlowLink& operator=(const CSlowLink&) = delete;

  // Empty when the link is up, else what failed.
  std::string Create() {
    const std::string sPeer = m_sLink + "p";
    m_bFolderWasMounted = IsMountPoint(kNamespaceFolder);
    if (const CRunResult r = Ip({"netns", "add", m_sNamespace}); r.nExitStatus != 0) return r.sStderr;
    m_bNamespace = true;
    if (const CRunResult r = Ip({"link", "add", m_sLink, "type", "veth", "peer", "name", sPeer}); r.nExitStatus != 0) {
      return r.sStderr;
    }
    m_bLink = true;
    const std::vector<std::vector<std::string>> steps = {
        {"link", "set", sPeer, "netns", m_sNamespace},
        {"addr", "add", m_sLocal + "/30", "dev", m_sLink},
        {"link", "set", m_sLink, "up"},
        {"netns", "exec", m_sNamespace, kIp, "addr", "add", m_sRemote + "/30", "dev", sPeer},
        {"netns", "exec", m_sNamespace, kIp, "link", "set", sPeer, "up"},
        {"netns", "exec", m_sNamespace, kIp, "link", "set", "lo", "up"},
    };
    for (const std::vector<std::string>& step : steps) {
      if (const CRunResult r = Ip(step); r.nExitStatus != 0) return r.sStderr;
    }
    const CRunResult tc = test::RunProgram(
        {"/usr/sbin/tc", "qdisc", "add", "dev", m_sLink, "root", "tbf", "rate", "400kbit", "burst", "4kb", "latency", "200ms"});
    return tc.nExitStatus == 0 ? std::string() : tc.sStderr;
  }

  const std::string& Namespace() const { return m_sNamespace; }
  const std::string& Remote() const { return m_sRemote; }

 private:
  std::string m_sNamespace, m_sLink, m_sLocal, m_sRemote;
  bool m_bNamespace = false;
  bool m_bLink = false;
  bool m_bFolderWasMounted = false;
};

// One look at the dialog's line and, at that moment, at the server's file.
struct CSample {
  int nPercent = 0;
  uint64_t nOnDisk = 0;
};

TEST(SlowLinkTest, ThePercentageFollowsWhatTheServerHasWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  if (::access(kIp, X_OK) != 0 || ::access("/usr/sbin/tc", X_OK) != 0) GTEST_SKIP() << "ip and tc are not installed";
  CSlowLink link;
  if (const std::string sWhy = link.Create(); !sWhy.empty()) GTEST_SKIP() << "no network namespace here: " << sWhy;

  test::CFtpServerOptions options;
  options.sHost = link.Remote();
  options.sNetns = link.Namespace();
  std::string sError;
  const auto server = test::CTestFtpServer::Start(options, &sError);
  ASSERT_TRUE(server) << sError;

  CTempDir dir;
  std::filesystem::create_directories(dir / "tmp");
  test::WriteFileBytes(dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nJpegQuality=90\n"
                                        "Server=" + link.Remote() + "\nPort=" + std::to_string(server->Port()) +
                                        "\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\nPassive=1\nFTPUI=1\n");
  ::chmod((dir / "cam.ini").c_str(), 0600);
  // script(1) gives the program a terminal, where the headless dialog keeps its progress line.
  test::CBackgroundProgram program(
      {"/usr/bin/script", "-qefc", "exec \"$CORVISK_EXE\" cam.ini", "/dev/null"},
      {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset}, {"XDG_RUNTIME_DIR", kUnset},
       {"TMPDIR", dir / "tmp"}, {"CORVISK_TEST_PATTERN", "800x600"}, {"CORVISK_TEST_PATTERN_NOISE", "40"},
       {"CORVISK_EXE", test::ProgramPath()}},
      dir.Path(), dir / "terminal");

  // Every new percentage, as soon as it shows, beside the size of the server's file at that moment.
  const std::string kCompleted = "% of /cam.jpg Completed";
  std::vector<CSample> samples;
  size_t nSeen = 0;
  int nStatus = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (nStatus < 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string sOutput = test::ReadFileBytes(dir / "terminal");
    for (size_t nAt; (nAt = sOutput.find(kCompleted, nSeen)) != std::string::npos; nSeen = nAt + kCompleted.size()) {
      size_t nDigits = nAt;
      while (nDigits > 0 && std::isdigit(static_cast<unsigned char>(sOutput[nDigits - 1]))) --nDigits;
      std::error_code ec;
      const uint64_t nOnDisk = std::filesystem::file_size(server->PathOf("cam.jpg"), ec);
      samples.push_back({std::stoi(sOutput.substr(nDigits, nAt - nDigits)), ec ? 0 : nOnDisk});
    }
    nStatus = program.Wait(0);
    ::usleep(5000);
  }
  EXPECT_EQ(nStatus, 0) << test::ReadFileBytes(dir / "terminal");

  const uint64_t nTotal = std::filesystem::file_size(server->PathOf("cam.jpg"));
  ASSERT_GT(nTotal, 100000u) << "the picture is too small to see the line's pace";
  ASSERT_GE(samples.size(), 20u) << test::ReadFileBytes(dir / "terminal");
  int nWorstLead = 0;
  for (const CSample& sample : samples) {
    const int nOnDiskPercent = static_cast<int>(sample.nOnDisk * 100 / nTotal);
    nWorstLead = std::max(nWorstLead, sample.nPercent - nOnDiskPercent);
    EXPECT_LE(sample.nPercent, nOnDiskPercent + 10) << "the dialog showed " << sample.nPercent << "% while the server had "
                                                    << sample.nOnDisk << " of " << nTotal << " bytes";
  }
  std::printf("worst lead of the dialog over the server's disk: %d%% of %llu bytes\n", nWorstLead,
              static_cast<unsigned long long>(nTotal));
  EXPECT_EQ(samples.back().nPercent, 100);
  // The last line stands by 100%: no time left, all of the size copied.
  const std::string sOutput = test::ReadFileBytes(dir / "terminal");
  const size_t nLast = sOutput.rfind("100% of /cam.jpg Completed");
  ASSERT_NE(nLast, std::string::npos);
  const std::string sLastLine = sOutput.substr(nLast, sOutput.find_first_of("\r\n", nLast) - nLast);
  EXPECT_TRUE(std::regex_search(sLastLine, std::regex(R"(, 0 sec \(([\d.]+ KB) of \1 copied\))"))) << sLastLine;
}

}  // namespace
}  // namespace corvisk

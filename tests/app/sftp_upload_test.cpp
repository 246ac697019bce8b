// The real program, headless, uploading by SFTP: to OpenSSH's sshd (by key and by agent, plain and
// atomic; a host key that is unknown, changed, pinned or wrongly pinned; a missing folder; FIFOs in
// place of the files it reads; SIGTERM in the middle of an atomic upload and the leftovers of earlier
// runs; a slow line) and to the scripted paramiko server (a password login, renames, faults, SIGTERM in
// each phase of an upload, an ssh-agent that never answers). Every run must end with its temporary
// files gone and without the password in what it printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "platform/stringtable.h"
#include "sftp/faultsftp.h"
#include "sftp/silentagent.h"
#include "sftp/sshdserver.h"
#include "sftp/throttlerelay.h"
#include "support/notifysocket.h"
#include "support/testutil.h"
#include "support/xvfb.h"

namespace corvisk {
namespace {

using test::CFaultSftpServer;
using test::CRunResult;
using test::CTestSshd;
using test::kUnset;

// Polls fnDone every 20 ms for up to nSeconds.
bool WaitUntil(const std::function<bool()>& fnDone, int nSeconds = 60) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What an independent decoder makes of a file: "JPEG 640x480", or why it could not.
std::string IdentifyPicture(const std::string& sPath) {
  const CRunResult r = test::RunProgram({"/usr/bin/identify", "-format", "%m %wx%h", sPath});
  return r.nExitStatus == 0 ? r.sStdout : "identify failed: " + r.sStderr;
}

bool IsWholeJpeg(const std::string& sBytes) {
  return sBytes.size() > 4 && sBytes.compare(0, 2, "\xFF\xD8") == 0 &&
         sBytes.compare(sBytes.size() - 2, 2, "\xFF\xD9") == 0;
}

// The one message line of a failed upload: "corvisk: " and the string-table text with its error.
::testing::AssertionResult IsUploadMessage(const std::string& sStderr, uint32_t nID) {
  const std::string sStart = "corvisk: " + FormatString1(nID, "");
  if (sStderr.rfind(sStart, 0) != 0) return ::testing::AssertionFailure() << "does not start with " << sStart;
  if (sStderr.find('\n') != sStderr.size() - 1) return ::testing::AssertionFailure() << "is not one line";
  return ::testing::AssertionSuccess();
}

class SftpRunTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* pszSub : {"tmp", "home"}) std::filesystem::create_directories(m_dir / pszSub);
  }

  // An SFTP upload to 127.0.0.1 on nPort, and sKeys.
  void WriteSettings(int nPort, const std::string& sKeys) const {
    test::WriteFileBytes(m_dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nProtocol=sftp\n"
                                            "Server=127.0.0.1\nPort=" + std::to_string(nPort) + "\n" + sKeys);
    ::chmod((m_dir / "cam.ini").c_str(), 0600);
  }

  // Headless, with a TMPDIR and a home folder (no ~/.ssh) of the test's own, and an agent only when
  // the test started one.
  std::map<std::string, std::string> Environment() const {
    std::map<std::string, std::string> env = m_extraEnv;
    env.insert({{"DISPLAY", kUnset},
            {"WAYLAND_DISPLAY", kUnset},
            {"QT_QPA_PLATFORM", kUnset},
            {"XDG_RUNTIME_DIR", kUnset},
            {"TMPDIR", m_dir / "tmp"},
            {"HOME", m_dir / "home"},
            {"CORVISK_TEST_PATTERN", "1"},
            {"SSH_AUTH_SOCK", m_sAgentSocket.empty() ? kUnset : m_sAgentSocket},
            {"NOTIFY_SOCKET", kUnset}});
    return env;
  }

  // What every run must leave: no temporary file, and no password in anything it printed.
  void ExpectCleanEnd(const std::string& sOutput) const {
    EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
    if (!m_sPassword.empty()) {
      EXPECT_EQ(sOutput.find(m_sPassword), std::string::npos) << "the password was shown";
    }
  }

  CRunResult Run(const std::vector<std::string>& args = {"cam.ini"}, int nTimeoutSeconds = 120) {
    std::vector<std::string> argv{test::ProgramPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    CRunResult r = test::RunProgram(argv, Environment(), m_dir.Path(), nTimeoutSeconds);
    ExpectCleanEnd(r.sStdout + r.sStderr);
    return r;
  }

  test::CTempDir m_dir;
  std::string m_sAgentSocket;
  std::string m_sPassword;  // the password of the settings, which must never be shown
  std::map<std::string, std::string> m_extraEnv;  // before the environment above
};

// A protocol the program does not have, or a pin that is no fingerprint, stops the start at once.
TEST_F(SftpRunTest, BadProtocolOrPinFailsTheStart) {
  for (const auto& [pszKeys, pszMessage] : {
           std::pair{"Protocol=scp\n", "corvisk: Protocol=scp is not ftp or sftp\n"},
           std::pair{"Protocol=sftp\nHostKey=ab:cd\n",
                     "corvisk: HostKey=ab:cd is not a SHA256 fingerprint as ssh-keygen -l prints it\n"},
       }) {
    test::WriteFileBytes(m_dir / "cam.ini",
                         std::string("[General]\nWidth=320\nHeight=240\nServer=127.0.0.1\nRemoteFile=/cam.jpg\n") + pszKeys);
    const CRunResult r = Run();
    EXPECT_EQ(r.nExitStatus, 2) << pszKeys;
    EXPECT_EQ(r.sStderr, pszMessage);
  }
}

// --- OpenSSH ----------------------------------------------------------------------------------------

class SshdRunTest : public SftpRunTest {
 protected:
  void SetUp() override {
    SftpRunTest::SetUp();
    std::string sError;
    m_pSshd = CTestSshd::Start({}, &sError);
    ASSERT_TRUE(m_pSshd) << sError;
    m_sKnownHosts = m_pSshd->Scratch("known_hosts");
    test::WriteFileBytes(m_sKnownHosts, m_pSshd->KnownHostsLine("ed25519"));
  }

  // As the user sshd lets in, to sshd's folder, and sKeys.
  void WriteSshdSettings(const std::string& sKeys) const {
    WriteSettings(m_pSshd->Port(), "User=" + test::CurrentUserName() + "\n" + sKeys);
  }
  // A key pair sshd does not know, and its fingerprint.
  std::string OtherKey() const {
    const std::string sFile = m_pSshd->Scratch("other_key");
    std::string sError;
    EXPECT_TRUE(test::GenerateKey(sFile, "ed25519", &sError)) << sError;
    return sFile;
  }

  std::unique_ptr<CTestSshd> m_pSshd;
  std::string m_sKnownHosts;
};

struct CLoginCase {
  const char* pszName;
  bool bAgent;  // the key in an ssh-agent, else in IdentityFile
  bool bAtomic;
};

void PrintTo(const CLoginCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class SshdUploadRunTest : public SshdRunTest, public testing::WithParamInterface<CLoginCase> {};

// Three captures of a periodic run replace the same remote file. Each arrives as a whole JPEG that
// an independent decoder reads; with AtomicUpload a reader polling the final name never meets a
// partial one, and no temporary name is left in the folder. -v names each upload with its size.
TEST_P(SshdUploadRunTest, PicturesArriveWhole) {
  const CLoginCase& c = GetParam();
  std::unique_ptr<test::CTestAgent> pAgent;
  if (c.bAgent) {
    std::string sError;
    pAgent = test::CTestAgent::Start(&sError);
    ASSERT_TRUE(pAgent) << sError;
    ASSERT_TRUE(pAgent->Add(m_pSshd->UserKey()));
    m_sAgentSocket = pAgent->Socket();
  }
  const std::string sRemote = m_pSshd->PathOf("cam.jpg");
  WriteSshdSettings((c.bAgent ? std::string() : "IdentityFile=" + m_pSshd->UserKey() + "\n") +
                    "KnownHosts=" + m_sKnownHosts + "\nRemoteFile=" + sRemote + "\nAtomicUpload=" +
                    (c.bAtomic ? "1" : "0") + "\nPeriodicInterval=300\nMaxCaptures=3\n");

  std::atomic<bool> bDone{false};
  int nPartial = 0;
  std::thread reader([&] {
    while (!bDone) {
      const std::string sBytes = std::filesystem::exists(sRemote) ? test::ReadFileBytes(sRemote) : std::string();
      if (!sBytes.empty() && !IsWholeJpeg(sBytes)) ++nPartial;
    }
  });
  const CRunResult r = Run({"-v", "cam.ini"});
  bDone = true;
  reader.join();

  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  EXPECT_EQ(IdentifyPicture(sRemote), "JPEG 640x480");
  EXPECT_EQ(test::ListDirectory(m_pSshd->Folder()), std::vector<std::string>{"cam.jpg"});
  if (c.bAtomic) {
    EXPECT_EQ(nPartial, 0) << "a reader met a partial picture under the final name";
  }
  const std::regex line("corvisk: uploaded 127\\.0\\.0\\.1:" + sRemote + R"( \((\d+) bytes\) in \d+\.\d\d s\n)");
  std::vector<std::string> vsSizes;
  for (std::sregex_iterator it(r.sStdout.begin(), r.sStdout.end(), line), end; it != end; ++it) {
    vsSizes.push_back((*it)[1]);
  }
  ASSERT_EQ(vsSizes.size(), 3u) << r.sStdout;
  EXPECT_EQ(vsSizes.back(), std::to_string(std::filesystem::file_size(sRemote)));
}

INSTANTIATE_TEST_SUITE_P(Logins, SshdUploadRunTest,
                         testing::Values(CLoginCase{"key_plain", false, false}, CLoginCase{"key_atomic", false, true},
                                         CLoginCase{"agent_plain", true, false},
                                         CLoginCase{"agent_atomic", true, true}),
                         [](const auto& info) { return std::string(info.param.pszName); });

struct CRefusedHostCase {
  const char* pszName;
  enum EHostKeys { DefaultFiles, EmptyFile, OtherKeyInFile, OtherKeyPinned } eHostKeys;
  const char* pszSays;  // what the message says of the key
};

void PrintTo(const CRefusedHostCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class SshdRefusedHostRunTest : public SshdRunTest, public testing::WithParamInterface<CRefusedHostCase> {};

// A host whose key cannot be trusted is refused before any login is offered: status 1, one message
// with the server's fingerprint (and, for an unknown host, how to pin it), the same message in the
// status file, no login attempt in sshd's log and no file on the server.
TEST_P(SshdRefusedHostRunTest, RefusedBeforeAnyLogin) {
  const CRefusedHostCase& c = GetParam();
  std::string sHostKeys;
  switch (c.eHostKeys) {
    case CRefusedHostCase::DefaultFiles:
      break;  // ~/.ssh/known_hosts is not there, /etc/ssh/ssh_known_hosts does not list the test's port
    case CRefusedHostCase::EmptyFile:
      test::WriteFileBytes(m_sKnownHosts, "");
      sHostKeys = "KnownHosts=" + m_sKnownHosts + "\n";
      break;
    case CRefusedHostCase::OtherKeyInFile:
      test::WriteFileBytes(m_sKnownHosts, "[127.0.0.1]:" + std::to_string(m_pSshd->Port()) + " " +
                                              test::PublicKeyText(OtherKey() + ".pub") + "\n");
      sHostKeys = "KnownHosts=" + m_sKnownHosts + "\n";
      break;
    case CRefusedHostCase::OtherKeyPinned:
      sHostKeys = "HostKey=" + test::FingerprintOf(OtherKey() + ".pub") + "\n";
      break;
  }
  WriteSshdSettings("IdentityFile=" + m_pSshd->UserKey() + "\n" + sHostKeys + "RemoteFile=" +
                    m_pSshd->PathOf("cam.jpg") + "\nStatusFile=status.json\n");
  const CRunResult r = Run();

  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_TRUE(IsUploadMessage(r.sStderr, IDS_CONNECT_FAILED)) << r.sStderr;
  const std::string sFingerprint = m_pSshd->Fingerprint("ed25519");
  EXPECT_NE(r.sStderr.find(c.pszSays), std::string::npos) << r.sStderr;
  EXPECT_NE(r.sStderr.find(sFingerprint), std::string::npos) << r.sStderr;
  if (c.eHostKeys != CRefusedHostCase::OtherKeyInFile && c.eHostKeys != CRefusedHostCase::OtherKeyPinned) {
    EXPECT_NE(r.sStderr.find("pin it with HostKey=" + sFingerprint), std::string::npos) << r.sStderr;
  }
  EXPECT_FALSE(m_pSshd->SawLoginAttempt()) << m_pSshd->Log();
  EXPECT_EQ(test::ListDirectory(m_pSshd->Folder()), std::vector<std::string>{});
  const CRunResult json = test::RunProgram(
      {"/usr/bin/python3", "-c", "import json,sys; print(json.load(open(sys.argv[1]))['last_failure_message'])",
       m_dir / "status.json"});
  EXPECT_EQ("corvisk: " + json.sStdout, r.sStderr) << "the status file tells the same failure";
}

INSTANTIATE_TEST_SUITE_P(
    HostKeys, SshdRefusedHostRunTest,
    testing::Values(CRefusedHostCase{"unknown_in_the_default_files", CRefusedHostCase::DefaultFiles, "is not known"},
                    CRefusedHostCase{"unknown_in_the_named_file", CRefusedHostCase::EmptyFile, "is not known"},
                    CRefusedHostCase{"changed", CRefusedHostCase::OtherKeyInFile, "HAS CHANGED"},
                    CRefusedHostCase{"wrong_pin", CRefusedHostCase::OtherKeyPinned, "IS NOT THE PINNED ONE"}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A pin, bare or as the whole line ssh-keygen -l prints, accepts the server without any known-hosts
// file; systemd hears of the upload as of an FTP one.
TEST_F(SshdRunTest, PinnedHostKeyIsAccepted) {
  const std::string sKeyFile = m_pSshd->HostKeyFile("ed25519") + ".pub";
  for (const std::string& sPin : {test::FingerprintOf(sKeyFile), test::KeygenLine(sKeyFile)}) {
    SCOPED_TRACE(sPin);
    std::filesystem::remove(m_pSshd->PathOf("cam.jpg"));
    std::filesystem::remove(m_dir / "notify");
    test::CNotifySocket notify(m_dir / "notify");
    m_extraEnv["NOTIFY_SOCKET"] = notify.Path();
    WriteSshdSettings("IdentityFile=" + m_pSshd->UserKey() + "\nHostKey=" + sPin + "\nRemoteFile=" +
                      m_pSshd->PathOf("cam.jpg") + "\n");
    const CRunResult r = Run();
    EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
    EXPECT_EQ(r.sStderr, "");
    EXPECT_EQ(IdentifyPicture(m_pSshd->PathOf("cam.jpg")), "JPEG 640x480");
    const auto notes = notify.ReceiveThrough("STOPPING=1", test::Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(notes);
    const std::regex status(R"(STATUS=last picture \d\d:\d\d:\d\d uploaded to 127\.0\.0\.1:)" +
                            m_pSshd->PathOf("cam.jpg") + "; 0 failed of 1");
    EXPECT_TRUE(std::any_of(notes->begin(), notes->end(),
                            [&](const test::CNotification& n) { return std::regex_match(n.sText, status); }));
  }
}

// As ssh has it: without User the login is the user the program runs as, and "~/" in IdentityFile
// and KnownHosts is the home folder.
TEST_F(SshdRunTest, NoUserIsTheRunningUserAndTildeIsHome) {
  std::filesystem::create_directories(m_dir / "home/.ssh");
  std::filesystem::copy_file(m_pSshd->UserKey(), m_dir / "home/.ssh/cam_key");
  std::filesystem::copy_file(m_sKnownHosts, m_dir / "home/.ssh/cam_hosts");
  WriteSettings(m_pSshd->Port(), "IdentityFile=~/.ssh/cam_key\nKnownHosts=~/.ssh/cam_hosts\nRemoteFile=" +
                                     m_pSshd->PathOf("cam.jpg") + "\n");
  const CRunResult r = Run();
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  EXPECT_EQ(IdentifyPicture(m_pSshd->PathOf("cam.jpg")), "JPEG 640x480");
}

// A folder that is not there: the server's own words in the message, plain or atomic, and nothing
// stored anywhere.
TEST_F(SshdRunTest, MissingRemoteFolderIsReportedWithTheServersMessage) {
  for (const bool bAtomic : {false, true}) {
    SCOPED_TRACE(bAtomic);
    WriteSshdSettings("IdentityFile=" + m_pSshd->UserKey() + "\nKnownHosts=" + m_sKnownHosts + "\nRemoteFile=" +
                      m_pSshd->PathOf("missing/cam.jpg") + "\nAtomicUpload=" + (bAtomic ? "1" : "0") + "\n");
    const CRunResult r = Run();
    EXPECT_EQ(r.nExitStatus, 1);
    EXPECT_TRUE(IsUploadMessage(r.sStderr, IDS_OPEN_REMOTE_FAILED)) << r.sStderr;
    EXPECT_NE(r.sStderr.find("No such file"), std::string::npos) << r.sStderr;
    EXPECT_NE(r.sStderr.find(m_pSshd->PathOf("missing/")), std::string::npos) << r.sStderr;
    EXPECT_EQ(test::ListDirectory(m_pSshd->Folder()), std::vector<std::string>{});
  }
}

// A FIFO that no one writes to, named as the known-hosts or the identity file, would hold the run at
// its open for ever, deaf to SIGTERM: the upload fails at once with the reason, before any login.
TEST_F(SshdRunTest, AFifoInPlaceOfAFileItReadsEndsTheUpload) {
  const std::string sFifo = m_dir / "fifo";
  ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
  for (const bool bKnownHosts : {true, false}) {
    SCOPED_TRACE(bKnownHosts);
    WriteSshdSettings("IdentityFile=" + (bKnownHosts ? m_pSshd->UserKey() : sFifo) + "\nKnownHosts=" +
                      (bKnownHosts ? sFifo : m_sKnownHosts) + "\nRemoteFile=" + m_pSshd->PathOf("cam.jpg") + "\n");
    const CRunResult r = Run({"cam.ini"}, 30);
    EXPECT_EQ(r.nExitStatus, 1);
    EXPECT_TRUE(IsUploadMessage(r.sStderr, IDS_CONNECT_FAILED)) << r.sStderr;
    EXPECT_NE(r.sStderr.find(sFifo + " cannot be read: it is not a regular file."), std::string::npos) << r.sStderr;
  }
  m_pSshd->Stop();
  EXPECT_FALSE(m_pSshd->SawLoginAttempt());
  EXPECT_EQ(test::ListDirectory(m_pSshd->Folder()), std::vector<std::string>{});
}

// An atomic upload to sshd over a slow line, in the middle of its data when SIGTERM comes: the
// write under way is let finish and the temporary file removed on the same connection, so the
// server's folder holds nothing afterwards; and a run killed without a chance to do so leaves a
// file that the next run of the same upload removes, once it is old enough, and nothing else.
TEST_F(SshdRunTest, SigtermInTheMiddleOfAnAtomicUploadLeavesNothing) {
  test::CThrottleRelay relay(m_pSshd->Port(), 300 * 1024, 32 * 1024);
  ASSERT_NE(relay.Port(), 0);
  WriteSettings(relay.Port(), "User=" + test::CurrentUserName() + "\nIdentityFile=" + m_pSshd->UserKey() +
                                  "\nHostKey=" + m_pSshd->Fingerprint("ed25519") + "\nRemoteFile=" +
                                  m_pSshd->PathOf("cam.jpg") + "\nAtomicUpload=1\nJpegQuality=100\n");
  m_extraEnv["CORVISK_TEST_PATTERN"] = "1280x720";
  m_extraEnv["CORVISK_TEST_PATTERN_NOISE"] = "40";
  const std::string sOutput = m_dir / "output.txt";
  test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"}, Environment(), m_dir.Path(), sOutput);
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& sName : test::ListDirectory(m_pSshd->Folder())) {
      if (sName.rfind(".corvisk-cam.jpg.", 0) == 0 && std::filesystem::file_size(m_pSshd->PathOf(sName)) > 0) {
        return true;
      }
    }
    return false;
  })) << "the upload never got under way";
  ::kill(program.Pid(), SIGTERM);
  EXPECT_EQ(program.Wait(30), 1);
  const std::string sPrinted = test::ReadFileBytes(sOutput);
  EXPECT_EQ(sPrinted, "");
  ExpectCleanEnd(sPrinted);
  EXPECT_EQ(test::ListDirectory(m_pSshd->Folder()), std::vector<std::string>{});

  // What a killed run leaves, and what only looks like it.
  const std::string sLeftover = ".corvisk-cam.jpg.4242-0badcafe-7";
  for (const std::string& sName : {sLeftover, sLeftover + ".part", std::string(".corvisk-cam.png.4242-0badcafe-7")}) {
    test::WriteFileBytes(m_pSshd->PathOf(sName), "part of a picture");
    const std::filesystem::file_time_type old = std::filesystem::last_write_time(m_pSshd->PathOf(sName));
    std::filesystem::last_write_time(m_pSshd->PathOf(sName), old - std::chrono::minutes(20));
  }
  m_extraEnv.clear();
  WriteSshdSettings("IdentityFile=" + m_pSshd->UserKey() + "\nKnownHosts=" + m_sKnownHosts + "\nRemoteFile=" +
                    m_pSshd->PathOf("cam.jpg") + "\nAtomicUpload=1\n");
  const CRunResult r = Run();
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(test::ListDirectory(m_pSshd->Folder()),
            (std::vector<std::string>{".corvisk-cam.jpg.4242-0badcafe-7.part", ".corvisk-cam.png.4242-0badcafe-7",
                                      "cam.jpg"}));
  EXPECT_EQ(IdentifyPicture(m_pSshd->PathOf("cam.jpg")), "JPEG 640x480");
}

// A line that moves data at some hundreds of bytes a second is a stall: with UploadLowSpeedTime=3 the
// upload is given up after about that long, as a time-out, and the old picture stays.
TEST_F(SshdRunTest, ALineSlowerThanTheLowSpeedLimitIsGivenUp) {
  test::CThrottleRelay relay(m_pSshd->Port(), 700, 8 * 1024);  // the login's bytes go at once
  ASSERT_NE(relay.Port(), 0);
  test::WriteFileBytes(m_pSshd->PathOf("cam.jpg"), "old picture");
  WriteSettings(relay.Port(), "User=" + test::CurrentUserName() + "\nIdentityFile=" + m_pSshd->UserKey() +
                                  "\nHostKey=" + m_pSshd->Fingerprint("ed25519") + "\nRemoteFile=" +
                                  m_pSshd->PathOf("cam.jpg") + "\nAtomicUpload=1\nUploadLowSpeedTime=3\n");
  m_extraEnv["CORVISK_TEST_PATTERN_NOISE"] = "40";  // a picture far larger than what goes at once
  const CRunResult r = Run({"cam.ini"}, 60);
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_TRUE(IsUploadMessage(r.sStderr, IDS_WRITE_FAILED)) << r.sStderr;
  EXPECT_NE(r.sStderr.find("moved at less than 1024 bytes a second for 3 seconds"), std::string::npos) << r.sStderr;
  EXPECT_EQ(test::ReadFileBytes(m_pSshd->PathOf("cam.jpg")), "old picture");
}

// The warning of a settings file that others can read names the protocol whose password it holds.
TEST_F(SshdRunTest, ReadablePasswordWarningNamesSftp) {
  WriteSshdSettings("IdentityFile=" + m_pSshd->UserKey() + "\nKnownHosts=" + m_sKnownHosts + "\nRemoteFile=" +
                    m_pSshd->PathOf("cam.jpg") + "\nPassword=unused-secret\n");
  m_sPassword = "unused-secret";
  ::chmod((m_dir / "cam.ini").c_str(), 0644);
  const CRunResult r = Run();
  EXPECT_EQ(r.nExitStatus, 0);
  EXPECT_EQ(r.sStderr, "corvisk: warning: cam.ini holds an SFTP password and can be read by other users; run "
                       "chmod 600 on it\n");
}

// --- the scripted server ----------------------------------------------------------------------------

class FaultServerRunTest : public SftpRunTest {
 protected:
  void StartServer(const std::string& sScript) {
    std::string sError;
    m_pServer = CFaultSftpServer::Start(sScript, &sError);
    ASSERT_TRUE(m_pServer) << sError;
  }
  // A password login to the server, its key pinned, to /cam.jpg, and sKeys.
  void WriteServerSettings(const std::string& sKeys, const std::string& sPassword = CFaultSftpServer::kPassword) {
    m_sPassword = sPassword;
    WriteSettings(m_pServer->Port(), std::string("User=") + CFaultSftpServer::kUser + "\nPassword=" + sPassword +
                                         "\nHostKey=" + m_pServer->Fingerprint() + "\nRemoteFile=/cam.jpg\n" + sKeys);
  }

  std::unique_ptr<CFaultSftpServer> m_pServer;
};

// Two atomic uploads by password replace /cam.jpg: by posix-rename where the server offers it, else
// by a rename that the second time has to remove the old picture first.
TEST_F(FaultServerRunTest, PasswordLoginAndAtomicReplace) {
  for (const bool bPosixRename : {true, false}) {
    SCOPED_TRACE(bPosixRename);
    StartServer(bPosixRename ? R"({"posix_rename": true})" : "{}");
    WriteServerSettings("AtomicUpload=1\nPeriodicInterval=200\nMaxCaptures=2\n");
    const CRunResult r = Run();
    EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
    EXPECT_EQ(r.sStderr, "");
    EXPECT_EQ(m_pServer->Files(), std::vector<std::string>{"cam.jpg"});
    EXPECT_EQ(IdentifyPicture(m_pServer->PathOf("cam.jpg")), "JPEG 640x480");
    EXPECT_EQ(m_pServer->Lines("AUTH corvisk ok").size(), 2u);
    if (bPosixRename) {
      EXPECT_EQ(m_pServer->Lines("POSIX_RENAME /.corvisk-cam.jpg.").size(), 2u);
      EXPECT_TRUE(m_pServer->Lines("REMOVE").empty());
    } else {
      EXPECT_EQ(m_pServer->Lines("RENAME /.corvisk-cam.jpg.").size(), 3u);
      EXPECT_EQ(m_pServer->Lines("REMOVE /cam.jpg").size(), 1u);
    }
  }
}

// The progress dialog of the real program on an X server during a slow upload: its title gives the
// percentage while the data goes up, a screenshot is kept for a look (sftp-progress-dialog.png in
// the build folder), and the upload completes behind it.
TEST_F(FaultServerRunTest, ProgressDialogDuringASlowUpload) {
  test::CXvfbServer xvfb;
  std::string sError;
  ASSERT_TRUE(xvfb.Start(&sError)) << sError;
  StartServer(R"({"posix_rename": true, "write_delay": 0.15})");
  WriteServerSettings("FTPUI=1\nAtomicUpload=1\nJpegQuality=100\n");
  std::map<std::string, std::string> env = Environment();
  xvfb.PutInto(env);
  env["CORVISK_TEST_PATTERN"] = "1280x720";
  env["CORVISK_TEST_PATTERN_NOISE"] = "40";  // a picture of some 30 writes
  const std::string sOutput = m_dir / "output.txt";
  test::CBackgroundProgram program({test::ProgramPath(), "-v", "cam.ini"}, env, m_dir.Path(), sOutput);

  const std::regex title(R"("(\d+)% of /cam\.jpg Completed")");
  int nPercent = -1;
  ASSERT_TRUE(WaitUntil([&] {
    const CRunResult windows = test::RunProgram({"/usr/bin/xwininfo", "-display", xvfb.Display(), "-root", "-tree"});
    std::smatch m;
    if (!std::regex_search(windows.sStdout, m, title)) return false;
    nPercent = std::stoi(m[1]);
    return nPercent >= 25 && nPercent < 100;  // the rate and the time left show by then
  })) << "no dialog showed the upload under way (last " << nPercent << "%)";
  const std::string sShot = test::BinaryDir() + "/sftp-progress-dialog.png";
  const CRunResult shot = test::RunProgram({"/usr/bin/import", "-display", xvfb.Display(), "-window", "root", sShot});
  EXPECT_EQ(shot.nExitStatus, 0) << shot.sStderr;

  EXPECT_EQ(program.Wait(120), 0) << test::ReadFileBytes(sOutput);
  const std::string sPrinted = test::ReadFileBytes(sOutput);
  ExpectCleanEnd(sPrinted);
  EXPECT_EQ(sPrinted.rfind("corvisk: uploaded 127.0.0.1:/cam.jpg (", 0), 0u) << sPrinted;
  EXPECT_EQ(IdentifyPicture(m_pServer->PathOf("cam.jpg")), "JPEG 1280x720");
}

struct CFaultCase {
  const char* pszName;
  const char* pszScript;
  std::string sKeys;
  uint32_t nMessageId;  // the message the failure is told with
  const char* pszSays;  // and what it says
  bool bWrongPassword = false;
};

void PrintTo(const CFaultCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class FaultRunTest : public FaultServerRunTest, public testing::WithParamInterface<std::tuple<CFaultCase, bool>> {};

// Each fault ends the upload with status 1 and one message of the kind the FTP upload gives, with
// the dialog (a message box, headless on standard error) as without it; the final picture never
// appears (the faults in the middle of a file strike atomic uploads), and the password is never
// shown, even when the server quotes it back.
TEST_P(FaultRunTest, EndsWithOneMessage) {
  const auto& [c, bDialog] = GetParam();
  StartServer(c.pszScript);
  WriteServerSettings(c.sKeys + "FTPUI=" + (bDialog ? "1" : "0") + "\n",
                      c.bWrongPassword ? "not-the-password" : CFaultSftpServer::kPassword);
  const CRunResult r = Run();
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_TRUE(IsUploadMessage(r.sStderr, c.nMessageId)) << r.sStderr;
  EXPECT_NE(r.sStderr.find(c.pszSays), std::string::npos) << r.sStderr;
  EXPECT_FALSE(std::filesystem::exists(m_pServer->PathOf("cam.jpg")));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultRunTest,
    testing::Combine(
        testing::Values(
            CFaultCase{"wrong_password", "{}", "", IDS_CONNECT_FAILED, "refused the login of user corvisk", true},
            CFaultCase{"silent_before_the_banner", R"({"banner": "hang"})", "UploadTimeout=2\n", IDS_CONNECT_FAILED,
                       "did not finish within the 2 seconds allowed (it was making the SSH handshake)"},
            CFaultCase{"reset_mid_file", R"({"write": {"after": 1000, "fault": "reset"}})", "AtomicUpload=1\n",
                       IDS_WRITE_FAILED, "was lost while writing /.corvisk-cam.jpg."},
            CFaultCase{"silent_mid_file", R"({"write": {"after": 1000, "fault": "hang"}})",
                       "AtomicUpload=1\nUploadTimeout=2\n", IDS_WRITE_FAILED,
                       "did not finish within the 2 seconds allowed (it was writing /.corvisk-cam.jpg."},
            CFaultCase{"rename_refused", R"({"posix_rename": true, "rename": {"fault": "refuse", "message": "no quota"}})",
                       "AtomicUpload=1\n", IDS_WRITE_FAILED, "no quota"},
            CFaultCase{"open_refused_quoting_the_password", R"({"echo_password": true, "open": {"message": "denied"}})",
                       "", IDS_OPEN_REMOTE_FAILED, "denied (you sent the password ********)"},
            CFaultCase{"writes_not_stored", R"({"drop_writes": true})", "AtomicUpload=1\n", IDS_WRITE_FAILED,
                       "holds 0 bytes in /.corvisk-cam.jpg."}),
        testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).pszName) + (std::get<1>(info.param) ? "_dialog" : "_plain");
    });

struct CPhaseCase {
  const char* pszName;
  const char* pszScript;  // the server stops answering in that phase
  const char* pszMarker;  // the transcript line that says it has
  std::string sKeys;
};

void PrintTo(const CPhaseCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class TerminationRunTest : public FaultServerRunTest,
                           public testing::WithParamInterface<std::tuple<CPhaseCase, bool>> {};

// SIGTERM while the server holds the upload up in one of its phases: the run ends at once, as after
// any abandoned upload (status 1, nothing to report), with no temporary file left and no picture
// under the final name (the upload that is held up in the middle of its data is an atomic one).
TEST_P(TerminationRunTest, EndsTheRunCleanly) {
  const auto& [c, bDialog] = GetParam();
  StartServer(c.pszScript);
  WriteServerSettings(c.sKeys + "FTPUI=" + (bDialog ? "1" : "0") + "\n");
  const std::string sOutput = m_dir / "output.txt";
  test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"}, Environment(), m_dir.Path(), sOutput);
  ASSERT_TRUE(WaitUntil([&] { return m_pServer->Saw(c.pszMarker); })) << "the server never got that far";
  ::kill(program.Pid(), SIGTERM);
  EXPECT_EQ(program.Wait(30), 1);
  const std::string sPrinted = test::ReadFileBytes(sOutput);
  EXPECT_EQ(sPrinted, "") << "an abandoned upload is not an error to report";
  ExpectCleanEnd(sPrinted);
  EXPECT_FALSE(std::filesystem::exists(m_pServer->PathOf("cam.jpg")));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, TerminationRunTest,
    testing::Combine(testing::Values(CPhaseCase{"connecting", R"({"banner": "hang"})", "FAULT banner hang", ""},
                                     CPhaseCase{"authenticating", R"({"auth": "hang"})", "FAULT auth hang", ""},
                                     CPhaseCase{"transferring", R"({"write": {"after": 1000, "fault": "hang"}})",
                                                "FAULT write hang", "AtomicUpload=1\n"},
                                     CPhaseCase{"renaming", R"({"posix_rename": true, "rename": {"fault": "hang"}})",
                                                "FAULT rename hang", "AtomicUpload=1\n"}),
                     testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).pszName) + (std::get<1>(info.param) ? "_dialog" : "_plain");
    });

// A password that is a word of the program's own messages is masked only where the server's words
// hold it: the message of a refused login reads as it is.
TEST_F(FaultServerRunTest, AShortPasswordLeavesTheMessageWhole) {
  StartServer("{}");
  WriteServerSettings("", "the");
  m_sPassword.clear();  // "the" is in every message: that the password is not shown is what follows
  const CRunResult r = Run();
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_EQ(r.sStderr, "corvisk: " + FormatString1(IDS_CONNECT_FAILED, "The server 127.0.0.1 port " +
                                                                            std::to_string(m_pServer->Port()) +
                                                                            " refused the login of user corvisk "
                                                                            "(tried the password).") +
                           "\n");
}

struct CAgentCase {
  const char* pszName;
  std::string sKeys;
  const char* pszSays;  // what the message says, before the agent's socket
};

void PrintTo(const CAgentCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class SilentAgentRunTest : public FaultServerRunTest, public testing::WithParamInterface<CAgentCase> {
 protected:
  void SetUp() override {
    FaultServerRunTest::SetUp();
    std::string sError;
    m_pAgent = test::CSilentAgent::Start(&sError);
    ASSERT_TRUE(m_pAgent) << sError;
    m_sAgentSocket = m_pAgent->Socket();
    StartServer("{}");
  }

  std::unique_ptr<test::CSilentAgent> m_pAgent;
};

// An ssh-agent that takes the connection and never answers: the upload's limits end the wait, with
// a message that names the agent.
TEST_P(SilentAgentRunTest, TheLimitsEndTheWait) {
  const CAgentCase& c = GetParam();
  WriteServerSettings(c.sKeys);
  const CRunResult r = Run({"cam.ini"}, 60);
  EXPECT_TRUE(m_pAgent->WasReached());
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_TRUE(IsUploadMessage(r.sStderr, IDS_CONNECT_FAILED)) << r.sStderr;
  EXPECT_NE(r.sStderr.find(c.pszSays + m_pAgent->Socket()), std::string::npos) << r.sStderr;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SilentAgentRunTest,
    testing::Values(CAgentCase{"upload_timeout", "UploadTimeout=2\n",
                               "did not finish within the 2 seconds allowed (it was waiting for the ssh-agent at "},
                    CAgentCase{"low_speed_time", "UploadLowSpeedTime=2\n", "The ssh-agent at "}),
    [](const auto& info) { return std::string(info.param.pszName); });

// SIGTERM while the agent holds the login: the run ends at once, as after any abandoned upload.
TEST_F(FaultServerRunTest, SigtermWhileASilentAgentHoldsTheLogin) {
  std::string sError;
  auto pAgent = test::CSilentAgent::Start(&sError);
  ASSERT_TRUE(pAgent) << sError;
  m_sAgentSocket = pAgent->Socket();
  StartServer("{}");
  WriteServerSettings("");
  const std::string sOutput = m_dir / "output.txt";
  test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"}, Environment(), m_dir.Path(), sOutput);
  ASSERT_TRUE(WaitUntil([&] { return pAgent->WasReached(); })) << "the agent was never asked";
  ::kill(program.Pid(), SIGTERM);
  EXPECT_EQ(program.Wait(30), 1);
  const std::string sPrinted = test::ReadFileBytes(sOutput);
  EXPECT_EQ(sPrinted, "");
  ExpectCleanEnd(sPrinted);
  EXPECT_FALSE(std::filesystem::exists(m_pServer->PathOf("cam.jpg")));
}

}  // namespace
}  // namespace corvisk

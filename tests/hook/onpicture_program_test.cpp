// "OnPicture" with the real program, headless: the command after a picture saved, uploaded to a
// real FTP server on 127.0.0.1, or failed; what it receives, its output, its end, its time-out,
// SIGTERM while it runs, and the window's events going on meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "casename.h"
#include "deadprocess.h"
#include "ftpserver.h"
#include "notifysocket.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::DiesSoon;
using test::ProcessIsDead;
using test::kUnset;
using test::PrintTo;

// What one run of the recording command found: its arguments after the fixed ones, its three
// variables, a copy of the picture's file when there was one, and its open descriptors.
struct CRecord {
  std::vector<std::string> vArgs;
  std::string sPicture, sRemote, sResult;
  std::string sEnvironment;  // all of it, NUL-separated
  bool bPictureExisted = false;
  std::string sPictureBytes;
  std::map<std::string, std::string> fds;
};

// Writes rec/N/ for its N-th run: args (NUL-separated), the variables and the whole environment, a
// copy of the picture, the descriptors with what they are (without the one the listing opens).
constexpr const char* kRecorder = R"(import os, shutil, sys
rec = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), 'rec')
os.makedirs(rec, exist_ok=True)
out = os.path.join(rec, str(len(os.listdir(rec))))
os.mkdir(out)
def write(name, data):
    open(os.path.join(out, name), 'wb').write(data)
write('args', b'\0'.join(os.fsencode(a) for a in sys.argv[1:]))
for name in ('PICTURE', 'REMOTE', 'RESULT'):
    write(name, os.fsencode(os.environ.get('CORVISK_' + name, '(unset)')))
write('environ', open('/proc/self/environ', 'rb').read())
picture = sys.argv[-1]
if picture and os.path.isfile(picture):
    shutil.copyfile(picture, os.path.join(out, 'picture'))
fds = []
for fd in os.listdir('/proc/self/fd'):
    try:
        fds.append(fd + ' ' + os.readlink('/proc/self/fd/' + fd))
    except OSError:
        pass
write('fds', '\n'.join(f for f in fds if '/proc/' not in f).encode())
print('recorded', out[len(rec) + 1:])
)";

std::vector<std::string> SplitAtNul(const std::string& s) {
  std::vector<std::string> v;
  for (size_t nStart = 0;;) {
    const size_t nEnd = s.find('\0', nStart);
    v.push_back(s.substr(nStart, nEnd - nStart));
    if (nEnd == std::string::npos) return v;
    nStart = nEnd + 1;
  }
}

bool DecodesAsJpeg(const std::string& sPath) {
  const CRunResult r = test::RunProgram({"/usr/bin/identify", "-format", "%m %w %h", sPath});
  return r.nExitStatus == 0 && r.sStdout == "JPEG 640 480";
}

class OnPictureTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_dir / "tmp");
    std::filesystem::create_directories(m_dir / "out");
    test::WriteFileBytes(m_dir / "record.py", kRecorder);
  }
  // The recorder with two fixed arguments that the splitting must keep whole.
  std::string Recorder() const { return "OnPicture=/usr/bin/python3 " + (m_dir / "record.py") + " --tag 'my garden'\n"; }
  void WriteSettings(const std::string& sKeys) const {
    test::WriteFileBytes(m_dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\n" + sKeys);
    ::chmod((m_dir / "cam.ini").c_str(), 0600);
  }
  std::map<std::string, std::string> Env() const {
    return {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
            {"TMPDIR", m_dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"}};
  }
  CRunResult Run(const std::string& sKeys, const std::vector<std::string>& vSwitches = {}) {
    WriteSettings(sKeys);
    std::vector<std::string> argv{test::ProgramPath()};
    argv.insert(argv.end(), vSwitches.begin(), vSwitches.end());
    argv.push_back("cam.ini");
    CRunResult r = test::RunProgram(argv, Env(), m_dir.Path(), 120);
    EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
    EXPECT_EQ(r.sStderr.find("s3cret"), std::string::npos) << "the password was shown";
    return r;
  }
  std::vector<CRecord> Records() const {
    std::vector<CRecord> records;
    for (int n = 0; std::filesystem::exists(m_dir / ("rec/" + std::to_string(n))); ++n) {
      const std::string sDir = m_dir / ("rec/" + std::to_string(n));
      CRecord rec;
      std::vector<std::string> vArgs = SplitAtNul(test::ReadFileBytes(sDir + "/args"));
      // The fixed words of the setting come first, whole.
      EXPECT_GE(vArgs.size(), 3u);
      EXPECT_EQ(std::vector<std::string>(vArgs.begin(), vArgs.begin() + std::min<size_t>(2, vArgs.size())),
                (std::vector<std::string>{"--tag", "my garden"}));
      rec.vArgs.assign(vArgs.begin() + std::min<size_t>(2, vArgs.size()), vArgs.end());
      rec.sPicture = test::ReadFileBytes(sDir + "/PICTURE");
      rec.sRemote = test::ReadFileBytes(sDir + "/REMOTE");
      rec.sResult = test::ReadFileBytes(sDir + "/RESULT");
      rec.sEnvironment = test::ReadFileBytes(sDir + "/environ");
      rec.bPictureExisted = std::filesystem::exists(sDir + "/picture");
      rec.sPictureBytes = test::ReadFileBytes(sDir + "/picture");
      std::istringstream fds(test::ReadFileBytes(sDir + "/fds"));
      for (std::string sLine; std::getline(fds, sLine);) {
        rec.fds[sLine.substr(0, sLine.find(' '))] = sLine.substr(sLine.find(' ') + 1);
      }
      records.push_back(rec);
    }
    return records;
  }
  // Standard input /dev/null, output and error one pipe, nothing else of the program's.
  static void ExpectOnlyTheStandardDescriptors(const CRecord& rec) {
    ASSERT_EQ(rec.fds.size(), 3u) << testing::PrintToString(rec.fds);
    EXPECT_EQ(rec.fds.at("0"), "/dev/null");
    EXPECT_TRUE(rec.fds.at("1").starts_with("pipe:"));
    EXPECT_EQ(rec.fds.at("2"), rec.fds.at("1"));
  }

  CTempDir m_dir;
};

TEST_F(OnPictureTest, ASavedPictureIsHandedOverAsSaved) {
  const CRunResult r = Run(Recorder() + "File=out/cam.jpg\nIncrementFilename=1\nPeriodicInterval=50\nMaxCaptures=2\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "corvisk: OnPicture: recorded 0\ncorvisk: OnPicture: recorded 1\n");
  const std::vector<CRecord> records = Records();
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string sSaved = "out/cam" + std::to_string(i) + ".jpg";
    EXPECT_EQ(records[i].vArgs, std::vector<std::string>{sSaved});
    EXPECT_EQ(records[i].sPicture, sSaved);
    EXPECT_EQ(records[i].sRemote, "");
    EXPECT_EQ(records[i].sResult, "saved");
    EXPECT_EQ(records[i].sPictureBytes, test::ReadFileBytes(m_dir / sSaved));
    EXPECT_TRUE(DecodesAsJpeg(m_dir / sSaved));
    ExpectOnlyTheStandardDescriptors(records[i]);
  }
}

class OnPictureUploadTest : public OnPictureTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    OnPictureTest::SetUp();
    std::string sError;
    m_server = test::CTestFtpServer::Start({}, &sError);
    ASSERT_TRUE(m_server) << sError;
    std::filesystem::create_directories(m_server->PathOf("web"));
  }
  std::string ServerSettings(int nPort = 0) const {
    return "Server=127.0.0.1\nPort=" + std::to_string(nPort ? nPort : m_server->Port()) +
           "\nUser=corvisk\nPassword=s3cret\nRemoteFile=/web/cam.jpg\nFTPUI=" + (GetParam() ? "1" : "0") + "\n";
  }
  std::unique_ptr<test::CTestFtpServer> m_server;
};

// The command gets the temporary JPEG, the very bytes the server received, while it still exists.
TEST_P(OnPictureUploadTest, AnUploadedPictureIsHandedOverAsTheTemporaryFile) {
  const CRunResult r = Run(Recorder() + ServerSettings());
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "corvisk: OnPicture: recorded 0\n");
  const std::vector<CRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  const CRecord& rec = records[0];
  ASSERT_EQ(rec.vArgs.size(), 1u);
  EXPECT_TRUE(rec.vArgs[0].starts_with(m_dir / "tmp/")) << rec.vArgs[0];
  EXPECT_EQ(rec.sPicture, rec.vArgs[0]);
  EXPECT_EQ(rec.sRemote, "/web/cam.jpg");
  EXPECT_EQ(rec.sResult, "uploaded");
  EXPECT_EQ(rec.sEnvironment.find("s3cret"), std::string::npos) << "the password reached the command";
  EXPECT_NE(rec.sEnvironment.find("CORVISK_TEST_PATTERN=1"), std::string::npos) << "the program's environment is kept";
  ASSERT_TRUE(rec.bPictureExisted);
  EXPECT_EQ(rec.sPictureBytes, test::ReadFileBytes(m_server->PathOf("web/cam.jpg")));
  EXPECT_TRUE(DecodesAsJpeg(m_server->PathOf("web/cam.jpg")));
  ExpectOnlyTheStandardDescriptors(rec);
}

// An upload that fails still hands its picture over, as failed, with where it was to go.
TEST_P(OnPictureUploadTest, AFailedUploadIsHandedOverAsFailed) {
  const CRunResult r = Run(Recorder() + ServerSettings(test::ClosedLoopbackPort()));
  EXPECT_EQ(r.nExitStatus, 1) << r.sStderr;
  const std::vector<CRecord> records = Records();
  ASSERT_EQ(records.size(), 1u) << r.sStderr;
  EXPECT_EQ(records[0].sResult, "failed");
  EXPECT_EQ(records[0].sRemote, "/web/cam.jpg");
  ASSERT_TRUE(records[0].bPictureExisted) << records[0].sPicture;
  const std::string sCopy = m_dir / "copy.jpg";
  test::WriteFileBytes(sCopy, records[0].sPictureBytes);
  EXPECT_TRUE(DecodesAsJpeg(sCopy));
}

INSTANTIATE_TEST_SUITE_P(Ui, OnPictureUploadTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "dialog" : "plain"; });

// A save that fails leaves no picture: the command is told so, with an empty path.
TEST_F(OnPictureTest, AFailedSaveIsHandedOverWithoutAPicture) {
  const CRunResult r = Run(Recorder() + "File=missing/cam.jpg\n");
  EXPECT_EQ(r.nExitStatus, 1);
  const std::vector<CRecord> records = Records();
  ASSERT_EQ(records.size(), 1u) << r.sStderr;
  EXPECT_EQ(records[0].vArgs, std::vector<std::string>{""});
  EXPECT_EQ(records[0].sPicture, "");
  EXPECT_EQ(records[0].sResult, "failed");
  EXPECT_FALSE(records[0].bPictureExisted);
}

// Its output on standard error with a prefix, a warning for a status other than 0 (the capture
// itself succeeded), and the -v line of its end.
TEST_F(OnPictureTest, OutputStatusAndVerboseLine) {
  const CRunResult r = Run("File=out/cam.jpg\nOnPicture=/bin/sh -c 'echo \"to  stdout\"; echo to stderr >&2; exit 3'\n",
                           {"-v"});
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr,
            "corvisk: OnPicture: to  stdout\ncorvisk: OnPicture: to stderr\n"
            "corvisk: warning: OnPicture exited with status 3\n");
  EXPECT_TRUE(std::regex_match(r.sStdout, std::regex(R"(corvisk: saved out/cam\.jpg \(\d+ bytes\) in \d+\.\d\d s
corvisk: OnPicture exited with status 3 in \d+\.\d\d s
)"))) << r.sStdout;
}

struct CStartCase {
  const char* pszName;
  std::string sValue;
  int nExitStatus;
  std::string sStderr;
};

class OnPictureStartTest : public OnPictureTest, public testing::WithParamInterface<CStartCase> {};

// A value that cannot be split stops the start; a program that cannot be run warns at each picture;
// a value in one more pair of quotes keeps the quotes inside it.
TEST_P(OnPictureStartTest, SaysWhatIsWrong) {
  const CRunResult r = Run("File=out/cam.jpg\nOnPicture=" + GetParam().sValue + "\n");
  EXPECT_EQ(r.nExitStatus, GetParam().nExitStatus);
  EXPECT_EQ(r.sStderr, GetParam().sStderr);
}

INSTANTIATE_TEST_SUITE_P(
    Values, OnPictureStartTest,
    testing::Values(
        CStartCase{"unclosed_quote", "notify-cam --tag \"my garden", 2,
                   "corvisk: OnPicture=notify-cam --tag \"my garden has a double quote at character 18 that is not "
                   "closed\n"},
        CStartCase{"trailing_backslash", "notify-cam \\", 2,
                   "corvisk: OnPicture=notify-cam \\ ends in a backslash at character 12 that stands before nothing\n"},
        // The settings reader takes off the outer pair; the splitter gets the quotes inside it.
        CStartCase{"quoted_inside_one_more_pair", "'\"/bin/sh\" -c \"echo \\\"[$0]\\\"\"'", 0,
                   "corvisk: OnPicture: [out/cam.jpg]\n"},
        CStartCase{"no_such_program", "corvisk-no-such-hook --tag x", 0,
                   "corvisk: warning: OnPicture cannot be run: corvisk-no-such-hook: No such file or directory\n"},
        CStartCase{"not_executable", "./cam.ini", 0,
                   "corvisk: warning: OnPicture cannot be run: ./cam.ini: Permission denied\n"}),
    [](const testing::TestParamInfo<CStartCase>& info) { return std::string(info.param.pszName); });

// A command that hangs, ignoring SIGTERM, is killed at its time-out; the next capture comes, and
// no process of it is left.
TEST_F(OnPictureTest, ATimeOutEndsTheCommandAndTheRunGoesOn) {
  const CRunResult r = Run("File=out/cam.jpg\nIncrementFilename=1\nPeriodicInterval=50\nMaxCaptures=2\n"
                           "OnPictureTimeout=1\nOnPicture=/bin/sh -c 'trap \"\" TERM; echo $$ >>pids; exec sleep 1000'\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "corvisk: warning: OnPicture did not end within OnPictureTimeout=1 s and was stopped\n"
                       "corvisk: warning: OnPicture did not end within OnPictureTimeout=1 s and was stopped\n");
  EXPECT_EQ(test::ListDirectory(m_dir / "out"), (std::vector<std::string>{"cam0.jpg", "cam1.jpg"}));
  std::istringstream pids(test::ReadFileBytes(m_dir / "pids"));
  int nPids = 0;
  for (pid_t pid; pids >> pid; ++nPids) EXPECT_TRUE(DiesSoon(pid)) << pid;
  EXPECT_EQ(nPids, 2);
}

class OnPictureSignalTest : public OnPictureTest, public testing::WithParamInterface<bool> {};

// SIGTERM while the command runs (and ignores SIGTERM, with a time-out far away) ends the program
// at once, as "Exit" does, and the command with it; the temporary files are gone.
TEST_P(OnPictureSignalTest, SigtermEndsTheProgramAndTheCommand) {
  const int nClosedPort = test::ClosedLoopbackPort();
  // With the upload (to a closed port: it fails at once) the temporary JPEG is in use.
  const std::string sDelivery = GetParam() ? "Server=127.0.0.1\nRemoteFile=/cam.jpg\nPort=" + std::to_string(nClosedPort) + "\n"
                                           : "File=out/cam.jpg\n";
  WriteSettings(sDelivery + "OnPictureTimeout=3600\n"
                "OnPicture=/bin/sh -c 'trap \"\" TERM; echo $$ >pid.tmp; mv pid.tmp pid; exec sleep 1000'\n");
  test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"}, Env(), m_dir.Path(), m_dir / "output");
  pid_t hook = 0;
  for (int i = 0; i < 3000 && hook == 0; ++i) {
    hook = std::atoi(test::ReadFileBytes(m_dir / "pid").c_str());
    if (hook == 0) ::usleep(10000);
  }
  ASSERT_GT(hook, 0) << "the command did not start: " << test::ReadFileBytes(m_dir / "output");
  ::kill(program.Pid(), SIGTERM);
  // Well before the command's time-out.
  const int nStatus = program.Wait(60);
  EXPECT_EQ(nStatus, GetParam() ? 1 : 0) << test::ReadFileBytes(m_dir / "output");
  EXPECT_TRUE(ProcessIsDead(hook)) << "the command outlived the program";
  if (!ProcessIsDead(hook)) ::kill(hook, SIGKILL);
  EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
  const std::string sOutput = test::ReadFileBytes(m_dir / "output");
  EXPECT_EQ(sOutput.find("OnPicture"), std::string::npos) << sOutput;
}

INSTANTIATE_TEST_SUITE_P(Delivery, OnPictureSignalTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "upload" : "save"; });

// While the command runs, the window's thread goes on with its events: its watchdog pings still
// come. The command waits for them before it ends.
TEST_F(OnPictureTest, TheWindowsEventsGoOnWhileTheCommandRuns) {
  test::CNotifySocket notify(m_dir / "notify");
  WriteSettings("File=out/cam.jpg\nOnPictureTimeout=120\n"
                "OnPicture=/bin/sh -c 'touch started; while [ ! -e release ]; do sleep 0.02; done'\n");
  std::map<std::string, std::string> env = Env();
  env["NOTIFY_SOCKET"] = notify.Path();
  env["WATCHDOG_USEC"] = "200000";
  env["WATCHDOG_PID"] = kUnset;
  test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"}, env, m_dir.Path(), m_dir / "output");
  const auto deadline = test::Clock::now() + std::chrono::seconds(20);
  int nPingsDuringTheCommand = 0;
  while (nPingsDuringTheCommand < 3 && test::Clock::now() < deadline) {
    const std::optional<test::CNotification> n = notify.Receive(deadline);
    if (!n) break;
    if (n->sText == "WATCHDOG=1" && std::filesystem::exists(m_dir / "started")) ++nPingsDuringTheCommand;
  }
  test::WriteFileBytes(m_dir / "release", "");
  EXPECT_EQ(nPingsDuringTheCommand, 3) << "the window's thread stood still while the command ran";
  EXPECT_EQ(program.Wait(60), 0) << test::ReadFileBytes(m_dir / "output");
}

}  // namespace
}  // namespace corvisk

// The status file of the real program, headless, read by independent readers: Python's json and
// promtool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "ftpserver.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

// Runs the real program in a directory of the test's own and checks the status file it leaves
// there. A test passes its ini keys to Run, which writes cam.ini and waits for the program to
// exit. The periodic test instead calls WriteSettings and starts the program in the background,
// since it has to look while the run goes on. JSON files are then queried through Json, while the
// Prometheus text goes to promtool and a string search.
class StatusFileRunTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* pszSub : {"tmp", "out"}) std::filesystem::create_directories(m_dir / pszSub);
  }

  std::map<std::string, std::string> Environment() const {
    return {{"DISPLAY", kUnset},         {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
            {"XDG_RUNTIME_DIR", kUnset}, {"TMPDIR", m_dir / "tmp"},    {"CORVISK_TEST_PATTERN", "1"}};
  }

  // sKeys lands at the end of the [General] section, so every key in it needs its own line end.
  void WriteSettings(const std::string& sKeys) const {
    test::WriteFileBytes(m_dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\n" + sKeys);
    ::chmod((m_dir / "cam.ini").c_str(), 0600);
  }

  CRunResult Run(const std::string& sKeys) {
    WriteSettings(sKeys);
    return test::RunProgram({test::ProgramPath(), "cam.ini"}, Environment(), m_dir.Path(), 120);
  }

  // What Python makes of the JSON file: the value of the expression over the object d.
  std::string Json(const std::string& sExpression) const {
    // The expression is pasted into print() as Python source, so a comma list comes back separated
    // by spaces and a JSON null as None. t() turns a UTC stamp into epoch seconds,
    // 1970-01-01T00:01:00Z into 60; without the explicit UTC zone, timestamp() would assume local
    // time.
    const CRunResult r = test::RunProgram(
        {"/usr/bin/python3", "-c",
         "import json,sys,datetime\n"
         "d=json.load(open(sys.argv[1]))\n"
         "def t(s): return int(datetime.datetime.strptime(s,'%Y-%m-%dT%H:%M:%SZ')"
         ".replace(tzinfo=datetime.timezone.utc).timestamp())\n"
         "print(" + sExpression + ")",
         m_dir / "status.json"});
    EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
    // Cuts the newline that print adds; after a Python error there may be no output to cut.
    return r.sStdout.empty() ? r.sStdout : r.sStdout.substr(0, r.sStdout.size() - 1);
  }

  CTempDir m_dir;
};

TEST_F(StatusFileRunTest, JsonAfterASavedPicture) {
  const std::time_t start = std::time(nullptr);
  const CRunResult r = Run("File=out/cam.jpg\nStatusFile=status.json\n");
  const std::time_t end = std::time(nullptr);
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(Json("d['captures'], d['failures'], d['last_failure'], d['last_failure_message'], d['next_capture']"),
            "1 0 None None None");
  EXPECT_EQ(Json("d['bytes']"), std::to_string(std::filesystem::file_size(m_dir / "out/cam.jpg")));
  const long long nSuccess = std::stoll(Json("t(d['last_success'])"));
  // The stamp holds whole seconds, so a second of slack is left on either side of the run.
  EXPECT_GE(nSuccess, start - 1);
  EXPECT_LE(nSuccess, end + 1);
}

TEST_F(StatusFileRunTest, PrometheusAfterFailedCaptures) {
  // SetUp makes no "missing" folder, so each of the three saves fails, and a failed capture still
  // counts as a capture.
  const CRunResult r = Run("File=missing/cam.jpg\nPeriodicInterval=100\nMaxCaptures=3\nStatusFile=status.prom\n");
  EXPECT_EQ(r.nExitStatus, 1);
  // The path arrives as $0, which spares quoting it inside the command.
  const CRunResult check = test::RunProgram({"/bin/sh", "-c", "promtool check metrics <\"$0\"", m_dir / "status.prom"});
  EXPECT_EQ(check.nExitStatus, 0) << check.sStdout << check.sStderr;
  const std::string sMetrics = test::ReadFileBytes(m_dir / "status.prom");
  // The newlines at both ends pin a whole line: a count of 30 would not pass for 3.
  for (const char* pszSample :
       {"\ncorvisk_captures_total{camera=\"cam\"} 3\n", "\ncorvisk_failures_total{camera=\"cam\"} 3\n",
        "\ncorvisk_bytes_total{camera=\"cam\"} 0\n",
        "\ncorvisk_last_failure_info{camera=\"cam\",message=\"Failed to save image to location, missing/cam.jpg: No "
        "such file or directory\"} 1\n"}) {
    EXPECT_NE(sMetrics.find(pszSample), std::string::npos) << pszSample << " not in\n" << sMetrics;
  }
  // The brace limits the search to samples; a HELP or TYPE line may still name the metric.
  EXPECT_EQ(sMetrics.find("corvisk_last_success_timestamp_seconds{"), std::string::npos) << sMetrics;
  EXPECT_EQ(sMetrics.find("corvisk_next_capture_timestamp_seconds{"), std::string::npos) << sMetrics;
}

TEST_F(StatusFileRunTest, UploadsCountTheirBytes) {
  std::string sError;
  const auto server = test::CTestFtpServer::Start({}, &sError);
  ASSERT_TRUE(server) << sError;
  const CRunResult r = Run("Server=127.0.0.1\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\nPort=" +
                           std::to_string(server->Port()) + "\nStatusFile=status.json\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  // The expected count is the size of the file as it arrived at the server.
  EXPECT_EQ(Json("d['captures'], d['failures'], d['bytes']"),
            "1 0 " + std::to_string(std::filesystem::file_size(server->PathOf("cam.jpg"))));
}

// While a periodic run goes on, the file names the next capture, a period ahead at most.
TEST_F(StatusFileRunTest, APeriodicRunNamesTheNextCapture) {
  WriteSettings("File=out/cam.jpg\nPeriodicInterval=5000\nStatusFile=status.json\n");
  test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"}, Environment(), m_dir.Path());
  // Waits at most 600 times 50 ms, 30 seconds.
  for (int i = 0; i < 600 && !std::filesystem::exists(m_dir / "status.json"); ++i) ::usleep(50000);
  ASSERT_TRUE(std::filesystem::exists(m_dir / "status.json"));
  const std::time_t now = std::time(nullptr);
  const long long nNext = std::stoll(Json("t(d['next_capture'])"));
  EXPECT_GE(nNext, now - 1);
  // The 5000 ms period plus a second of slack: with now at 100, 99 to 106 passes.
  EXPECT_LE(nNext, now + 6);
  program.Kill();
}

TEST_F(StatusFileRunTest, ANameOfNoKnownFormatWarnsAndWritesNothing) {
  const CRunResult r = Run("File=out/cam.jpg\nStatusFile=status.txt\n");
  EXPECT_EQ(r.nExitStatus, 0);
  // Compares the whole of stderr, so any further message fails the test too.
  EXPECT_EQ(r.sStderr,
            "corvisk: warning: StatusFile=status.txt does not end in .json or .prom; no status file is written\n");
  EXPECT_FALSE(std::filesystem::exists(m_dir / "status.txt"));
}

}  // namespace
}  // namespace corvisk

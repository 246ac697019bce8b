// The texts of the run's status, read back by independent readers: Python's json for the JSON file,
// promtool for the Prometheus text format.
#include "app/runstatus.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "casename.h"
#include "envguard.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::PrintTo;

// 1 May 2026 12:00:05 UTC.
constexpr int64_t kNoon = 1777636805;

// Python reads the file and prints what is asked of it, in its own words (repr).
std::string PythonReads(const std::string& sPath, const std::string& sExpression) {
  // The path goes in as argv[1], so its characters need no quoting, but sExpression is pasted into
  // the script and must be a valid Python expression over d. Opening as strict UTF-8 is part of
  // the check: a stray byte in the JSON raises an error and Python exits non-zero.
  const CRunResult r = test::RunProgram(
      {"/usr/bin/python3", "-c", "import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); print(repr(" +
                                     sExpression + "))",
       sPath});
  // A fatal ASSERT cannot be used in a function that returns a value, so after a failure here the
  // caller still compares whatever was printed.
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  return r.sStdout;
}

CRunResult PromtoolChecks(const std::string& sPath) {
  // promtool reads the metrics from standard input, hence the shell for the redirection. The path
  // arrives as $0 inside quotes and is not parsed as shell code.
  return test::RunProgram({"/bin/sh", "-c", "promtool check metrics <\"$0\"", sPath});
}

struct CMessageCase {
  const char* pszName;
  std::string sMessage;
  // Includes the quotes that repr adds, but not the newline from print, which the test appends.
  std::string sPythonRepr;  // how Python shows the message it read
};

class StatusMessageTest : public testing::TestWithParam<CMessageCase> {
 protected:
  // The success lies 60 s before the failure and the next capture 60 s after it, so a mix-up of
  // the three times shows in the text.
  CRunStatus Failed() const {
    CRunStatus status;
    status.nCaptures = 3;
    status.nFailures = 1;
    status.nBytes = 47000;
    status.lastSuccess = kNoon - 60;
    status.lastFailure = kNoon;
    status.sLastFailure = GetParam().sMessage;
    status.nextCapture = kNoon + 60;
    return status;
  }
  CTempDir m_dir;
};

TEST_P(StatusMessageTest, JsonReadsBackAsWritten) {
  test::WriteFileBytes(m_dir / "status.json", StatusAsJson(Failed()));
  EXPECT_EQ(PythonReads(m_dir / "status.json", "d['last_failure_message']"), GetParam().sPythonRepr + "\n");
  // Sorting the keys gives bytes, captures, failures, last_failure, last_failure_message,
  // last_success, next_capture. The list therefore fixes the values and their number, and a
  // further key would fail here too.
  EXPECT_EQ(PythonReads(m_dir / "status.json", "[d[k] for k in sorted(d)]"),
            "[47000, 3, 1, '2026-05-01T12:00:05Z', " + GetParam().sPythonRepr +
                ", '2026-05-01T11:59:05Z', '2026-05-01T12:01:05Z']\n");
}

TEST_P(StatusMessageTest, PrometheusPassesPromtool) {
  // The quotes in the camera's name must be escaped inside the label value, or promtool cannot
  // parse the line.
  test::WriteFileBytes(m_dir / "status.prom", StatusAsPrometheus(Failed(), "garden \"east\""));
  const CRunResult r = PromtoolChecks(m_dir / "status.prom");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStdout << r.sStderr;
  // Silence is required as well as status 0, so a mere remark from promtool fails the test.
  EXPECT_EQ(r.sStdout + r.sStderr, "");
}

// repr keeps double quotes inside its single quotes and doubles the backslash. In the last case FF
// is never valid in UTF-8 and C3 lacks its second byte, so two bytes become two replacement
// characters.
INSTANTIATE_TEST_SUITE_P(
    Messages, StatusMessageTest,
    testing::Values(CMessageCase{"plain", "Failed to save image to location, out/cam.jpg: No space left on device",
                                 "'Failed to save image to location, out/cam.jpg: No space left on device'"},
                    CMessageCase{"quotes_and_backslashes", R"(Error:"550 C:\cam" refused)",
                                 R"('Error:"550 C:\\cam" refused')"},
                    CMessageCase{"line_break_and_control", "first\nsecond\x01\t", "'first\\nsecond\\x01\\t'"},
                    CMessageCase{"utf8", "Ordner \xC3\xA4rger", "'Ordner ärger'"},
                    CMessageCase{"not_utf8", "bad \xFF\xC3 name", "'bad \uFFFD\uFFFD name'"}));

TEST(StatusFileTest, APlainRunHasNoFailureAndNoNextCapture) {
  CTempDir dir;
  CRunStatus status;
  status.nCaptures = 1;
  status.nBytes = 23456;
  status.lastSuccess = kNoon;
  test::WriteFileBytes(dir / "status.json", StatusAsJson(status));
  // A Python dict keeps the order of the file, so this also pins the order of the keys. Times that
  // were never set must read as null, not as 1970.
  EXPECT_EQ(PythonReads(dir / "status.json", "d"),
            "{'last_success': '2026-05-01T12:00:05Z', 'last_failure': None, 'last_failure_message': None, "
            "'captures': 1, 'failures': 0, 'bytes': 23456, 'next_capture': None}\n");
  const std::string sProm = StatusAsPrometheus(status, "cam");
  test::WriteFileBytes(dir / "status.prom", sProm);
  EXPECT_EQ(PromtoolChecks(dir / "status.prom").nExitStatus, 0);
  // The leading line break ties the match to the start of a line, and the trailing one makes sure
  // that the number ends there.
  EXPECT_NE(sProm.find("\ncorvisk_last_success_timestamp_seconds{camera=\"cam\"} 1777636805\n"), std::string::npos);
  EXPECT_NE(sProm.find("\ncorvisk_bytes_total{camera=\"cam\"} 23456\n"), std::string::npos);
  // With the brace the search matches a sample and not a HELP or TYPE line that merely names the
  // metric.
  EXPECT_EQ(sProm.find("corvisk_last_failure_timestamp_seconds{"), std::string::npos) << "no failure, no sample";
  EXPECT_EQ(sProm.find("corvisk_next_capture_timestamp_seconds{"), std::string::npos);
}

TEST(StatusFileTest, FormatFollowsTheName) {
  EXPECT_EQ(StatusFormatFor("/run/corvisk/status.json"), EStatusFormat::Json);
  EXPECT_EQ(StatusFormatFor("/var/lib/node_exporter/corvisk.prom"), EStatusFormat::Prometheus);
  EXPECT_EQ(StatusFormatFor("status.txt"), EStatusFormat::None);
  // The ending counts with its dot; the bare word is no format.
  EXPECT_EQ(StatusFormatFor("json"), EStatusFormat::None);
}

struct CLineCase {
  const char* pszName;
  CRunStatus status;
  const char* pszServiceLine;
  const char* pszStatusBarLine;
};

// With bNext false, nextCapture keeps its default and the status bar line has no "next at" part.
CRunStatus Delivered(const char* pszVerb, const char* pszDestination, int64_t nBytes, bool bNext) {
  CRunStatus status;
  status.nCaptures = 1440;
  status.nFailures = 3;
  status.nLastTime = kNoon;
  status.sLastVerb = pszVerb;
  status.sLastDestination = pszDestination;
  status.nLastBytes = nBytes;
  if (bNext) status.nextCapture = kNoon + 60;
  return status;
}

CRunStatus FailedAt(const char* pszMessage) {
  // Takes over the counts, the time and the next capture; the empty texts and -1 stand for a
  // picture that was not delivered.
  CRunStatus status = Delivered("", "", -1, true);
  status.bLastFailed = true;
  status.sLastFailure = pszMessage;
  return status;
}

// The earlier delivery stays in the status: the service line still reports it while the status bar
// shows the upload. An nPercent of -1 leaves the percentage out.
CRunStatus Uploading(int nPercent) {
  CRunStatus status = Delivered("uploaded", "cam.example:/cam.jpg", 23552, true);
  status.nextCapture = kNoon - 5;
  status.sUploading = "cam.jpg";
  status.nUploadPercent = nPercent;
  return status;
}

class StatusTextTest : public testing::TestWithParam<CLineCase> {};

// In UTC, so that the clock texts are the test's own.
TEST_P(StatusTextTest, SaysWhatTheLastCaptureDid) {
  const test::CScopedEnv tz{{"TZ", "UTC"}};
  EXPECT_EQ(ServiceStatusLine(GetParam().status), GetParam().pszServiceLine);
  EXPECT_EQ(StatusBarLine(GetParam().status), GetParam().pszStatusBarLine);
}

// The sizes cover three units of 1024: 23552 / 1024 is 23 KB, 900 stays in bytes, and 3445728 /
// 1048576 is 3.29, shown as 3.3 MB.
INSTANTIATE_TEST_SUITE_P(
    Lines, StatusTextTest,
    testing::Values(
        CLineCase{"uploaded", Delivered("uploaded", "cam.example:/cam.jpg", 23552, true),
                  "last picture 12:00:05 uploaded to cam.example:/cam.jpg; 3 failed of 1440",
                  "Last picture 12:00:05 uploaded, 23 KB \u2014 next at 12:01:05"},
        CLineCase{"saved_the_last_one", Delivered("saved", "out/cam.jpg", 900, false),
                  "last picture 12:00:05 saved to out/cam.jpg; 3 failed of 1440", "Last picture 12:00:05 saved, 900 bytes"},
        CLineCase{"megabytes", Delivered("saved", "out/cam.jpg", 3 * 1024 * 1024 + 300000, false),
                  "last picture 12:00:05 saved to out/cam.jpg; 3 failed of 1440", "Last picture 12:00:05 saved, 3.3 MB"},
        CLineCase{"failed", FailedAt("Failed to save image to location, out/cam.jpg: Permission denied"),
                  "last capture 12:00:05 failed: Failed to save image to location, out/cam.jpg: Permission denied; "
                  "3 failed of 1440",
                  "Capture at 12:00:05 failed: Failed to save image to location, out/cam.jpg: Permission denied "
                  "\u2014 next at 12:01:05"},
        CLineCase{"nothing_yet", CRunStatus{}, "no capture yet", "No picture yet"},
        // The next capture's time has passed while an upload runs: the line tells of the upload.
        CLineCase{"uploading", Uploading(35), "last picture 12:00:05 uploaded to cam.example:/cam.jpg; 3 failed of 1440",
                  "Uploading cam.jpg, 35 %"},
        CLineCase{"upload_starting", Uploading(-1),
                  "last picture 12:00:05 uploaded to cam.example:/cam.jpg; 3 failed of 1440", "Uploading cam.jpg"}));

}  // namespace
}  // namespace corvisk

#pragma once
// The state of a run as others see it: the status file (JSON or the Prometheus text format), the
// service manager's status line and the line under the preview. Pure: the texts only, from the
// figures the main frame keeps.

#include <cstdint>
#include <optional>
#include <string>

namespace corvisk {

// What the run has done so far. Times are seconds since the epoch.
struct CRunStatus {
  uint64_t nCaptures = 0;  // every capture, timed or from the menu
  uint64_t nFailures = 0;  // of those, the ones that failed
  uint64_t nBytes = 0;     // JPEG bytes of the pictures that arrived
  std::optional<int64_t> lastSuccess;
  std::optional<int64_t> lastFailure;
  std::string sLastFailure;  // the message of the last failure
  std::optional<int64_t> nextCapture;  // the next timed capture; none when no more are planned

  // The last capture, for the lines that tell about it.
  bool bLastFailed = false;
  int64_t nLastTime = 0;
  std::string sLastVerb;  // "saved", "uploaded"
  std::string sLastDestination;
  int64_t nLastBytes = -1;

  // An upload in progress: the file's name and its percentage (-1 before the first).
  std::string sUploading;
  int nUploadPercent = -1;
};

// Which format a status file of that name is written in: JSON for ".json", the Prometheus text
// format for ".prom" (node_exporter's textfile collector reads those); nothing for other names.
enum class EStatusFormat { None, Json, Prometheus };
EStatusFormat StatusFormatFor(const std::string& sPath);

// The whole file. Times are in UTC (ISO 8601) in JSON and seconds since the epoch in Prometheus;
// sCamera (the settings file's name) is the Prometheus label that tells cameras apart.
std::string StatusAsJson(const CRunStatus& status);
std::string StatusAsPrometheus(const CRunStatus& status, const std::string& sCamera);

// The service manager's status: "last picture 12:00:05 uploaded to cam.example:/cam.jpg; 3 failed
// of 1440", or "last capture 12:00:05 failed: MESSAGE; ...". Local times.
std::string ServiceStatusLine(const CRunStatus& status);
// The line under the preview: "Last picture 12:00:05 saved, 23 KB — next at 12:01:05", or
// "Capture at 12:00:05 failed: MESSAGE — next at ...", or while an upload runs "Uploading cam.jpg,
// 35 %". Local times.
std::string StatusBarLine(const CRunStatus& status);

// "23 KB": bytes below 1 KB, whole KB below 1 MB, MB with one decimal above.
std::string ShortSizeText(int64_t nBytes);
// The local time of day of t, "12:00:05".
std::string LocalClockText(int64_t t);

}  // namespace corvisk

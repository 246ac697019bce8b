#include "app/runstatus.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "platform/inet/ftptext.h"

namespace corvisk {
namespace {

bool EndsWith(const std::string& s, const char* pszEnd) {
  const std::string sEnd = pszEnd;
  // The length test comes first because the subtraction would wrap around for a text shorter than
  // the ending. Case counts: "a.JSON" does not end in ".json".
  return s.size() >= sEnd.size() && s.compare(s.size() - sEnd.size(), sEnd.size(), sEnd) == 0;
}

// The text as valid UTF-8: a byte that starts no valid sequence (a file name in another encoding)
// becomes U+FFFD, so that every reader can take the file.
std::string ValidUtf8(const std::string& s) {
  std::string sValid;
  for (size_t i = 0; i < s.size();) {
    const size_t n = inet::Utf8SequenceLength(s, i);
    if (n == 0) {
      // Only one byte is given up, so the scan resumes right behind it: 'a', 0xFF, 'b' keeps both
      // letters around the replacement.
      sValid += "\xEF\xBF\xBD";
      ++i;
    } else {
      sValid.append(s, i, n);
      i += n;
    }
  }
  return sValid;
}

// Returns the text with its surrounding quotes, ready to stand as a JSON value.
std::string JsonString(const std::string& s) {
  std::string sOut = "\"";
  for (const char c : ValidUtf8(s)) {
    switch (c) {
      case '"': sOut += "\\\""; break;
      case '\\': sOut += "\\\\"; break;
      case '\n': sOut += "\\n"; break;
      case '\r': sOut += "\\r"; break;
      case '\t': sOut += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char sz[8];
          std::snprintf(sz, sizeof sz, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          sOut += sz;
        } else {
          sOut += c;
        }
    }
  }
  return sOut + "\"";
}

// A label value of the Prometheus text format: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& s) {
  // The surrounding quotes are left to the caller. A single pass over the input keeps the
  // backslashes added here from being escaped again.
  std::string sOut;
  for (const char c : ValidUtf8(s)) {
    if (c == '\\') {
      sOut += "\\\\";
    } else if (c == '"') {
      sOut += "\\\"";
    } else if (c == '\n') {
      sOut += "\\n";
    } else {
      sOut += c;
    }
  }
  return sOut;
}

// t in UTC or local time, as strftime's pszFormat says.
std::string TimeText(int64_t t, bool bLocal, const char* pszFormat) {
  const std::time_t time = static_cast<std::time_t>(t);
  std::tm tm{};
  if (bLocal) {
    ::localtime_r(&time, &tm);
  } else {
    ::gmtime_r(&time, &tm);
  }
  // The formats used here give 20 and 8 characters for four-digit years. A longer format needs a
  // larger buffer, since strftime leaves the contents undefined when the text does not fit.
  char sz[32];
  std::strftime(sz, sizeof sz, pszFormat, &tm);
  return sz;
}

std::string IsoTime(int64_t t) { return TimeText(t, false, "%Y-%m-%dT%H:%M:%SZ"); }

std::string JsonTime(const std::optional<int64_t>& t) { return t ? "\"" + IsoTime(*t) + "\"" : "null"; }

std::string Number(uint64_t n) { return std::to_string(n); }

// One metric: its help, its type and its samples (none when the value is not known).
void AppendMetric(std::string& sOut, const char* pszName, const char* pszType, const char* pszHelp,
                  const std::string& sLabels, const std::optional<std::string>& sValue) {
  sOut += std::string("# HELP ") + pszName + " " + pszHelp + "\n";
  sOut += std::string("# TYPE ") + pszName + " " + pszType + "\n";
  if (sValue) sOut += std::string(pszName) + "{" + sLabels + "} " + *sValue + "\n";
}

// An unknown time must not become 0, which would read as a moment in 1970; nullopt makes
// AppendMetric leave the sample out.
std::optional<std::string> Seconds(const std::optional<int64_t>& t) {
  if (!t) return std::nullopt;
  return std::to_string(*t);
}

std::string FailedOf(const CRunStatus& status) {
  return Number(status.nFailures) + " failed of " + Number(status.nCaptures);
}

}  // namespace

EStatusFormat StatusFormatFor(const std::string& sPath) {
  if (EndsWith(sPath, ".json")) return EStatusFormat::Json;
  if (EndsWith(sPath, ".prom")) return EStatusFormat::Prometheus;
  return EStatusFormat::None;
}

std::string StatusAsJson(const CRunStatus& status) {
  std::string s = "{\n";
  s += "  \"last_success\": " + JsonTime(status.lastSuccess) + ",\n";
  s += "  \"last_failure\": " + JsonTime(status.lastFailure) + ",\n";
  // The time decides, not the text: a failure with an empty message gives "", and no failure gives
  // null.
  s += "  \"last_failure_message\": " + (status.lastFailure ? JsonString(status.sLastFailure) : "null") + ",\n";
  s += "  \"captures\": " + Number(status.nCaptures) + ",\n";
  s += "  \"failures\": " + Number(status.nFailures) + ",\n";
  s += "  \"bytes\": " + Number(status.nBytes) + ",\n";
  s += "  \"next_capture\": " + JsonTime(status.nextCapture) + "\n";
  return s + "}\n";
}

std::string StatusAsPrometheus(const CRunStatus& status, const std::string& sCamera) {
  const std::string sLabels = "camera=\"" + LabelValue(sCamera) + "\"";
  std::string s;
  AppendMetric(s, "corvisk_last_success_timestamp_seconds", "gauge", "When the last picture arrived.", sLabels,
               Seconds(status.lastSuccess));
  AppendMetric(s, "corvisk_last_failure_timestamp_seconds", "gauge", "When the last capture failed.", sLabels,
               Seconds(status.lastFailure));
  // The value is a constant 1 and the message travels in a label, because a sample can only carry
  // a number. Each new message therefore starts a new series.
  AppendMetric(s, "corvisk_last_failure_info", "gauge", "The message of the last failure, as a label.",
               sLabels + ",message=\"" + LabelValue(status.sLastFailure) + "\"",
               status.lastFailure ? std::optional<std::string>("1") : std::nullopt);
  AppendMetric(s, "corvisk_captures_total", "counter", "Captures of this run, timed and from the menu.", sLabels,
               Number(status.nCaptures));
  AppendMetric(s, "corvisk_failures_total", "counter", "Captures of this run that failed.", sLabels,
               Number(status.nFailures));
  AppendMetric(s, "corvisk_bytes_total", "counter", "JPEG bytes of the pictures that arrived.", sLabels,
               Number(status.nBytes));
  AppendMetric(s, "corvisk_next_capture_timestamp_seconds", "gauge", "When the next timed capture is due.", sLabels,
               Seconds(status.nextCapture));
  return s;
}

std::string ShortSizeText(int64_t nBytes) {
  char sz[32];
  if (nBytes < 1024) {
    std::snprintf(sz, sizeof sz, "%" PRId64 " bytes", nBytes);
  } else if (nBytes < 1024 * 1024) {
    // Adding half a KB rounds to the nearest: 1535 bytes give 1 KB and 1536 give 2 KB. Just below
    // the limit, 1048575 bytes read as 1024 KB.
    std::snprintf(sz, sizeof sz, "%" PRId64 " KB", (nBytes + 512) / 1024);
  } else {
    std::snprintf(sz, sizeof sz, "%.1f MB", static_cast<double>(nBytes) / (1024 * 1024));
  }
  return sz;
}

std::string LocalClockText(int64_t t) { return TimeText(t, true, "%H:%M:%S"); }

std::string ServiceStatusLine(const CRunStatus& status) {
  // Before the first capture nLastTime is still 0 and would show as a real time of day.
  if (status.nCaptures == 0) return "no capture yet";
  const std::string sWhen = LocalClockText(status.nLastTime);
  if (status.bLastFailed) return "last capture " + sWhen + " failed: " + status.sLastFailure + "; " + FailedOf(status);
  return "last picture " + sWhen + " " + status.sLastVerb + " to " + status.sLastDestination + "; " +
         FailedOf(status);
}

std::string StatusBarLine(const CRunStatus& status) {
  // The next capture's time has passed while the upload runs; what is going on now is news.
  if (!status.sUploading.empty()) {
    return "Uploading " + status.sUploading +
           (status.nUploadPercent >= 0 ? ", " + std::to_string(status.nUploadPercent) + " %" : std::string());
  }
  std::string sLine;
  if (status.nCaptures == 0) {
    sLine = "No picture yet";
  } else if (status.bLastFailed) {
    sLine = "Capture at " + LocalClockText(status.nLastTime) + " failed: " + status.sLastFailure;
  } else {
    sLine = "Last picture " + LocalClockText(status.nLastTime) + " " + status.sLastVerb;
    if (status.nLastBytes >= 0) sLine += ", " + ShortSizeText(status.nLastBytes);
  }
  if (status.nextCapture) sLine += " \u2014 next at " + LocalClockText(*status.nextCapture);
  return sLine;
}

}  // namespace corvisk

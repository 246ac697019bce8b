#include "platform/stringtable.h"

#include <array>
#include <utility>

namespace corvisk {
namespace {

struct Entry {
  uint32_t nId;
  const char* pszText;
};

// Texts exactly as the program shows them, misspellings of the originals included.
constexpr std::array kTable{
    Entry{102, "%1 from %2"},
    Entry{103, "Connected to %1"},
    Entry{104, "Resolving name: %1"},
    Entry{105, "Resolved name to %1"},
    Entry{106, "Connecting to %1"},
    Entry{107, "An error occurred while attempting to open the specified remote file, Error:%1"},
    Entry{108, "Getting file information"},
    Entry{109, "%1 to %2"},
    Entry{110, "An error occurred while attempting to transfer the file, Error:%1"},
    Entry{111, "An error occurred connecting to the server, Error:%1"},
    Entry{114, "An error occurred while downloading the file, Error:%1"},
    Entry{115, "%1% of %2 Completed"},
    Entry{116, "Retrieving the file"},
    Entry{117, "%1 of %2"},
    Entry{118, "%1 sec"},
    Entry{119, "%1 min"},
    Entry{120, "%1 min %2 sec"},
    Entry{121, "%1 Bytes"},
    Entry{122, "Uploading the file"},
    Entry{123, "%1 KB"},
    Entry{124, "An error occurred while uploading the file, Error:%1"},
    Entry{125, "%1 MB"},
    Entry{126,
          "FtpCommand method (which is required to support FTP resumes) is not available on this machine. "
          "Please upgrade to Internet Explorer 5 or later."},
    Entry{127, "%1 (%2 copied)"},
    Entry{128, "%1 Bytes/Sec"},
    Entry{130, "%1 KB/Sec"},
    Entry{132, "An error occured while opening the file to be downloaded, Error:%1"},
    Entry{133, "Aborting transfer"},
    Entry{134, "An error occured while opening the file to be uploaded, Error:%1"},
    Entry{135, "File Upload"},
    Entry{137, "An error occurred while resuming the transfer, Error:%1"},
    Entry{139, "The server reports that resume is not supported, Error:%1"},
};

}  // namespace

std::string LoadString(uint32_t nId) {
  for (const Entry& e : kTable) {
    if (e.nId == nId) return e.pszText;
  }
  return {};
}

std::string FormatInserts(std::string_view sFormat, std::string_view s1, std::string_view s2) {
  std::string sResult;
  sResult.reserve(sFormat.size() + s1.size() + s2.size());
  for (size_t i = 0; i < sFormat.size(); ++i) {
    const char c = sFormat[i];
    if (c == '%' && i + 1 < sFormat.size() && sFormat[i + 1] >= '1' && sFormat[i + 1] <= '9') {
      const char n = sFormat[++i];
      if (n == '1') sResult += s1;
      if (n == '2') sResult += s2;
      continue;
    }
    sResult += c;
  }
  return sResult;
}

std::string FormatString1(uint32_t nId, std::string_view s1) { return FormatInserts(LoadString(nId), s1); }

std::string FormatString2(uint32_t nId, std::string_view s1, std::string_view s2) {
  return FormatInserts(LoadString(nId), s1, s2);
}

}  // namespace corvisk

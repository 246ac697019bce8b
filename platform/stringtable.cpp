/*
 * Keeps the texts in a constant table, checked at compile time for duplicate ids, and fills their
 * placeholders. FormatString1 and FormatString2 pass an id to LoadString, which searches the table
 * from the start, and hand the text it returns to FormatInserts, which also works alone on a
 * format the caller supplies. The one state that changes is the atomic policy, which LoadString
 * reads only when an id is not found: it decides between an abort and an empty text.
 */
#include "platform/stringtable.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace corvisk {
namespace {

struct Entry {
  uint32_t nId;
  const char* pszText;
};

// Texts exactly as the program shows them, misspellings of the originals included.
constexpr std::array kTable{
    Entry{IDS_FILE_FROM_SERVER, "%1 from %2"},
    Entry{IDS_CONNECTED, "Connected to %1"},
    Entry{IDS_RESOLVING_NAME, "Resolving name: %1"},
    Entry{IDS_NAME_RESOLVED, "Resolved name to %1"},
    Entry{IDS_CONNECTING, "Connecting to %1"},
    Entry{IDS_OPEN_REMOTE_FAILED, "An error occurred while attempting to open the specified remote file, Error:%1"},
    Entry{IDS_GETTING_FILE_INFO, "Getting file information"},
    Entry{IDS_FILE_TO_SERVER, "%1 to %2"},
    Entry{IDS_SESSION_FAILED, "An error occurred while attempting to transfer the file, Error:%1"},
    Entry{IDS_CONNECT_FAILED, "An error occurred connecting to the server, Error:%1"},
    Entry{IDS_READ_FAILED, "An error occurred while downloading the file, Error:%1"},
    Entry{IDS_PERCENTAGE_CAPTION, "%1% of %2 Completed"},
    Entry{IDS_RETRIEVING, "Retrieving the file"},
    Entry{IDS_OF, "%1 of %2"},
    Entry{IDS_SECONDS, "%1 sec"},
    Entry{IDS_MINUTES, "%1 min"},
    Entry{IDS_MINUTES_AND_SECONDS, "%1 min %2 sec"},
    Entry{IDS_BYTES, "%1 Bytes"},
    Entry{IDS_UPLOADING, "Uploading the file"},
    Entry{IDS_KILOBYTES, "%1 KB"},
    Entry{IDS_WRITE_FAILED, "An error occurred while uploading the file, Error:%1"},
    Entry{IDS_MEGABYTES, "%1 MB"},
    Entry{IDS_NO_FTPCOMMAND,
          "FtpCommand method (which is required to support FTP resumes) is not available on this machine. "
          "Please upgrade to Internet Explorer 5 or later."},
    Entry{IDS_TIMELEFT_LINE, "%1 (%2 copied)"},
    Entry{IDS_BYTES_PER_SECOND, "%1 Bytes/Sec"},
    Entry{IDS_KB_PER_SECOND, "%1 KB/Sec"},
    Entry{IDS_OPEN_DOWNLOAD_FAILED, "An error occured while opening the file to be downloaded, Error:%1"},
    Entry{IDS_ABORTING, "Aborting transfer"},
    Entry{IDS_OPEN_UPLOAD_FAILED, "An error occured while opening the file to be uploaded, Error:%1"},
    Entry{IDS_FILE_UPLOAD, "File Upload"},
    Entry{IDS_RESUME_SEND_FAILED, "An error occurred while resuming the transfer, Error:%1"},
    Entry{IDS_RESUME_REFUSED, "The server reports that resume is not supported, Error:%1"},
};

// Compares each entry with those before it. LoadString returns the first match, so without this
// check a second entry with the same id would go unnoticed and its text would never be shown.
constexpr bool IdsAreUnique() {
  for (size_t i = 0; i < kTable.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (kTable[i].nId == kTable[j].nId) return false;
    }
  }
  return true;
}
static_assert(IdsAreUnique(), "a string id is in the table twice");

#ifdef NDEBUG
constexpr EUnknownStringId kDefaultPolicy = EUnknownStringId::ReturnEmpty;
#else
constexpr EUnknownStringId kDefaultPolicy = EUnknownStringId::Abort;
#endif
// Atomic, so that one thread may change the policy while another is inside LoadString.
std::atomic<EUnknownStringId> g_eUnknownIdPolicy{kDefaultPolicy};

}  // namespace

void SetUnknownStringIdPolicy(EUnknownStringId ePolicy) { g_eUnknownIdPolicy = ePolicy; }
EUnknownStringId GetUnknownStringIdPolicy() { return g_eUnknownIdPolicy; }

std::string LoadString(uint32_t nId) {
  for (const Entry& e : kTable) {
    if (e.nId == nId) return e.pszText;
  }
  if (g_eUnknownIdPolicy == EUnknownStringId::Abort) {
    std::fprintf(stderr, "LoadString: the string table has no id %u\n", static_cast<unsigned>(nId));
    std::abort();
  }
  // FormatInserts then gets an empty format, so the inserts are lost as well.
  return {};
}

// One pass over the format: inserted text is not scanned again, so a "%2" inside s1 comes out as
// it is. "%1% of %2" with "45" and "a.txt" gives "45% of a.txt".
std::string FormatInserts(std::string_view sFormat, std::string_view s1, std::string_view s2) {
  std::string sResult;
  sResult.reserve(sFormat.size() + s1.size() + s2.size());
  for (size_t i = 0; i < sFormat.size(); ++i) {
    const char c = sFormat[i];
    // Only one digit is read, so "%12" is the first insert followed by "2". The length test must
    // come before the look at the next character; a '%' at the very end is copied.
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

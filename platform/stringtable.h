#pragma once
// The program's string table: the user-visible texts by id, and the %1/%2 insertion that fills them.
// Every id is named here; the texts are in stringtable.cpp and nowhere else.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvisk {

// Transfer dialog: file line, status lines, caption.
constexpr uint32_t IDS_FILE_FROM_SERVER = 102;  // a download: %1 remote file, %2 server
constexpr uint32_t IDS_CONNECTED = 103;
constexpr uint32_t IDS_RESOLVING_NAME = 104;
constexpr uint32_t IDS_NAME_RESOLVED = 105;
constexpr uint32_t IDS_CONNECTING = 106;
constexpr uint32_t IDS_FILE_TO_SERVER = 109;  // an upload: %1 remote file, %2 server
constexpr uint32_t IDS_ABORTING = 133;
constexpr uint32_t IDS_FILE_UPLOAD = 135;

// FTP engine: the failures it reports (%1 is the error text) and the status texts it sets.
constexpr uint32_t IDS_OPEN_REMOTE_FAILED = 107;
constexpr uint32_t IDS_GETTING_FILE_INFO = 108;
constexpr uint32_t IDS_SESSION_FAILED = 110;
constexpr uint32_t IDS_CONNECT_FAILED = 111;
constexpr uint32_t IDS_READ_FAILED = 114;  // "...while downloading...": every failed read of the source
constexpr uint32_t IDS_RETRIEVING = 116;
constexpr uint32_t IDS_UPLOADING = 122;
constexpr uint32_t IDS_WRITE_FAILED = 124;  // "...while uploading...": every failed write to the destination
constexpr uint32_t IDS_NO_FTPCOMMAND = 126;
constexpr uint32_t IDS_OPEN_DOWNLOAD_FAILED = 132;
constexpr uint32_t IDS_OPEN_UPLOAD_FAILED = 134;
constexpr uint32_t IDS_RESUME_SEND_FAILED = 137;
constexpr uint32_t IDS_RESUME_REFUSED = 139;

// Progress display: caption, sizes, times and rates.
constexpr uint32_t IDS_PERCENTAGE_CAPTION = 115;  // %1 percentage, %2 remote file
constexpr uint32_t IDS_OF = 117;                  // %1 done of %2 total
constexpr uint32_t IDS_SECONDS = 118;
constexpr uint32_t IDS_MINUTES = 119;
constexpr uint32_t IDS_MINUTES_AND_SECONDS = 120;
constexpr uint32_t IDS_BYTES = 121;
constexpr uint32_t IDS_KILOBYTES = 123;
constexpr uint32_t IDS_MEGABYTES = 125;
constexpr uint32_t IDS_TIMELEFT_LINE = 127;  // %1 time, %2 the IDS_OF text
constexpr uint32_t IDS_BYTES_PER_SECOND = 128;
constexpr uint32_t IDS_KB_PER_SECOND = 130;

// The text with the given id. An id the table does not have is a programming error: by default a
// build without NDEBUG reports it on standard error and aborts, a release build gives the empty
// text so that a user never meets a crash for it. The test programs ask for the abort.
std::string LoadString(uint32_t nId);

enum class EUnknownStringId { ReturnEmpty, Abort };
void SetUnknownStringIdPolicy(EUnknownStringId ePolicy);
EUnknownStringId GetUnknownStringIdPolicy();

// Replaces "%1" and "%2" in pszFormat by the inserts; "%3" to "%9" are absent inserts and vanish.
// Any other '%' stays as it is, so "%1% of %2" keeps its second '%'.
std::string FormatInserts(std::string_view sFormat, std::string_view s1, std::string_view s2 = {});

// LoadString followed by FormatInserts.
std::string FormatString1(uint32_t nId, std::string_view s1);
std::string FormatString2(uint32_t nId, std::string_view s1, std::string_view s2);

}  // namespace corvisk

#include "platform/stringtable.h"

#include <gtest/gtest.h>

namespace corvisk {
namespace {

// For as long as it lives, LoadString answers an unknown id as the release program does.
class CReleaseStringPolicy {
 public:
  CReleaseStringPolicy() { SetUnknownStringIdPolicy(EUnknownStringId::ReturnEmpty); }
  ~CReleaseStringPolicy() { SetUnknownStringIdPolicy(m_eBefore); }
  CReleaseStringPolicy(const CReleaseStringPolicy&) = delete;
  CReleaseStringPolicy& operator=(const CReleaseStringPolicy&) = delete;

 private:
  const EUnknownStringId m_eBefore = GetUnknownStringIdPolicy();
};

TEST(StringTableTest, InsertsReplaceOnlyTheirMarkers) {
  EXPECT_EQ(FormatString1(IDS_PERCENTAGE_CAPTION, "42"), "42% of  Completed");  // an absent insert counts as empty
  EXPECT_EQ(FormatString2(IDS_PERCENTAGE_CAPTION, "42", "/web/cam.jpg"), "42% of /web/cam.jpg Completed");
  EXPECT_EQ(FormatString2(IDS_FILE_FROM_SERVER, "/a", "host"), "/a from host");
  EXPECT_EQ(FormatInserts("100%% %3 %", "x"), "100%%  %");
  EXPECT_EQ(FormatString1(IDS_CONNECT_FAILED, "%2 stays"),
            "An error occurred connecting to the server, Error:%2 stays");
}

// The texts the program shows, letter for letter, misspellings of the originals included. This is
// the one place in the tests that spells them out; every other test reads them from the table.
TEST(StringTableTest, TextsAreExact) {
  const struct {
    uint32_t nId;
    const char* pszText;
  } kTexts[] = {
      {IDS_FILE_FROM_SERVER, "%1 from %2"},
      {IDS_CONNECTED, "Connected to %1"},
      {IDS_RESOLVING_NAME, "Resolving name: %1"},
      {IDS_NAME_RESOLVED, "Resolved name to %1"},
      {IDS_CONNECTING, "Connecting to %1"},
      {IDS_OPEN_REMOTE_FAILED, "An error occurred while attempting to open the specified remote file, Error:%1"},
      {IDS_GETTING_FILE_INFO, "Getting file information"},
      {IDS_FILE_TO_SERVER, "%1 to %2"},
      {IDS_SESSION_FAILED, "An error occurred while attempting to transfer the file, Error:%1"},
      {IDS_CONNECT_FAILED, "An error occurred connecting to the server, Error:%1"},
      {IDS_READ_FAILED, "An error occurred while downloading the file, Error:%1"},
      {IDS_PERCENTAGE_CAPTION, "%1% of %2 Completed"},
      {IDS_RETRIEVING, "Retrieving the file"},
      {IDS_OF, "%1 of %2"},
      {IDS_SECONDS, "%1 sec"},
      {IDS_MINUTES, "%1 min"},
      {IDS_MINUTES_AND_SECONDS, "%1 min %2 sec"},
      {IDS_BYTES, "%1 Bytes"},
      {IDS_UPLOADING, "Uploading the file"},
      {IDS_KILOBYTES, "%1 KB"},
      {IDS_WRITE_FAILED, "An error occurred while uploading the file, Error:%1"},
      {IDS_MEGABYTES, "%1 MB"},
      {IDS_NO_FTPCOMMAND,
       "FtpCommand method (which is required to support FTP resumes) is not available on this machine. Please "
       "upgrade to Internet Explorer 5 or later."},
      {IDS_TIMELEFT_LINE, "%1 (%2 copied)"},
      {IDS_BYTES_PER_SECOND, "%1 Bytes/Sec"},
      {IDS_KB_PER_SECOND, "%1 KB/Sec"},
      {IDS_OPEN_DOWNLOAD_FAILED, "An error occured while opening the file to be downloaded, Error:%1"},
      {IDS_ABORTING, "Aborting transfer"},
      {IDS_OPEN_UPLOAD_FAILED, "An error occured while opening the file to be uploaded, Error:%1"},
      {IDS_FILE_UPLOAD, "File Upload"},
      {IDS_RESUME_SEND_FAILED, "An error occurred while resuming the transfer, Error:%1"},
      {IDS_RESUME_REFUSED, "The server reports that resume is not supported, Error:%1"},
  };
  for (const auto& t : kTexts) EXPECT_EQ(LoadString(t.nId), t.pszText) << t.nId;
  const CReleaseStringPolicy releasePolicy;
  EXPECT_EQ(LoadString(999), "");
}

// An id the table does not have is a programming error, which a test program reports loudly.
TEST(StringTableDeathTest, UnknownIdAbortsNamingIt) {
  EXPECT_DEATH(LoadString(999), "LoadString: the string table has no id 999");
  EXPECT_DEATH(FormatString1(112, "x"), "no id 112");
}

// The release program keeps going with an empty text, so that a user never meets a crash for it.
TEST(StringTableTest, UnknownIdGivesTheEmptyTextInARelease) {
  const CReleaseStringPolicy releasePolicy;
  EXPECT_EQ(LoadString(999), "");
  EXPECT_EQ(FormatString2(0, "a", "b"), "");
}

}  // namespace
}  // namespace corvisk

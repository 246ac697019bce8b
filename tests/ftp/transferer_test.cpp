// CFTPTransferer against a real FTP server on loopback: transfers in every mode and type, logins,
// resume, the rate limit, and each failure with its string id, error code and clean-up.

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <utility>

#include "ftptest.h"
#include "platform/inet/ftptext.h"
#include "platform/stringtable.h"

namespace corvisk::test {
namespace {

using Kind = CNotification::Kind;

// The prefix of a message: the string-table text up to its "%1".
std::string MessagePrefix(uint32_t nId) {
  const std::string s = LoadString(nId);
  // A text without "%1" makes find return npos, and substr(0, npos) then gives the whole text. So
  // for a message that takes no argument the prefix is the complete message, which ExpectOneError
  // relies on for IDS_NO_FTPCOMMAND.
  return s.substr(0, s.find("%1"));
}

// Exactly one failure was reported, with this id and code.
void ExpectOneError(const CRecordingTransferer& t, uint32_t nId, uint32_t dwCode) {
  const auto errors = t.Of(Kind::kError);
  // ASSERT_EQ returns from this helper alone: the indexing below is never reached with an empty
  // list, but the calling test carries on after the failure.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].nId, nId) << errors[0].sText;
  EXPECT_EQ(errors[0].dwCode, dwCode) << errors[0].sText;
  // rfind with position 0 can match only at the start, so this is a starts-with check: the message
  // must open with the table's own words, whatever error text follows.
  EXPECT_EQ(errors[0].sText.rfind(MessagePrefix(nId), 0), 0u) << errors[0].sText;
}

// Progress values rise strictly, by at most one chunk at a time, and end at nLast.
void ExpectProgress(const CRecordingTransferer& t, uint32_t dwChunk, uint64_t nLast) {
  const auto progress = t.Of(Kind::kProgress);
  ASSERT_FALSE(progress.empty());
  // Starting from 0 holds the first report to the same rule as the others: it must be above 0 and
  // no larger than one chunk. In a resumed transfer the count starts at 0 too, not at the resume
  // offset.
  uint64_t nPrevious = 0;
  for (const CNotification& p : progress) {
    EXPECT_GT(p.nDone, nPrevious);
    // The difference is unsigned: a value that fell would wrap round to a huge number and fail
    // here as well as in the line above.
    EXPECT_LE(p.nDone - nPrevious, dwChunk);
    nPrevious = p.nDone;
  }
  EXPECT_EQ(progress.back().nDone, nLast);
}

// The server is not started by a SetUp, since its options differ from test to test. A test that
// needs one calls StartFtp first; Prepare and Remote dereference m_pServer and must come after it.
// Tests of sessions and connections that fail use the fixture for its folder alone.
class CTransfererTest : public ::testing::Test {
 protected:
  void StartFtp(CFtpServerOptions options = {}) {
    m_pServer = StartServer(options);
    ASSERT_TRUE(m_pServer);
  }
  // A transferer for this server; downloads go into the test's own folder.
  void Prepare(CRecordingTransferer& t, bool bDownload, const std::string& sRemote, const std::string& sLocal) {
    // PointAt overwrites address, port, user name and password, so a test that wants other values
    // has to set them after Prepare. The mode, type, chunk size and time-outs are left at the
    // transferer's defaults.
    PointAt(t, *m_pServer);
    t.m_bDownload = bDownload;
    t.m_sRemoteFile = sRemote;
    t.m_sLocalFile = sLocal;
  }
  std::string Remote(const std::string& sName) const { return m_pServer->PathOf(sName); }

  CTempDir m_local;
  std::unique_ptr<CTestFtpServer> m_pServer;
};

// ---------------------------------------------------------------------------------------------------
// Uploads and downloads compared byte for byte.

struct CRoundTrip {
  // One combination of direction, connection mode, type, address family and sizes. dwChunk becomes
  // the transferer's buffer size and so bounds each progress step; nSize is the payload's length
  // and also its seed.
  const char* pszName;
  bool bDownload;
  bool bPassive;
  bool bBinary;
  const char* pszHost;
  uint32_t dwChunk;
  size_t nSize;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// output; without it a failing case would be shown as raw bytes of the struct.
void PrintTo(const CRoundTrip& c, std::ostream* pOut) { *pOut << c.pszName; }

// WithParamInterface adds the parameter to the plain fixture, so TEST_P cases share StartFtp and
// Prepare with the TEST_F tests. TestWithParam would not do here, because it derives from Test
// itself and would bring in a second base of that type.
class CRoundTripTest : public CTransfererTest, public ::testing::WithParamInterface<CRoundTrip> {};

TEST_P(CRoundTripTest, MovesEveryByte) {
  const CRoundTrip& c = GetParam();
  CFtpServerOptions options;
  options.sHost = c.pszHost;
  StartFtp(options);
  // Seeding with the size gives cases of different length different bytes, while a repeated run of
  // one case sees the same payload.
  const std::string sPayload = MakePayload(c.nSize, static_cast<uint32_t>(c.nSize));
  const std::string sLocal = m_local / "local.bin";
  CRecordingTransferer t;
  Prepare(t, c.bDownload, "/dir-less.bin", sLocal);
  t.m_bPassive = c.bPassive;
  t.m_bBinary = c.bBinary;
  t.m_dwBufferSize = c.dwChunk;
  if (c.bDownload) {
    WriteFileBytes(Remote("dir-less.bin"), sPayload);
  } else {
    WriteFileBytes(sLocal, sPayload);
  }

  ASSERT_TRUE(t.Transfer()) << (t.Of(Kind::kError).empty() ? "" : t.Of(Kind::kError)[0].sText);

  EXPECT_TRUE(t.Of(Kind::kError).empty());
  std::string sExpected = sPayload;
  // Only the ASCII download changes the content: each CR LF pair shrinks to one LF, so "A", CR,
  // LF, "B" goes from 4 bytes to 3. The three other combinations must deliver the payload
  // unchanged.
  if (!c.bBinary && c.bDownload) sExpected = CrLfToLf(sPayload);
  const std::string sResult = ReadFileBytes(c.bDownload ? sLocal : Remote("dir-less.bin"));
  EXPECT_EQ(sResult.size(), sExpected.size());
  EXPECT_TRUE(sResult == sExpected) << "content differs";
  EXPECT_EQ(ReadFileBytes(c.bDownload ? Remote("dir-less.bin") : sLocal), sPayload) << "source changed";

  // Progress counts the bytes that crossed the engine: what the server sent, or the local file.
  ExpectProgress(t, c.dwChunk, c.bDownload ? sExpected.size() : sPayload.size());
  const auto progress = t.Of(Kind::kProgress);
  if (!c.bDownload) {
    // The division rounds up, because the rest of the file needs a chunk of its own: 100000 bytes
    // in chunks of 1024 give 101023 / 1024 = 98 reports, 97 full ones and one of 672 bytes. An
    // exact multiple gets no extra report: 4096 bytes give 5119 / 1024 = 4. Downloads are held
    // only to the upper bound in ExpectProgress.
    EXPECT_EQ(progress.size(), (c.nSize + c.dwChunk - 1) / c.dwChunk);
    EXPECT_TRUE(progress.back().bKnown);
    EXPECT_EQ(progress.back().nTotal, c.nSize);
  } else if (c.bBinary) {
    EXPECT_TRUE(progress.back().bKnown);
    EXPECT_EQ(progress.back().nTotal, c.nSize);
  }
  // The lines about resolving and connecting are not expected here: CRecordingTransferer overrides
  // OnStatusCallback and stores those events as kCallback, without handing them on to the base
  // class. What remains is the text set by the transfer itself.
  const std::vector<std::string> expectedStatuses =
      c.bDownload ? std::vector<std::string>{LoadString(IDS_GETTING_FILE_INFO), LoadString(IDS_RETRIEVING)}
                  : std::vector<std::string>{LoadString(IDS_UPLOADING)};
  EXPECT_EQ(t.Statuses(), expectedStatuses);
}

// The sizes are picked against the chunks. 4096 with 1024 ends exactly on a chunk boundary, 200001
// with 7 leaves a last piece of 4 bytes, and chunks of one byte make every byte a step of its own.
// Names must be unique within the table, as they become test names.
const CRoundTrip kRoundTrips[] = {
    {"UploadActiveBinary", false, false, true, "127.0.0.1", 1024, 100000},
    {"UploadPassiveBinary", false, true, true, "127.0.0.1", 1024, 100000},
    {"DownloadActiveBinary", true, false, true, "127.0.0.1", 1024, 100000},
    {"DownloadPassiveBinary", true, true, true, "127.0.0.1", 1024, 100000},
    {"UploadActiveAscii", false, false, false, "127.0.0.1", 1024, 30000},
    {"UploadPassiveAscii", false, true, false, "127.0.0.1", 1024, 30000},
    {"DownloadActiveAscii", true, false, false, "127.0.0.1", 1024, 30000},
    {"DownloadPassiveAscii", true, true, false, "127.0.0.1", 1024, 30000},
    {"UploadActiveIpv6", false, false, true, "::1", 1024, 50000},
    {"UploadPassiveIpv6", false, true, true, "::1", 1024, 50000},
    {"DownloadActiveIpv6", true, false, true, "::1", 1024, 50000},
    {"DownloadPassiveIpv6", true, true, true, "::1", 1024, 50000},
    {"UploadOneByteChunks", false, true, true, "127.0.0.1", 1, 3000},
    {"DownloadOneByteChunks", true, true, true, "127.0.0.1", 1, 3000},
    {"UploadOddChunks", false, false, true, "127.0.0.1", 7, 200001},
    {"DownloadOddChunks", true, false, true, "127.0.0.1", 7, 200001},
    {"UploadExactMultipleOfChunk", false, true, true, "127.0.0.1", 1024, 4096},
    {"UploadLargeChunks", false, true, true, "127.0.0.1", 65536, 1000000},
    {"DownloadLargeChunks", true, false, true, "127.0.0.1", 65536, 1000000},
};

// The generator replaces GoogleTest's running numbers with the case's name, so a case can be
// picked by filter. Such names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, CRoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.pszName); });

// Other tests build on these values without setting them: those that pass 1024 to ExpectProgress
// depend on the default chunk size, and those that never set m_bDownload run as downloads. A
// changed default therefore shows up well beyond this test.
TEST_F(CTransfererTest, DefaultsAreThoseOfTheOriginal) {
  CFTPTransferer t;
  EXPECT_TRUE(t.m_bDownload);
  EXPECT_EQ(t.m_nPort, 21);
  EXPECT_TRUE(t.m_bBinary);
  EXPECT_FALSE(t.m_bPassive);
  EXPECT_EQ(t.m_dBandwidthLimit, 0.0);
  EXPECT_EQ(t.m_nResumeOffset, 0u);
  EXPECT_EQ(t.m_dwConnectTimeout, 0u);
  EXPECT_EQ(t.m_nAccessType, CFTPTransferer::accessPreconfig);
  EXPECT_EQ(t.m_dwBufferSize, 1024u);
  EXPECT_EQ(t.m_dwTimeout, 60000u);
  EXPECT_FALSE(t.IsAborting());
  EXPECT_NE(t.m_pfnFtpCommand, nullptr);
}

// The connection's notifications come first, in order, on the transfer thread, each with text.
TEST_F(CTransfererTest, NotificationsComeInOrder) {
  StartFtp();
  WriteFileBytes(m_local / "up.bin", MakePayload(5000));
  CRecordingTransferer t;
  Prepare(t, false, "/up.bin", m_local / "up.bin");
  ASSERT_TRUE(t.Transfer());
  const auto all = t.All();
  // Gives the index of the first notification of a kind, or all.size() if there is none. nId is
  // compared for callbacks alone; for status and progress entries it is ignored, hence the 0
  // passed below.
  auto firstOf = [&](Kind kind, uint32_t nId) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].kind == kind && (kind != Kind::kCallback || all[i].nId == nId)) return i;
    }
    return all.size();
  };
  const size_t nConnecting = firstOf(Kind::kCallback, inet::INTERNET_STATUS_CONNECTING_TO_SERVER);
  const size_t nConnected = firstOf(Kind::kCallback, inet::INTERNET_STATUS_CONNECTED_TO_SERVER);
  const size_t nStatus = firstOf(Kind::kStatus, 0);
  const size_t nProgress = firstOf(Kind::kProgress, 0);
  // A missing entry has the index all.size(), which would satisfy a plain "later than" comparison.
  // This line rules that out for the connected event, the chain below does so for the connecting
  // and status entries, and the progress count at the end covers the last one.
  ASSERT_LT(nConnected, all.size());
  EXPECT_LT(nConnecting, nConnected);
  EXPECT_LT(nConnected, nStatus);
  EXPECT_LT(nStatus, nProgress);
  EXPECT_EQ(all[nConnected].sText.find("127.0.0.1") != std::string::npos, true) << all[nConnected].sText;
  // CNotification takes the thread id when it is constructed, inside the override. With the
  // connection time-out at its default of 0 no second thread is involved, so the ids must match
  // the thread that called Transfer.
  for (const CNotification& n : all) EXPECT_EQ(n.thread, std::this_thread::get_id());
  // 5000 bytes in default chunks of 1024 are four full chunks, 4096 bytes, and a fifth of 904.
  EXPECT_EQ(t.ProgressCount(), 5u);
}

// ---------------------------------------------------------------------------------------------------
// Logins.

TEST_F(CTransfererTest, NamedLogin) {
  StartFtp();
  WriteFileBytes(m_local / "a.bin", "named");
  CRecordingTransferer t;
  Prepare(t, false, "/a.bin", m_local / "a.bin");
  ASSERT_TRUE(t.Transfer());
  EXPECT_EQ(ReadFileBytes(Remote("a.bin")), "named");
}

// An empty user name logs in anonymously even when a password is set; the password is not used.
TEST_F(CTransfererTest, AnonymousLoginIgnoresThePassword) {
  CFtpServerOptions options;
  options.sUser = "";
  options.bAnonymous = true;
  StartFtp(options);
  WriteFileBytes(m_local / "a.bin", "anonymous");
  CRecordingTransferer t;
  Prepare(t, false, "/a.bin", m_local / "a.bin");
  // Set after Prepare, which copies the server's own password into this field and would overwrite
  // it.
  t.m_sPassword = "not-for-anonymous";
  ASSERT_TRUE(t.Transfer()) << (t.Of(Kind::kError).empty() ? "" : t.Of(Kind::kError)[0].sText);
  EXPECT_EQ(ReadFileBytes(Remote("a.bin")), "anonymous");
}

struct CBadLogin {
  const char* pszName;
  // Kept as std::string and not as a C string, so that a NUL inside the value survives up to the
  // transferer.
  std::string sUser;
  std::string sPassword;
};

void PrintTo(const CBadLogin& c, std::ostream* pOut) { *pOut << c.pszName; }

class CBadLoginTest : public CTransfererTest, public ::testing::WithParamInterface<CBadLogin> {};

// A refused or malformed login fails the connection once; the password shows nowhere.
TEST_P(CBadLoginTest, FailsTheConnection) {
  StartFtp();
  WriteFileBytes(m_local / "a.bin", "x");
  CRecordingTransferer t;
  Prepare(t, false, "/a.bin", m_local / "a.bin");
  t.m_sUserName = GetParam().sUser;
  t.m_sPassword = GetParam().sPassword;
  EXPECT_FALSE(t.Transfer());
  const auto errors = t.Of(Kind::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].nId, IDS_CONNECT_FAILED);
  // The cases fail for different reasons, so the test asks for some error code and not for a
  // particular one.
  EXPECT_NE(errors[0].dwCode, 0u);
  // Callback information and status lines are searched too, not just the error. Every case needs a
  // non-empty password, since find returns 0 for an empty one and the check would then fail on
  // each notification.
  for (const CNotification& n : t.All()) EXPECT_EQ(n.sText.find(GetParam().sPassword), std::string::npos) << n.sText;
  EXPECT_FALSE(std::filesystem::exists(Remote("a.bin")));
  EXPECT_EQ(ReadFileBytes(m_local / "a.bin"), "x");
}

// The explicit length 8 keeps the NUL and the "x" after it; built from the bare literal, the
// string would end after six characters. An FTP command ends at CR LF, so in the line-break cases
// the DELE part would reach the server as a command of its own if it were sent as it stands.
INSTANTIATE_TEST_SUITE_P(Logins, CBadLoginTest,
                         ::testing::Values(CBadLogin{"WrongPassword", "corvisk", "wrong-secret"},
                                           CBadLogin{"UnknownUser", "nobody", "wrong-secret"},
                                           CBadLogin{"NulInPassword", "corvisk", std::string("s3cret\0x", 8)},
                                           CBadLogin{"LineBreakInUser", "corvisk\r\nDELE a.bin", "s3cret-x"},
                                           CBadLogin{"LineBreakInPassword", "corvisk", "s3cret\r\nDELE a"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// A server that echoes the password back cannot put it into a message or a status line.
TEST_F(CTransfererTest, MessagesNeverCarryThePassword) {
  CFtpServerOptions options;
  // Has to stay in capitals: pyftpdlib turns a command name into upper case before it repeats it,
  // and the searches below are case-sensitive.
  options.sPassword = "HUNTER22";
  StartFtp(options);
  CRecordingTransferer t;
  PointAt(t, *m_pServer);
  // The steps of Transfer are made by hand, because the connection must stay open for a raw
  // command. The order is fixed: the session first, then the connection whose handle the command
  // uses.
  ASSERT_TRUE(t.CreateSession());
  ASSERT_TRUE(t.Connect());
  // pyftpdlib names an unknown command in its reply.
  ASSERT_TRUE(t.m_pfnFtpCommand(t.m_hConnection.load(), false, inet::FTP_TRANSFER_TYPE_BINARY, "HUNTER22", 0, nullptr));
  // A precondition of the test: unless the reply really carries the word, its absence from the
  // message below would prove nothing about the masking.
  ASSERT_NE(inet::GetLastResponseText().find("HUNTER22"), std::string::npos);
  const std::string sMessage = t.FormatErrorMessage(IDS_RESUME_REFUSED, inet::ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(sMessage.find("HUNTER22"), std::string::npos) << sMessage;
  EXPECT_NE(sMessage.find("********"), std::string::npos) << sMessage;
  // Transfer is not run here, so its clean-up does not happen and the handles are closed
  // explicitly.
  t.CloseHandles();
}

// The password is masked in what the server said, never in the program's own words: a password
// that is a piece of them ("pass" in "password") leaves every message and status line as it is.
TEST(MaskTest, OnlyTheServersWordsAreMasked) {
  const uint32_t kIds[] = {IDS_OPEN_REMOTE_FAILED, IDS_SESSION_FAILED, IDS_CONNECT_FAILED, IDS_READ_FAILED,
                           IDS_WRITE_FAILED,       IDS_RESUME_SEND_FAILED, IDS_RESUME_REFUSED};
  const uint32_t kCodes[] = {inet::ERROR_INTERNET_INCORRECT_PASSWORD, inet::ERROR_INTERNET_INCORRECT_USER_NAME,
                             inet::ERROR_INTERNET_LOGIN_FAILURE,      inet::ERROR_INTERNET_CANNOT_CONNECT,
                             inet::ERROR_INTERNET_TIMEOUT,            inet::ERROR_FTP_TLS_NOT_OFFERED,
                             inet::ERROR_INTERNET_NAME_NOT_RESOLVED,  inet::ERROR_INTERNET_INVALID_CA,
                             ECONNREFUSED,                            ENOSPC};
  const std::string sReply = "530 Sorry, the password pass-word is not a valid one.\r\n";
  // All four words occur in the reply above, so masking has something to replace each time. A
  // search over the finished message instead of the reply would also hit the table's texts
  // wherever they contain one of these words.
  for (const char* pszPassword : {"pass", "word", "the", "a"}) {
    SCOPED_TRACE(pszPassword);
    CRecordingTransferer t;
    t.m_sPassword = pszPassword;
    for (const uint32_t nId : kIds) {
      for (const uint32_t dwCode : kCodes) {
        // For these codes the error text comes from the client or the system, not from a server,
        // so the message must equal the plain formatting of the table's text.
        EXPECT_EQ(t.FormatErrorMessage(nId, dwCode), FormatString1(nId, GetErrorText(dwCode)));
      }
      // Plants a reply as if a call had just failed with it, so no server is needed.
      // ERROR_INTERNET_EXTENDED_ERROR is the code for which the message quotes that reply; the
      // expected value masks the reply first and puts it into the table's text afterwards, which
      // keeps the table's words out of the masking.
      inet::SetCallOutcome({inet::ERROR_INTERNET_EXTENDED_ERROR, 530, sReply});
      EXPECT_EQ(t.FormatErrorMessage(nId, inet::ERROR_INTERNET_EXTENDED_ERROR),
                FormatString1(nId, inet::MaskSecret(sReply, pszPassword)));
    }
    EXPECT_EQ(t.LastReplyText(), inet::MaskSecret(sReply, pszPassword));
    EXPECT_EQ(t.LastReplyText().find(std::string(" ") + pszPassword), std::string::npos);
    // Status lines are the program's words and the settings' names.
    t.SetStatusFormat(IDS_RESOLVING_NAME, "cam.passageway.example.org");
    t.SetStatusId(IDS_UPLOADING);
    // The host name contains "pass" and "a" as pieces, so masking a status line would visibly
    // damage it.
    EXPECT_EQ(t.Statuses(), (std::vector<std::string>{FormatString1(IDS_RESOLVING_NAME, "cam.passageway.example.org"),
                                                      LoadString(IDS_UPLOADING)}));
  }
}

// ---------------------------------------------------------------------------------------------------
// Empty and missing files.

TEST_F(CTransfererTest, EmptyFiles) {
  StartFtp();
  WriteFileBytes(m_local / "empty.bin", "");
  CRecordingTransferer up;
  Prepare(up, false, "/empty.bin", m_local / "empty.bin");
  ASSERT_TRUE(up.Transfer());
  EXPECT_TRUE(std::filesystem::exists(Remote("empty.bin")));
  EXPECT_EQ(std::filesystem::file_size(Remote("empty.bin")), 0u);
  // Progress follows a chunk that was moved, and an empty file has none. The end of the transfer
  // is therefore not announced by a progress call, and a caller cannot rely on getting at least
  // one.
  EXPECT_EQ(up.ProgressCount(), 0u);

  CRecordingTransferer down;
  Prepare(down, true, "/empty.bin", m_local / "copy.bin");
  ASSERT_TRUE(down.Transfer());
  // The local file must be there even though no byte arrived: an empty download is a success, and
  // the removal of new files applies to failed ones.
  EXPECT_TRUE(std::filesystem::exists(m_local / "copy.bin"));
  EXPECT_EQ(std::filesystem::file_size(m_local / "copy.bin"), 0u);
  EXPECT_EQ(down.ProgressCount(), 0u);
  EXPECT_TRUE(down.Of(Kind::kError).empty());
}

// A missing remote file: IDS_OPEN_REMOTE_FAILED; a local file the download created is removed, one that was there
// stays (emptied, as every download without resume empties it).
TEST_F(CTransfererTest, DownloadOfAMissingFile) {
  StartFtp();
  CRecordingTransferer fresh;
  Prepare(fresh, true, "/missing.bin", m_local / "new.bin");
  EXPECT_FALSE(fresh.Transfer());
  ASSERT_EQ(fresh.Of(Kind::kError).size(), 1u);
  EXPECT_EQ(fresh.Of(Kind::kError)[0].nId, IDS_OPEN_REMOTE_FAILED);
  EXPECT_EQ(fresh.Of(Kind::kError)[0].dwCode, inet::ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_NE(fresh.Of(Kind::kError)[0].sText.find("550"), std::string::npos) << fresh.Of(Kind::kError)[0].sText;
  EXPECT_FALSE(std::filesystem::exists(m_local / "new.bin"));
  EXPECT_EQ(fresh.ProgressCount(), 0u);

  WriteFileBytes(m_local / "old.bin", "precious");
  CRecordingTransferer existing;
  Prepare(existing, true, "/missing.bin", m_local / "old.bin");
  EXPECT_FALSE(existing.Transfer());
  EXPECT_EQ(existing.Of(Kind::kError).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(m_local / "old.bin"));
}

TEST_F(CTransfererTest, UploadIntoAMissingFolderLeavesTheLocalFileAlone) {
  StartFtp();
  WriteFileBytes(m_local / "a.bin", "keep me");
  CRecordingTransferer t;
  Prepare(t, false, "/no/such/folder/a.bin", m_local / "a.bin");
  EXPECT_FALSE(t.Transfer());
  ASSERT_EQ(t.Of(Kind::kError).size(), 1u);
  EXPECT_EQ(t.Of(Kind::kError)[0].nId, IDS_OPEN_REMOTE_FAILED);
  // The clean-up after a failure may remove a local file only for a download; here the local file
  // is the source.
  EXPECT_EQ(ReadFileBytes(m_local / "a.bin"), "keep me");
}

// ---------------------------------------------------------------------------------------------------
// Resume.

TEST_F(CTransfererTest, ResumedUploadGoesOnWhereTheRemoteFileStopped) {
  StartFtp();
  const std::string sPayload = MakePayload(50000);
  WriteFileBytes(m_local / "a.bin", sPayload);
  // The server already holds the first 20000 bytes, matching the offset set below. A remote file
  // of another length would not fit the offset, and the joined result could not equal the payload.
  WriteFileBytes(Remote("a.bin"), sPayload.substr(0, 20000));
  CRecordingTransferer t;
  Prepare(t, false, "/a.bin", m_local / "a.bin");
  t.m_nResumeOffset = 20000;
  ASSERT_TRUE(t.Transfer());
  EXPECT_TRUE(ReadFileBytes(Remote("a.bin")) == sPayload);
  // Progress counts what this run sent, 50000 - 20000 = 30000 bytes, while nTotal stays the size
  // of the whole file. A percentage worked out from the two needs the resume offset added first.
  ExpectProgress(t, 1024, 30000);
  EXPECT_EQ(t.Of(Kind::kProgress).back().nTotal, 50000u);
}

TEST_F(CTransfererTest, ResumedDownloadCutsTheLocalFileAndAppends) {
  StartFtp();
  const std::string sPayload = MakePayload(50000);
  WriteFileBytes(Remote("a.bin"), sPayload);
  // The local file has 27000 bytes: 20000 good ones and 7000 that belong to no part of the
  // payload. The engine has to cut at the offset before it appends the remaining 30000; appending
  // without the cut would leave 57000 bytes with the stray block in the middle.
  WriteFileBytes(m_local / "a.bin", sPayload.substr(0, 20000) + std::string(7000, 'G'));
  CRecordingTransferer t;
  Prepare(t, true, "/a.bin", m_local / "a.bin");
  t.m_nResumeOffset = 20000;
  ASSERT_TRUE(t.Transfer());
  EXPECT_TRUE(ReadFileBytes(m_local / "a.bin") == sPayload);
  ExpectProgress(t, 1024, 30000);
  EXPECT_TRUE(t.Of(Kind::kProgress).back().bKnown);
  EXPECT_EQ(t.Of(Kind::kProgress).back().nTotal, 50000u);
}

// A download without resume onto an existing, longer file leaves exactly the remote content.
TEST_F(CTransfererTest, DownloadOntoALongerFileReplacesIt) {
  StartFtp();
  WriteFileBytes(Remote("a.bin"), "short");
  // Without emptying the file first, "short" would overwrite 5 bytes and 9995 of the old ones
  // would remain behind it.
  WriteFileBytes(m_local / "a.bin", std::string(10000, 'L'));
  CRecordingTransferer t;
  Prepare(t, true, "/a.bin", m_local / "a.bin");
  ASSERT_TRUE(t.Transfer());
  EXPECT_EQ(ReadFileBytes(m_local / "a.bin"), "short");
}

// A server without REST: IDS_RESUME_REFUSED with the server's reply as the error text; nothing is opened.
TEST_F(CTransfererTest, ServerThatRefusesResume) {
  CFtpServerOptions options;
  options.bNoRest = true;
  StartFtp(options);
  WriteFileBytes(Remote("a.bin"), MakePayload(5000));
  WriteFileBytes(m_local / "up.bin", MakePayload(5000));
  for (bool bDownload : {true, false}) {
    SCOPED_TRACE(bDownload ? "download" : "upload");
    CRecordingTransferer t;
    Prepare(t, bDownload, bDownload ? "/a.bin" : "/up.bin", m_local / (bDownload ? "new.bin" : "up.bin"));
    // Any offset above 0 makes the transfer a resume, which depends on REST; with 0 this server
    // would serve both directions normally.
    t.m_nResumeOffset = 100;
    EXPECT_FALSE(t.Transfer());
    ExpectOneError(t, IDS_RESUME_REFUSED, inet::ERROR_INTERNET_EXTENDED_ERROR);
    const std::string sMessage = t.Of(Kind::kError)[0].sText;
    // Cuts off the table's words to leave the part that came from the server. A reply starting
    // with 5 is a permanent refusal in FTP, and it must name REST, which shows that it is the
    // answer to this command and not to an earlier one.
    const std::string sReply = sMessage.substr(MessagePrefix(IDS_RESUME_REFUSED).size());
    EXPECT_EQ(sReply.substr(0, 1), "5") << sMessage;
    EXPECT_NE(sReply.find("REST"), std::string::npos) << sMessage;
    EXPECT_EQ(t.ProgressCount(), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(m_local / "new.bin"));
  EXPECT_FALSE(std::filesystem::exists(Remote("up.bin")));
  // MakePayload gives the same bytes for the same size and seed, so calling it again yields the
  // original content without keeping a copy.
  EXPECT_TRUE(ReadFileBytes(m_local / "up.bin") == MakePayload(5000));
}

// Without the raw command facility a resume fails with IDS_NO_FTPCOMMAND and 120; a whole transfer still works.
TEST_F(CTransfererTest, ResumeNeedsTheRawCommand) {
  StartFtp();
  WriteFileBytes(Remote("a.bin"), "whole");
  CRecordingTransferer resumed;
  Prepare(resumed, true, "/a.bin", m_local / "r.bin");
  resumed.m_pfnFtpCommand = nullptr;
  resumed.m_nResumeOffset = 2;
  EXPECT_FALSE(resumed.Transfer());
  ExpectOneError(resumed, IDS_NO_FTPCOMMAND, 120);
  // The text takes no error text, so the whole message can be compared and not just its beginning.
  EXPECT_EQ(resumed.Of(Kind::kError)[0].sText, LoadString(IDS_NO_FTPCOMMAND));

  CRecordingTransferer whole;
  Prepare(whole, true, "/a.bin", m_local / "w.bin");
  // The offset stays 0 here, no REST has to be sent, and the null pointer is never needed.
  whole.m_pfnFtpCommand = nullptr;
  ASSERT_TRUE(whole.Transfer());
  EXPECT_EQ(ReadFileBytes(m_local / "w.bin"), "whole");
}

// ---------------------------------------------------------------------------------------------------
// Rate limit: the average rate since the loop began stays at the limit, so the transfer takes about
// size / limit. Measured as a ratio, with room for a slow machine.

TEST_F(CTransfererTest, RateLimitHoldsTheAverageRate) {
  StartFtp();
  constexpr size_t kSize = 1200000;
  constexpr double kLimit = 1000.0;  // bytes per millisecond: 1.2 s for the payload
  // 1200000 bytes at 1000 bytes per millisecond are 1200 ms.
  const double dExpectedMs = kSize / kLimit;
  WriteFileBytes(m_local / "up.bin", MakePayload(kSize));
  WriteFileBytes(Remote("down.bin"), MakePayload(kSize));
  for (bool bDownload : {false, true}) {
    SCOPED_TRACE(bDownload ? "download" : "upload");
    CRecordingTransferer t;
    Prepare(t, bDownload, bDownload ? "/down.bin" : "/up.bin", m_local / (bDownload ? "down.bin" : "up.bin"));
    t.m_dBandwidthLimit = kLimit;
    // No pause is made before the first millisecond of the loop is over; on a fast machine the whole
    // payload could pass in less, so the first chunk takes a little longer.
    bool bFirst = true;
    t.m_onProgress = [&](uint64_t) {
      // std::exchange returns the old value and stores false, so the pause happens once per
      // transfer. The callback runs on the thread that called Transfer, this one, so bFirst needs
      // no lock.
      if (std::exchange(bFirst, false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.Transfer());
    const double dElapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The accepted span is 1080 to 4800 ms. The lower bound is the real check of the limit; the
    // upper one is wide because the measured time also includes login and connection, which the
    // limit does not cover.
    EXPECT_GT(dElapsedMs / dExpectedMs, 0.9);
    EXPECT_LT(dElapsedMs / dExpectedMs, 4.0);
  }
}

// ---------------------------------------------------------------------------------------------------
// Local files that cannot be opened, read or written.

struct CLocalFault {
  // A local path that must fail, with the string id and errno expected. bLocalRemains tells
  // whether the path exists afterwards: true for folders and devices, which the clean-up must
  // leave in place, false where nothing existed and nothing may be left over.
  const char* pszName;
  bool bDownload;
  std::string sLocal;  // "@" stands for the test's folder
  uint32_t nId;
  int nErrno;
  bool bLocalRemains;
};

void PrintTo(const CLocalFault& c, std::ostream* pOut) { *pOut << c.pszName; }

class CLocalFaultTest : public CTransfererTest, public ::testing::WithParamInterface<CLocalFault> {};

TEST_P(CLocalFaultTest, ReportsOnceWithTheOsError) {
  const CLocalFault& c = GetParam();
  StartFtp();
  // The remote file exists in every case, so a failed download can be put down to the local side
  // alone.
  WriteFileBytes(Remote("a.bin"), MakePayload(20000));
  std::string sLocal = c.sLocal;
  // "@/folder" becomes the temporary folder's path plus "/folder"; paths such as "/dev/full" have
  // no mark and are used unchanged.
  if (sLocal[0] == '@') sLocal = m_local.Path() + sLocal.substr(1);
  std::filesystem::create_directory(m_local / "folder");
  CRecordingTransferer t;
  Prepare(t, c.bDownload, "/a.bin", sLocal);
  EXPECT_FALSE(t.Transfer());
  ExpectOneError(t, c.nId, static_cast<uint32_t>(c.nErrno));
  EXPECT_EQ(std::filesystem::exists(sLocal), c.bLocalRemains);
}

const CLocalFault kLocalFaults[] = {
    {"UploadOfAFolder", false, "@/folder", IDS_OPEN_UPLOAD_FAILED, EISDIR, true},
    {"UploadOfAMissingFile", false, "@/missing.bin", IDS_OPEN_UPLOAD_FAILED, ENOENT, false},
    {"DownloadIntoAMissingFolder", true, "@/no/such.bin", IDS_OPEN_DOWNLOAD_FAILED, ENOENT, false},
    {"DownloadOntoAFolder", true, "@/folder", IDS_OPEN_DOWNLOAD_FAILED, EISDIR, true},
    // Every download cuts its local file to the resume offset; a device cannot be cut.
    {"DownloadOntoADevice", true, "/dev/full", IDS_RESUME_REFUSED, EINVAL, true},
    // Reading this file fails with EIO at offset 0, after it opened fine.
    {"UploadOfAnUnreadableFile", false, "/proc/self/mem", IDS_READ_FAILED, EIO, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, CLocalFaultTest, ::testing::ValuesIn(kLocalFaults),
                         [](const auto& info) { return std::string(info.param.pszName); });

// A local write that fails part way (the file size limit): IDS_WRITE_FAILED with the OS error, and the partial
// download is removed.
TEST_F(CTransfererTest, DownloadWhoseLocalWriteFails) {
  StartFtp();
  WriteFileBytes(Remote("a.bin"), MakePayload(100000));
  CRecordingTransferer t;
  Prepare(t, true, "/a.bin", m_local / "a.bin");

  // Lowers the file size limit for as long as the object lives. The limit and the signal setting
  // belong to the whole process, so the destructor must put both back before later code writes a
  // file.
  struct CFileSizeLimit {
    rlimit saved{};
    void (*pPrevious)(int) = nullptr;
    CFileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      // Going over the limit raises SIGXFSZ, whose default action ends the process. With the
      // signal ignored, the write fails with EFBIG instead, which is the error the engine has to
      // report.
      pPrevious = std::signal(SIGXFSZ, SIG_IGN);
      rlimit limited = saved;
      // Only the soft limit changes. The hard limit keeps its value, since a process without
      // privileges could not raise it again in the destructor.
      limited.rlim_cur = 10000;
      ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~CFileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, pPrevious);
    }
  };
  bool bResult = true;
  {
    // The inner block ends the limit right after Transfer, before any check can write output of
    // its own.
    CFileSizeLimit limit;
    bResult = t.Transfer();
  }
  EXPECT_FALSE(bResult);
  ExpectOneError(t, IDS_WRITE_FAILED, EFBIG);
  EXPECT_FALSE(std::filesystem::exists(m_local / "a.bin"));
  // Nine chunks of 1024 bytes, 9216 in all, fit under the limit of 10000; a tenth would reach
  // 10240 and fails. Shorter reads would give more and smaller steps, hence "at least".
  EXPECT_GE(t.ProgressCount(), 9u);
}

// ---------------------------------------------------------------------------------------------------
// Session and connection failures.

TEST_F(CTransfererTest, UnknownAccessTypeOpensNoSession) {
  CRecordingTransferer t;
  t.m_sServer = "127.0.0.1";
  t.m_bDownload = false;
  t.m_sLocalFile = m_local / "a.bin";
  WriteFileBytes(t.m_sLocalFile, "x");
  t.m_nAccessType = 3;
  EXPECT_FALSE(t.Transfer());
  ASSERT_EQ(t.Of(Kind::kError).size(), 1u);
  EXPECT_EQ(t.Of(Kind::kError)[0].nId, IDS_SESSION_FAILED);
  // No callback at all shows that the failure came before any attempt to reach a server.
  EXPECT_TRUE(t.Of(Kind::kCallback).empty());
}

TEST_F(CTransfererTest, ProxyAccessIsRefusedAtConnect) {
  // The port accepts connections and never answers. If the proxy setting were ignored, the engine
  // would wait here and end with a time-out, not with the code expected below.
  CSilentServer silent;
  CRecordingTransferer t;
  t.m_sServer = "127.0.0.1";
  t.m_nPort = silent.Port();
  t.m_bDownload = false;
  t.m_sLocalFile = m_local / "a.bin";
  WriteFileBytes(t.m_sLocalFile, "x");
  t.m_nAccessType = CFTPTransferer::accessProxy;
  t.m_sProxy = "proxy.invalid:8080";
  EXPECT_FALSE(t.Transfer());
  ExpectOneError(t, IDS_CONNECT_FAILED, inet::ERROR_INTERNET_INVALID_OPTION);
}

TEST_F(CTransfererTest, RefusedConnection) {
  // The socket stays bound for the whole test, so no other program can take the port and answer on
  // it.
  CSilentServer closed("127.0.0.1", false);
  CRecordingTransferer t;
  t.m_sServer = "127.0.0.1";
  t.m_nPort = closed.Port();
  t.m_sLocalFile = m_local / "a.bin";
  EXPECT_FALSE(t.Transfer());
  const auto errors = t.Of(Kind::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].nId, IDS_CONNECT_FAILED);
  // The refusal may be reported as the client's own code or as the system's errno; either is
  // accepted.
  EXPECT_TRUE(errors[0].dwCode == inet::ERROR_INTERNET_CANNOT_CONNECT || errors[0].dwCode == ECONNREFUSED)
      << errors[0].dwCode;
  EXPECT_FALSE(std::filesystem::exists(m_local / "a.bin"));
}

// The client's own time-out ends a connection to a server that never greets.
TEST_F(CTransfererTest, SilentServerTimesOutInTheClient) {
  CSilentServer silent;
  CRecordingTransferer t;
  t.m_sServer = "127.0.0.1";
  t.m_nPort = silent.Port();
  t.m_sLocalFile = m_local / "a.bin";
  // 300 ms in place of the default 60000, which would outlast the 30 s guard below and be taken
  // for a hang.
  t.m_dwTimeout = 300;
  EXPECT_FALSE(WithinSeconds(30, [&] { return t.Transfer(); }));
  ExpectOneError(t, IDS_CONNECT_FAILED, inet::ERROR_INTERNET_TIMEOUT);
}

// The connection time-out on its own thread: IDS_CONNECT_FAILED with 1460, the session closed, the thread gone.
TEST_F(CTransfererTest, ConnectionTimeoutThread) {
  CSilentServer silent;
  CRecordingTransferer t;
  t.m_sServer = "127.0.0.1";
  t.m_nPort = silent.Port();
  // m_dwTimeout keeps its 60000 ms, so only the connection time-out can end the wait within the
  // guard's 30 s. The two also differ in their code: this one reports 1460, the client's own
  // ERROR_INTERNET_TIMEOUT.
  t.m_dwConnectTimeout = 300;
  ASSERT_TRUE(t.CreateSession());
  EXPECT_FALSE(WithinSeconds(30, [&] { return t.Connect(); }));
  ExpectOneError(t, IDS_CONNECT_FAILED, 1460);
  EXPECT_EQ(t.Of(Kind::kError)[0].sText, MessagePrefix(IDS_CONNECT_FAILED) + GetErrorText(1460));
  // Connect was called directly, so these handles were cleared by its own failure path and not by
  // the clean-up of Transfer. After such a failure a new attempt has to begin with CreateSession.
  EXPECT_EQ(t.m_hSession.load(), nullptr);
  EXPECT_EQ(t.m_hConnection.load(), nullptr);
}

// With a time-out that does not expire the connection is made on the connection thread, whose
// notifications reach the override from there.
TEST_F(CTransfererTest, ConnectionThreadThatSucceeds) {
  StartFtp();
  WriteFileBytes(Remote("a.bin"), "via thread");
  CRecordingTransferer t;
  Prepare(t, true, "/a.bin", m_local / "a.bin");
  t.m_dwConnectTimeout = 20000;
  ASSERT_TRUE(t.Transfer());
  EXPECT_EQ(ReadFileBytes(m_local / "a.bin"), "via thread");
  const auto callbacks = t.Of(Kind::kCallback);
  ASSERT_FALSE(callbacks.empty());
  // The override runs on the connection thread here, at the same time as the caller waits. An
  // override that touches shared data therefore needs a lock, as CRecordingTransferer has in Add.
  EXPECT_NE(callbacks.front().thread, std::this_thread::get_id());
}

// ---------------------------------------------------------------------------------------------------
// Error texts.

TEST(ErrorTextTest, TextsOfTheClientTheSystemAndNone) {
  EXPECT_NE(GetErrorText(ENOENT).find(std::strerror(ENOENT)), std::string::npos);
  EXPECT_FALSE(GetErrorText(inet::ERROR_INTERNET_TIMEOUT).empty());
  EXPECT_FALSE(GetErrorText(1460).empty());
  // A code that neither source knows may give any text, even an empty one; only its length is
  // bounded.
  EXPECT_LE(GetErrorText(0xFFFFFFF0u).size(), 4095u);
  CFTPTransferer t;
  // The equality also fixes the layout: the error text stands at the very end of this message,
  // with nothing of the table's text after it.
  EXPECT_EQ(t.FormatErrorMessage(IDS_WRITE_FAILED, ENOSPC), MessagePrefix(IDS_WRITE_FAILED) + GetErrorText(ENOSPC));
  EXPECT_NE(GetErrorText(ENOSPC).find(std::strerror(ENOSPC)), std::string::npos);
}

}  // namespace
}  // namespace corvisk::test

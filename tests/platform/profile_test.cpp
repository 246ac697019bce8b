/*
 * Feeds ini text and files to the profile reader and checks the settings that come out, from
 * single numbers up to whole files. Text goes through CProfileFile::Parse and files through
 * CProfileFile::Load, and the lookups by section and key then run on the resulting object. Number
 * texts are also given straight to ParseProfileInt and ReadProfileInt, which have to agree on the
 * value. Much of the input is damaged or extreme, because the reader has to come back with a
 * default or an empty profile instead of failing. The tests share no state, and those that need
 * files make their own temporary folder.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "envguard.h"
#include "testutil.h"

namespace corvisk {
namespace {

struct IntCase {
  const char* pszText;
  int32_t nExpected;
};

class ParseProfileIntTest : public testing::TestWithParam<IntCase> {};

TEST_P(ParseProfileIntTest, ReadsLeadingNumber) {
  EXPECT_EQ(ParseProfileInt(GetParam().pszText), GetParam().nExpected) << "text: " << GetParam().pszText;
}

// The number has to start at the first character: one optional minus, then decimal digits up to
// the first other character. So "12abc" gives 12 and "0x10" gives 0, while " 5", "+5" and "--3"
// have no digit where one is needed and give 0. Too large a value keeps its low 32 bits, which
// turns 4294967295 into -1.
INSTANTIATE_TEST_SUITE_P(Cases, ParseProfileIntTest,
                         testing::Values(IntCase{"0", 0}, IntCase{"320", 320}, IntCase{"-1", -1},
                                         IntCase{"12abc", 12}, IntCase{"abc", 0}, IntCase{"-", 0},
                                         IntCase{"0x10", 0}, IntCase{"+5", 0}, IntCase{"--3", 0},
                                         IntCase{"2147483647", 2147483647}, IntCase{"-2147483648", INT32_MIN},
                                         IntCase{"4294967295", -1},
                                         // wraps modulo 2^32: 99999999999 = 23 * 2^32 + 1215752191
                                         IntCase{"99999999999", 1215752191}, IntCase{"65557", 65557},
                                         IntCase{" 5", 0}));

// What the reading left out, for the warning that names it.
TEST(ReadProfileIntTest, TellsWhatTheReadingLeftOut) {
  // bNumber says that digits were read, bTrailing that text was left after the reading stopped,
  // bWrapped that the value did not fit 32 signed bits. A lone "-" is taken as a sign, so it has
  // neither a number nor a rest, whereas "yes" is all rest. -2147483649 is one below the range and
  // wraps round to INT32_MAX.
  const struct {
    const char* pszText;
    int32_t nValue;
    bool bNumber, bTrailing, bWrapped;
  } cases[] = {
      {"60", 60, true, false, false},          {"60s", 60, true, true, false},
      {"10 000", 10, true, true, false},       {"1e9", 1, true, true, false},
      {"yes", 0, false, true, false},          {"-", 0, false, false, false},
      {"2147483647", 2147483647, true, false, false}, {"2147483648", INT32_MIN, true, false, true},
      {"-2147483648", INT32_MIN, true, false, false}, {"-2147483649", INT32_MAX, true, false, true},
      {"99999999999", 1215752191, true, false, true}, {"999999999999999999999x", ParseProfileInt("999999999999999999999"), true, true, true},
  };
  for (const auto& c : cases) {
    const CProfileIntReading r = ReadProfileInt(c.pszText);
    EXPECT_EQ(r.nValue, c.nValue) << c.pszText;
    EXPECT_EQ(r.nValue, ParseProfileInt(c.pszText)) << c.pszText;
    EXPECT_EQ(r.bNumber, c.bNumber) << c.pszText;
    EXPECT_EQ(r.bTrailing, c.bTrailing) << c.pszText;
    EXPECT_EQ(r.bWrapped, c.bWrapped) << c.pszText;
    EXPECT_EQ(r.IsPlain(), c.bNumber && !c.bTrailing && !c.bWrapped) << c.pszText;
  }
}

// The lines of sections and keys, counted as the line ends are (CRLF is one end), and the keys
// that stand before any section.
TEST(ProfileFileTest, KnowsTheLineOfEverySectionAndKey) {
  const CProfileFile profile = CProfileFile::Parse("Width=640\r\n; comment\r\n\r\n[Genral]\rHeight=480\n[General]\nFile=a\n");
  ASSERT_EQ(profile.EntriesOutsideSections().size(), 1u);
  EXPECT_EQ(profile.EntriesOutsideSections()[0].sKey, "Width");
  EXPECT_EQ(profile.EntriesOutsideSections()[0].nLine, 1);
  ASSERT_EQ(profile.Sections().size(), 2u);
  // A section name nobody asks for is still kept as written.
  EXPECT_EQ(profile.Sections()[0].sName, "Genral");
  EXPECT_EQ(profile.Sections()[0].nLine, 4);
  EXPECT_EQ(profile.Sections()[1].nLine, 6);
  ASSERT_EQ(profile.Entries().size(), 2u);
  EXPECT_EQ(profile.Entries()[0].nLine, 5);
  // nSection is an index into Sections(), so 0 ties Height to [Genral].
  EXPECT_EQ(profile.Entries()[0].nSection, 0u);
  const CProfileFile::CEntry* pFile = profile.FindEntry("general", "FILE");
  ASSERT_NE(pFile, nullptr);
  EXPECT_EQ(pFile->nLine, 7);
  EXPECT_EQ(profile.FindEntry("General", "Width"), nullptr);  // before any section: never read
}

TEST(ExpandHomeFolderTest, OnlyALeadingTildeSlashIsTheHomeFolder) {
  // HOME ends in a slash here, and the expanded path must still have just one at the join.
  const test::CScopedEnv home{{"HOME", "/home/cam/"}};
  EXPECT_EQ(ExpandHomeFolder("~/pics/a.jpg"), "/home/cam/pics/a.jpg");
  EXPECT_EQ(ExpandHomeFolder("~"), "~");
  EXPECT_EQ(ExpandHomeFolder("~cam/a.jpg"), "~cam/a.jpg");
  EXPECT_EQ(ExpandHomeFolder("/srv/~/a.jpg"), "/srv/~/a.jpg");
  EXPECT_EQ(ExpandHomeFolder("a.jpg"), "a.jpg");
}

TEST(ProfileFileTest, AbsentKeysAndEmptyValuesGiveTheDefault) {
  // All three values end up empty, by having no text, only a pair of quotes or only blanks, and so
  // count as absent.
  const CProfileFile profile = CProfileFile::Parse("[General]\nWidth=\nFile=\"\"\nHeight=  \n");
  EXPECT_EQ(profile.GetInt("General", "Width", 7), 7);
  EXPECT_EQ(profile.GetInt("General", "Height", 8), 8);
  EXPECT_EQ(profile.GetInt("General", "Missing", -1), -1);
  EXPECT_EQ(profile.GetString("General", "File", "d"), "d");
  EXPECT_EQ(profile.GetString("Other", "Width"), "");
}

TEST(ProfileFileTest, TextsLoseSurroundingBlanksAndOnePairOfQuotes) {
  // Blanks are trimmed before the quotes come off, so blanks inside the quotes survive. Only one
  // matching outer pair goes: the single quotes around "both" are removed and the double ones
  // stay. A value runs from the first equals sign, so a=b is kept whole.
  const CProfileFile profile = CProfileFile::Parse(
      "[General]\n"
      "  File  =   /tmp/my pics/a.jpg  \t\n"
      "User=\"  spaced  \"\n"
      "Password='\"both\"'\n"
      "Server=\"unbalanced\n"
      "RemoteFile=a=b\n");
  EXPECT_EQ(profile.GetString("General", "File"), "/tmp/my pics/a.jpg");
  EXPECT_EQ(profile.GetString("General", "User"), "  spaced  ");
  EXPECT_EQ(profile.GetString("General", "Password"), "\"both\"");
  EXPECT_EQ(profile.GetString("General", "Server"), "\"unbalanced");
  EXPECT_EQ(profile.GetString("General", "RemoteFile"), "a=b");
}

TEST(ProfileFileTest, SectionsAndKeysIgnoreCaseAndTheFirstOccurrenceWins) {
  // Sections of the same name act as one: Width comes from the first [GENERAL], but Height is
  // found only in the later [General], since the indented line with Height=5 is a comment.
  const CProfileFile profile = CProfileFile::Parse(
      "; a comment\n"
      "Width=1\n"  // before any section: not in General
      "[other]\nWidth=2\n"
      "[GENERAL]\nwidth=320\n  ; Height=5\nWIDTH=640\n"
      "[General]\nWidth=800\nHeight=240\n");
  EXPECT_EQ(profile.GetInt("General", "Width", 0), 320);
  EXPECT_EQ(profile.GetInt("general", "HEIGHT", 0), 240);
  EXPECT_EQ(profile.GetInt("Other", "width", 0), 2);
}

TEST(ProfileFileTest, LineEndsAndEncodingsGiveTheSameValues) {
  const std::string sLf = "[General]\nWidth=320\nFile=/tmp/\xC3\xA4.jpg\n";
  const std::string sCrLf = "[General]\r\nWidth=320\r\nFile=/tmp/\xC3\xA4.jpg\r\n";
  // The last line has no line end and must still be read.
  const std::string sCr = "[General]\rWidth=320\rFile=/tmp/\xC3\xA4.jpg";
  const std::string sBom = "\xEF\xBB\xBF" + sCrLf;
  // The byte order mark FF FE announces little-endian UTF-16, so the loop below writes the low
  // byte of each unit first.
  std::string sUtf16 = "\xFF\xFE";
  const std::u16string u = u"[General]\r\nWidth=320\r\nFile=/tmp/\u00E4.jpg\r\n";
  for (char16_t c : u) {
    sUtf16 += static_cast<char>(c & 0xFF);
    sUtf16 += static_cast<char>(c >> 8);
  }
  for (const std::string& sText : {sLf, sCrLf, sCr, sBom, sUtf16}) {
    const CProfileFile profile = CProfileFile::Parse(sText);
    EXPECT_EQ(profile.GetInt("General", "Width", 0), 320);
    EXPECT_EQ(profile.GetString("General", "File"), "/tmp/\xC3\xA4.jpg");
  }
}

TEST(ProfileFileTest, Utf16SurrogatePairsBecomeOneCharacter) {
  std::string sUtf16 = "\xFF\xFE";
  // U+1F600 is stored as the two units D83D DE00; converting them one by one would not give the
  // four UTF-8 bytes expected below.
  const std::u16string u = u"[General]\nUser=\U0001F600\n";
  for (char16_t c : u) {
    sUtf16 += static_cast<char>(c & 0xFF);
    sUtf16 += static_cast<char>(c >> 8);
  }
  EXPECT_EQ(CProfileFile::Parse(sUtf16).GetString("General", "User"), "\xF0\x9F\x98\x80");
}

// Whatever is not a regular file reads as empty and says why; a FIFO must not wait for a writer.
TEST(ProfileFileTest, UnusualFilesReadAsEmptyWithTheReason) {
  test::CTempDir dir;
  test::WriteFileBytes(dir / "empty.ini", "");
  ASSERT_EQ(::mkfifo((dir / "fifo.ini").c_str(), 0600), 0);
  const struct {
    std::string sPath;
    std::string sReason;
  } cases[] = {
      {dir / "missing.ini", "No such file or directory"},
      {dir / "missing/cam.ini", "No such file or directory"},
      {dir.Path(), "Is a directory"},
      {dir / "fifo.ini", "Not a regular file"},
      {"/dev/null", "Not a regular file"},
      {dir / "empty.ini", ""},
  };
  for (const auto& c : cases) {
    // Starts with a text so that the empty.ini case proves that a successful load clears the
    // reason.
    std::string sReason = "unchanged";
    EXPECT_FALSE(CProfileFile::Load(c.sPath, &sReason).Find("General", "Width")) << c.sPath;
    EXPECT_EQ(sReason, c.sReason) << c.sPath;
  }
}

TEST(ProfileFileTest, GarbageAndHugeLinesAreSurvived) {
  std::string sGarbage;
  // 7919 is odd, so any 256 steps in a row produce every byte value once, NUL, CR and LF among
  // them. The first byte is 0, so the garbage does not begin with a byte order mark.
  for (int i = 0; i < 100000; ++i) sGarbage += static_cast<char>((i * 7919) & 0xFF);
  const std::string sHuge = "[General]\nFile=" + std::string(5 * 1024 * 1024, 'x') + "\nWidth=320\n";
  // The line end in front of [General] closes whatever line the garbage left open.
  EXPECT_EQ(CProfileFile::Parse(sGarbage + "\n[General]\nWidth=3\n").GetInt("General", "Width", 0), 3);
  const CProfileFile profile = CProfileFile::Parse(sHuge);
  EXPECT_EQ(profile.GetString("General", "File").size(), 5u * 1024 * 1024);
  EXPECT_EQ(profile.GetInt("General", "Width", 0), 320);
}

TEST(ProfileFileTest, ValueEndsAtNulByte) {
  // The explicit length carries the NUL and the bytes after it into the parser; without it the
  // string would already end at the NUL.
  const CProfileFile profile = CProfileFile::Parse(std::string("[General]\nFile=/tmp/a\0/etc/passwd\n", 31));
  EXPECT_EQ(profile.GetString("General", "File"), "/tmp/a");
}

// A long section name over many short lines (caught by the ini fuzzer's memory check) was copied
// into every entry: this 1.4 MB file needed 1.3 GB. It is parsed in a child whose data segment is
// capped at 512 MiB, so that such a copy fails there rather than exhausting the machine.
TEST(ProfileFileTest, LongSectionNameOverManyLinesStaysInProportion) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not run under a data-segment limit";
#endif
  // 20000 entries with a 64 KiB name each would take about 1.3 GB, far over the child's limit.
  const std::string sName(64 * 1024, 'S');
  std::string sIni = "[" + sName + "]\n";
  for (int i = 0; i < 20000; ++i) sIni += "k=\n";
  sIni += "Width=320\n";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Soft and hard limit are both lowered, which an unprivileged process cannot undo, hence the
    // child.
    const rlimit limit{512u << 20, 512u << 20};
    ::setrlimit(RLIMIT_DATA, &limit);
    // The child leaves through _exit, so it never returns into the test runner or flushes output
    // buffers copied from the parent. Status 2 means a wrong value, 3 an exception.
    try {
      const CProfileFile profile = CProfileFile::Parse(sIni);
      ::_exit(profile.GetInt(sName, "Width", 0) == 320 ? 0 : 2);
    } catch (...) {
      ::_exit(3);  // out of memory
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(ProfileFileTest, UnreadableFileReadsAsEmpty) {
  // Permission bits do not stop root, so the load would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  test::CTempDir dir;
  test::WriteFileBytes(dir / "locked.ini", "[General]\nWidth=320\n");
  ::chmod((dir / "locked.ini").c_str(), 0);
  std::string sReason;
  EXPECT_FALSE(CProfileFile::Load(dir / "locked.ini", &sReason).Find("General", "Width"));
  EXPECT_EQ(sReason, "Permission denied");
}

}  // namespace
}  // namespace corvisk

/*
 * Checks files, temporary files and the tick counter against the real system, with each file test
 * working inside its own temporary folder. A single CFile and a single CFileException serve
 * several opens in a row, so a failed open must leave the file object ready for the next one. The
 * order of steps matters, since later expectations rest on the bytes and position that earlier
 * calls left.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/tempfile.h"
#include "platform/ticks.h"
#include "testutil.h"

namespace corvisk {
namespace {

TEST(FileTest, FailuresCarryErrno) {
  test::CTempDir dir;
  CFile file;
  CFileException error;
  EXPECT_FALSE(file.Open(dir / "missing", CFile::modeRead, &error));
  EXPECT_EQ(error.m_lOsError, ENOENT);
  EXPECT_FALSE(file.Open(dir.Path(), CFile::modeRead, &error));
  EXPECT_EQ(error.m_lOsError, EISDIR);
  // Create mode makes the file but not the folders above it, so a missing parent still gives
  // ENOENT.
  EXPECT_FALSE(file.Open(dir / "no/such/dir", CFile::modeCreate | CFile::modeWrite, &error));
  EXPECT_EQ(error.m_lOsError, ENOENT);

  ASSERT_TRUE(file.Open(dir / "ro", CFile::modeCreate | CFile::modeWrite, &error));
  file.Close();
  ASSERT_TRUE(file.Open(dir / "ro", CFile::modeRead, &error));
  // The refusal comes from the read-only descriptor, not from the permissions of the file, hence
  // EBADF.
  EXPECT_FALSE(file.Write("x", 1, error));
  EXPECT_EQ(error.m_lOsError, EBADF);
}

TEST(FileTest, CreateTruncatesUnlessNoTruncate) {
  test::CTempDir dir;
  test::WriteFileBytes(dir / "f", "0123456789");
  CFile file;
  CFileException error;
  ASSERT_TRUE(file.Open(dir / "f", CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite, &error));
  uint64_t nLength = 0;
  ASSERT_TRUE(file.GetLength(nLength, error));
  EXPECT_EQ(nLength, 10u);
  ASSERT_TRUE(file.Seek(4, error));
  // Cutting at 4 leaves "0123" with the position already at its end, so "ab" lands at offsets 4
  // and 5.
  ASSERT_TRUE(file.SetLength(4, error));
  ASSERT_TRUE(file.Write("ab", 2, error));
  ASSERT_TRUE(file.Close(error));
  EXPECT_EQ(test::ReadFileBytes(dir / "f"), "0123ab");
  ASSERT_TRUE(file.Open(dir / "f", CFile::modeCreate | CFile::modeWrite, &error));
  file.Close();
  EXPECT_EQ(test::ReadFileBytes(dir / "f"), "");
}

TEST(TempFileTest, NamesCarryThePrefixAndArePrivate) {
  test::CTempDir dir;
  std::string sA, sB;
  ASSERT_TRUE(GetTempFileName(dir.Path(), "COR", sA));
  ASSERT_TRUE(GetTempFileName(dir.Path() + "/", "COR", sB));
  EXPECT_NE(sA, sB);
  for (const std::string& s : {sA, sB}) {
    const std::string sName = s.substr(s.rfind('/') + 1);
    EXPECT_EQ(sName.substr(0, 3), "COR");
    EXPECT_EQ(sName.substr(sName.size() - 4), ".tmp");
    EXPECT_EQ(s.substr(0, dir.Path().size() + 1), dir.Path() + "/");
    struct stat st {};
    // The call creates the file as well as choosing its name: it must already exist, empty and
    // open to its owner alone.
    ASSERT_EQ(::stat(s.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  std::string sNone;
  EXPECT_FALSE(GetTempFileName(dir / "missing", "COR", sNone));
}

TEST(TempFileTest, TempPathFollowsTmpdir) {
  test::CTempDir dir;
  const char* pszOld = std::getenv("TMPDIR");
  // Copied because the pointer from getenv may no longer hold the old value after setenv.
  const std::string sOld = pszOld ? pszOld : "";
  ::setenv("TMPDIR", dir.Path().c_str(), 1);
  EXPECT_EQ(GetTempPath(), dir.Path() + "/");
  ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
  EXPECT_EQ(GetTempPath(), "/tmp/");
  if (pszOld) {
    ::setenv("TMPDIR", sOld.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(TicksTest, SleepAdvancesTheCounter) {
  const uint32_t nStart = GetTickCount();
  Sleep(20);
  // Unsigned subtraction stays right if the counter wraps between the readings: from 0xFFFFFFF6 to
  // 10 gives 20.
  EXPECT_GE(static_cast<uint32_t>(GetTickCount() - nStart), 20u);
}

}  // namespace
}  // namespace corvisk

/*
 * Runs CFile, the readers for regular files, the temporary-file helpers and the tick counter
 * against the real file system and clock. Each test that touches files makes its own temporary
 * folder, so none depends on what another left behind. Failures of CFile are checked by the errno
 * value they carry, those of the readers by their text. One test changes TMPDIR for the whole
 * process and puts it back at its end.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/tempfile.h"
#include "platform/ticks.h"
#include "casename.h"
#include "testutil.h"

namespace corvisk {
namespace {

TEST(FileTest, FailuresCarryErrno) {
  test::CTempDir dir;
  CFile file;
  CFileException error;
  EXPECT_FALSE(file.Open(dir / "missing", CFile::modeRead, &error));
  EXPECT_EQ(error.m_lOsError, ENOENT);
  // open(2) by itself accepts a folder for reading, so EISDIR here needs more than a plain open
  // call. The same object is used again after each failure, so a failed Open must leave it usable.
  EXPECT_FALSE(file.Open(dir.Path(), CFile::modeRead, &error));
  EXPECT_EQ(error.m_lOsError, EISDIR);
  EXPECT_FALSE(file.Open(dir / "no/such/dir", CFile::modeCreate | CFile::modeWrite, &error));
  EXPECT_EQ(error.m_lOsError, ENOENT);

  ASSERT_TRUE(file.Open(dir / "ro", CFile::modeCreate | CFile::modeWrite, &error));
  file.Close();
  ASSERT_TRUE(file.Open(dir / "ro", CFile::modeRead, &error));
  // The file is open for reading only, and the system refuses the write with EBADF.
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
  // The position and the new length are both 4, so the write goes right at the end: "0123" stays
  // and "ab" follows, without a gap or a rest of the old bytes.
  ASSERT_TRUE(file.Seek(4, error));
  ASSERT_TRUE(file.SetLength(4, error));
  ASSERT_TRUE(file.Write("ab", 2, error));
  ASSERT_TRUE(file.Close(error));
  EXPECT_EQ(test::ReadFileBytes(dir / "f"), "0123ab");
  // Without modeNoTruncate the opening alone empties the file; nothing is written before the
  // close.
  ASSERT_TRUE(file.Open(dir / "f", CFile::modeCreate | CFile::modeWrite, &error));
  file.Close();
  EXPECT_EQ(test::ReadFileBytes(dir / "f"), "");
}

struct CReadCase {
  const char* pszName;
  const char* pszPath;  // in the test's folder, or absolute
  const char* pszReason;  // empty: read
};

using test::PrintTo;

class ReadRegularFileTest : public testing::TestWithParam<CReadCase> {};

// Files that settings name are opened without waiting: only a regular file is read, and a FIFO
// that nobody writes to, or a device, is refused at once with the reason.
TEST_P(ReadRegularFileTest, OnlyARegularFileIsRead) {
  test::CTempDir dir;
  test::WriteFileBytes(dir / "file", "0123456789");
  // Nobody opens the other end, so an open that waits for a writer would hang the test rather than
  // fail it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ::mkdir((dir / "folder").c_str(), 0700);
  // An absolute path is taken as it is, which lets the device case reach outside the temporary
  // folder.
  const std::string sPath = GetParam().pszPath[0] == '/' ? GetParam().pszPath : dir / GetParam().pszPath;
  // Both functions run on the same path and must give the same reason. The bound of 1024 is well
  // above the ten bytes, so it plays no part here.
  const CErrorOr<std::string, CReadFileError> bytes = ReadRegularFile(sPath, 1024);
  const CErrorOr<CUniqueFd, CReadFileError> file = OpenRegularFile(sPath);
  if (*GetParam().pszReason) {
    ASSERT_TRUE(bytes.IsError());
    EXPECT_EQ(bytes.Error().Text(), GetParam().pszReason);
    ASSERT_TRUE(file.IsError());
    EXPECT_EQ(file.Error().Text(), GetParam().pszReason);
    return;
  }
  ASSERT_FALSE(bytes.IsError()) << bytes.Error().Text();
  EXPECT_EQ(bytes.Value(), "0123456789");
  ASSERT_FALSE(file.IsError()) << file.Error().Text();
  // The descriptor blocks again, and is not inherited by programs the process runs.
  EXPECT_EQ(::fcntl(file.Value().Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(file.Value().Get(), F_GETFD) & FD_CLOEXEC, 0);
}

// The missing file and the folder expect the system's texts for ENOENT and EISDIR; the FIFO and
// the device share one reason.
INSTANTIATE_TEST_SUITE_P(Files, ReadRegularFileTest,
                         testing::Values(CReadCase{"Regular", "file", ""},
                                         CReadCase{"Missing", "missing", "No such file or directory"},
                                         CReadCase{"Folder", "folder", "Is a directory"},
                                         CReadCase{"Fifo", "fifo", "Not a regular file"},
                                         CReadCase{"Device", "/dev/null", "Not a regular file"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// A file larger than the bound is cut, not refused: of 200000 bytes the first 70000 come back
// without an error.
TEST(ReadRegularFileTest, ReadsNoMoreThanTheBound) {
  test::CTempDir dir;
  test::WriteFileBytes(dir / "big", std::string(200000, 'x'));
  const CErrorOr<std::string, CReadFileError> bytes = ReadRegularFile(dir / "big", 70000);
  ASSERT_FALSE(bytes.IsError());
  EXPECT_EQ(bytes.Value(), std::string(70000, 'x'));
}

TEST(TempFileTest, NamesCarryThePrefixAndArePrivate) {
  test::CTempDir dir;
  std::string sA, sB;
  ASSERT_TRUE(GetTempFileName(dir.Path(), "COR", sA));
  // The folder is given once without and once with a closing slash; both forms have to work and
  // give different names.
  ASSERT_TRUE(GetTempFileName(dir.Path() + "/", "COR", sB));
  EXPECT_NE(sA, sB);
  for (const std::string& s : {sA, sB}) {
    const std::string sName = s.substr(s.rfind('/') + 1);
    EXPECT_EQ(sName.substr(0, 3), "COR");
    EXPECT_EQ(sName.substr(sName.size() - 4), ".tmp");
    EXPECT_EQ(s.substr(0, dir.Path().size() + 1), dir.Path() + "/");
    struct stat st {};
    // The file already exists, empty and open to its owner alone, when the name is returned.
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
  // Copied before setenv runs, because the pointer from getenv may no longer be valid afterwards.
  const std::string sOld = pszOld ? pszOld : "";
  ::setenv("TMPDIR", dir.Path().c_str(), 1);
  EXPECT_EQ(GetTempPath(), dir.Path() + "/");
  ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
  // A TMPDIR that names a missing folder is passed over in favour of /tmp/.
  EXPECT_EQ(GetTempPath(), "/tmp/");
  // A variable that was not set is removed again rather than left empty. The checks above are
  // EXPECTs, so this part runs even when one of them fails.
  if (pszOld) {
    ::setenv("TMPDIR", sOld.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(TicksTest, SleepAdvancesTheCounter) {
  const uint32_t nStart = GetTickCount();
  Sleep(20);
  // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 it is 32.
  // Only the lower bound is checked, as a sleep may last longer on a busy machine.
  EXPECT_GE(static_cast<uint32_t>(GetTickCount() - nStart), 20u);
}

}  // namespace
}  // namespace corvisk

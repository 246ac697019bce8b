// The run's own folder in the temporary directory: records of temporary files, and the removal of
// what dead runs left.
#include "platform/tempfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testutil.h"

namespace corvisk {
namespace {

struct stat StatOf(const std::string& sPath) {
  struct stat st {};
  EXPECT_EQ(::lstat(sPath.c_str(), &st), 0) << sPath;
  return st;
}

// The entries of the directory that are folders.
std::vector<std::string> Folders(const std::string& sDir) {
  std::vector<std::string> folders;
  for (const std::string& s : test::ListDirectory(sDir)) {
    if (std::filesystem::is_directory(sDir + "/" + s)) folders.push_back(s);
  }
  return folders;
}

// A run in a child process that makes nFiles temporary files in sDir and dies by SIGKILL.
void RunAndDie(const std::string& sDir, int nFiles) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CRunFolder runFolder(sDir);
    for (int i = 0; i < nFiles; ++i) {
      std::string sPath;
      if (!GetTempFileName(sDir, "COR", sPath)) ::_exit(1);
    }
    ::raise(SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(RunFolderTest, TemporaryFilesAreRecordedAndRemovedWithTheirRecord) {
  test::CTempDir dir;
  std::string sFolder, sKept, sDeleted;
  {
    CRunFolder runFolder(dir.Path());
    ASSERT_EQ(CRunFolder::Active(), &runFolder);
    sFolder = runFolder.Path();
    ASSERT_FALSE(sFolder.empty());
    EXPECT_EQ(StatOf(sFolder).st_mode & 0777, 0700u);
    ASSERT_TRUE(GetTempFileName(dir.Path(), "COR", sKept));
    ASSERT_TRUE(GetTempFileName(dir.Path() + "/", "COR", sDeleted));
    for (const std::string& s : {sKept, sDeleted}) {
      const std::string sName = s.substr(s.rfind('/') + 1);
      EXPECT_EQ(s, dir / sName);
      const struct stat file = StatOf(s), record = StatOf(sFolder + "/" + sName);
      EXPECT_EQ(file.st_ino, record.st_ino) << "the record is a second name of the file";
      EXPECT_EQ(file.st_mode & 0777, 0600u);
    }
    ASSERT_TRUE(DeleteTempFile(sDeleted));
    const std::string sDeletedName = sDeleted.substr(sDeleted.rfind('/') + 1);
    EXPECT_FALSE(std::filesystem::exists(sDeleted));
    EXPECT_FALSE(std::filesystem::exists(sFolder + "/" + sDeletedName));
    // Elsewhere files are made as before, without a record.
    test::CTempDir other;
    std::string sElsewhere;
    ASSERT_TRUE(GetTempFileName(other.Path(), "COR", sElsewhere));
    EXPECT_EQ(StatOf(sElsewhere).st_nlink, 1u);
    EXPECT_TRUE(DeleteTempFile(sElsewhere));
  }
  EXPECT_EQ(CRunFolder::Active(), nullptr);
  // The end of the run takes its folder and the file it still had with it.
  EXPECT_EQ(test::ListDirectory(dir.Path()), std::vector<std::string>{});
}

TEST(RunFolderTest, ALiveRunIsLeftAloneAndADeadOneIsRemoved) {
  test::CTempDir dir;
  RunAndDie(dir.Path(), 2);
  ASSERT_EQ(test::ListDirectory(dir.Path()).size(), 3u) << "the dead run's folder and two files";
  test::WriteFileBytes(dir / "CORforeig.tmp", "another program's");

  CRunFolder live(dir.Path());
  std::string sLiveFile;
  ASSERT_TRUE(GetTempFileName(dir.Path(), "COR", sLiveFile));
  const std::string sLiveFolder = live.Path().substr(live.Path().rfind('/') + 1);
  EXPECT_EQ(Folders(dir.Path()), std::vector<std::string>{sLiveFolder}) << "the dead run's folder is gone";
  const std::vector<std::string> expected = test::ListDirectory(dir.Path());
  EXPECT_EQ(expected.size(), 3u) << "the live run's folder and file, and the other program's";

  // Another run's start (here the clean-up alone) keeps what the live one holds.
  CRunFolder::RemoveLeftovers(dir.Path());
  EXPECT_EQ(test::ListDirectory(dir.Path()), expected);
  EXPECT_EQ(test::ReadFileBytes(dir / "CORforeig.tmp"), "another program's");
}

TEST(RunFolderTest, WithoutAWritableTemporaryDirectoryFilesFailAsBefore) {
  test::CTempDir dir;
  CRunFolder runFolder(dir / "missing");
  EXPECT_EQ(runFolder.Path(), "");
  std::string sPath;
  errno = 0;
  EXPECT_FALSE(GetTempFileName(dir / "missing", "COR", sPath));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(runFolder.Subfolder("runtime"), "");
}

TEST(RunFolderTest, SubfolderIsPrivateAndGoesWithTheRun) {
  test::CTempDir dir;
  {
    CRunFolder runFolder(dir.Path());
    const std::string sRuntime = runFolder.Subfolder("runtime");
    ASSERT_EQ(sRuntime, runFolder.Path() + "/runtime");
    EXPECT_EQ(runFolder.Subfolder("runtime"), sRuntime);
    EXPECT_EQ(StatOf(sRuntime).st_mode & 0777, 0700u);
    test::WriteFileBytes(sRuntime + "/socket-like", "x");
  }
  EXPECT_EQ(test::ListDirectory(dir.Path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvisk

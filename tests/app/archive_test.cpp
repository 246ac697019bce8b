// The archive with the real program, headless: every picture is also kept under "Archive", whether
// it is saved or uploaded, and retention trims what the pattern made and nothing else.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "ftpserver.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

class ArchiveRunTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* pszSub : {"tmp", "out", "arc"}) std::filesystem::create_directories(m_dir / pszSub);
  }

  CRunResult Run(const std::string& sKeys) {
    test::WriteFileBytes(m_dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\n" + sKeys);
    ::chmod((m_dir / "cam.ini").c_str(), 0600);
    CRunResult r = test::RunProgram({test::ProgramPath(), "cam.ini"},
                                    {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
                                     {"XDG_RUNTIME_DIR", kUnset}, {"TMPDIR", m_dir / "tmp"},
                                     {"CORVISK_TEST_PATTERN", "1"}},
                                    m_dir.Path(), 120);
    EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
    return r;
  }

  bool IsJpeg(const std::string& sPath) const {
    return test::RunProgram({"/usr/bin/djpeg", "-outfile", "/dev/null", sPath}).nExitStatus == 0;
  }

  CTempDir m_dir;
};

TEST_F(ArchiveRunTest, SavedPicturesAreKeptUnderTheArchiveWithTheSameCounter) {
  const CRunResult r = Run("File=out/cam.jpg\nArchive=arc/keep.jpg\nIncrementFilename=1\nPeriodicInterval=100\n"
                           "MaxCaptures=3\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  ASSERT_EQ(test::ListDirectory(m_dir / "arc"), (std::vector<std::string>{"keep0.jpg", "keep1.jpg", "keep2.jpg"}));
  for (const char* pszNumber : {"0", "1", "2"}) {
    const std::string sKept = m_dir / ("arc/keep" + std::string(pszNumber) + ".jpg");
    EXPECT_TRUE(IsJpeg(sKept)) << sKept;
    EXPECT_EQ(test::ReadFileBytes(sKept), test::ReadFileBytes(m_dir / ("out/cam" + std::string(pszNumber) + ".jpg")));
  }
}

// An upload that fails does not lose the picture: it was archived once it existed.
TEST_F(ArchiveRunTest, UploadedPicturesAreKeptAndAFailedUploadToo) {
  std::string sError;
  const auto server = test::CTestFtpServer::Start({}, &sError);
  ASSERT_TRUE(server) << sError;
  const std::string sLogin = "Server=127.0.0.1\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\n";
  CRunResult r = Run(sLogin + "Port=" + std::to_string(server->Port()) + "\nArchive=arc/up-%Y%m%d%H%M%S.jpg\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  std::vector<std::string> kept = test::ListDirectory(m_dir / "arc");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::ReadFileBytes(m_dir / ("arc/" + kept[0])), test::ReadFileBytes(server->PathOf("cam.jpg")));

  std::filesystem::remove(m_dir / ("arc/" + kept[0]));
  r = Run(sLogin + "Port=" + std::to_string(test::ClosedLoopbackPort()) + "\nArchive=arc/down.jpg\n");
  EXPECT_EQ(r.nExitStatus, 1) << r.sStderr;
  EXPECT_EQ(test::ListDirectory(m_dir / "arc"), std::vector<std::string>{"down.jpg"});
  EXPECT_TRUE(IsJpeg(m_dir / "arc/down.jpg"));
}

TEST_F(ArchiveRunTest, AnArchiveThatCannotBeWrittenFailsTheCaptureButNotTheDelivery) {
  const CRunResult r = Run("File=out/cam.jpg\nArchive=missing/keep.jpg\n");
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_EQ(r.sStderr, "corvisk: Failed to save image to location, missing/keep.jpg: No such file or directory; "
                       "this is the copy that \"Archive\" keeps\n");
  EXPECT_TRUE(IsJpeg(m_dir / "out/cam.jpg"));
}

// An archive kept for five days, with pictures of the last ten days (each an hour younger than its
// count of days) and files that are not its own.
TEST_F(ArchiveRunTest, RetentionDeletesTheOldPicturesOfThePatternOnly) {
  const std::time_t now = std::time(nullptr);
  const auto make = [&](const std::string& sPath, int nDaysOld) {
    std::filesystem::create_directories(std::filesystem::path(m_dir / sPath).parent_path());
    test::WriteFileBytes(m_dir / sPath, "old picture");
    const std::time_t modified = now - nDaysOld * 86400 + 3600;
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (m_dir / sPath).c_str(), times, 0), 0);
  };
  for (int nDays = 1; nDays <= 10; ++nDays) make("arc/2024/05/" + std::to_string(10 + nDays) + "/120000.jpg", nDays);
  make("arc/2024/05/20/notes.txt", 10);
  make("out/2024/05/20/120000.jpg", 10);
  const CRunResult r = Run("File=out/cam.jpg\nArchive=arc/%Y/%m/%d/%H%M%S.jpg\nArchiveKeepDays=5\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(test::ListDirectory(m_dir / "arc/2024/05"), (std::vector<std::string>{"11", "12", "13", "14", "15", "20"}));
  EXPECT_EQ(test::ListDirectory(m_dir / "arc/2024/05/20"), std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(std::filesystem::exists(m_dir / "out/2024/05/20/120000.jpg"));
  // Today's folders were made for the new picture.
  EXPECT_EQ(test::ListDirectory(m_dir / "arc").size(), 2u);
}

// Folders below the pattern's fixed folder are made as needed, the fixed folder is not.
TEST_F(ArchiveRunTest, DatedFoldersAreMadeButNotTheFixedOne) {
  CRunResult r = Run("File=out/cam.jpg\nArchive=arc/%Y/%m/%d/%H%M%S.jpg\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  const std::vector<std::string> years = test::ListDirectory(m_dir / "arc");
  ASSERT_EQ(years.size(), 1u);
  EXPECT_EQ(years[0].size(), 4u);
  r = Run("File=out/cam.jpg\nArchive=nowhere/%Y/%H%M%S.jpg\n");
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_NE(r.sStderr.find(": No such file or directory"), std::string::npos) << r.sStderr;
  EXPECT_FALSE(std::filesystem::exists(m_dir / "nowhere"));
}

}  // namespace
}  // namespace corvisk

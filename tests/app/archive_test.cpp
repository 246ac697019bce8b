// The archive with the real program, headless: every picture is also kept under "Archive", whether
// it is saved or uploaded, and retention trims what the pattern made and nothing else.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "casename.h"
#include "ftpserver.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;
using test::PrintTo;

// Runs the real program in a fresh folder for each test and judges it by exit status, standard
// error and the files it leaves. The base fixture makes the folders, writes the settings and
// starts the program; the tests plant files before a run and list the folders after it. Two
// parameterized fixtures build on it: one for retention settings that must stop the start, one for
// date patterns whose names depend on the locale. Old files are planted by setting their
// modification time, so no test has to wait for a picture to age. Runs within one test share the
// folder, so what an earlier run left is still there for the next.
class ArchiveRunTest : public testing::Test {
 protected:
  void SetUp() override {
    // The folders "missing" and "nowhere", which later tests name in their patterns, are left out
    // here on purpose: those tests need them not to exist.
    for (const char* pszSub : {"tmp", "out", "arc", "home"}) std::filesystem::create_directories(m_dir / pszSub);
  }

  // A run in the test's folder, whose home/ is the home folder; sLang the locale of its texts.
  CRunResult Run(const std::string& sKeys, const std::string& sLang = "C") {
    // The keys of a test are appended to the [General] section, so each must end with a newline. A
    // second run in the same test replaces the whole file and inherits no key from the first.
    test::WriteFileBytes(m_dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\n" + sKeys);
    ::chmod((m_dir / "cam.ini").c_str(), 0600);
    // LC_ALL and LC_TIME take precedence over LANG, so both are unset; otherwise the locale of the
    // machine could decide the day and month names instead of sLang. The test's folder is the
    // working folder, which is what relative paths such as out/cam.jpg and arc/keep.jpg start
    // from.
    CRunResult r = test::RunProgram({test::ProgramPath(), "cam.ini"},
                                    {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
                                     {"XDG_RUNTIME_DIR", kUnset}, {"TMPDIR", m_dir / "tmp"},
                                     {"CORVISK_TEST_PATTERN", "1"}, {"HOME", m_dir / "home"}, {"LANG", sLang},
                                     {"LC_ALL", kUnset}, {"LC_TIME", kUnset}},
                                    m_dir.Path(), 120);
    // Checked after every run, also after those that are expected to fail or to stop at start.
    EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
    return r;
  }

  // djpeg decodes the whole picture and throws the result away. It exits with a status other than
  // 0 for a file that is not a JPEG and also after a mere warning, as for a file cut short.
  bool IsJpeg(const std::string& sPath) const {
    return test::RunProgram({"/usr/bin/djpeg", "-outfile", "/dev/null", sPath}).nExitStatus == 0;
  }

  CTempDir m_dir;
};

TEST_F(ArchiveRunTest, SavedPicturesAreKeptUnderTheArchiveWithTheSameCounter) {
  // Three captures with the counter on give the numbers 0, 1 and 2, and the archive has to use the
  // number of the delivered picture: out/cam1.jpg belongs to arc/keep1.jpg.
  const CRunResult r = Run("File=out/cam.jpg\nArchive=arc/keep.jpg\nIncrementFilename=1\nPeriodicInterval=100\n"
                           "MaxCaptures=3\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  ASSERT_EQ(test::ListDirectory(m_dir / "arc"), (std::vector<std::string>{"keep0.jpg", "keep1.jpg", "keep2.jpg"}));
  for (const char* pszNumber : {"0", "1", "2"}) {
    const std::string sKept = m_dir / ("arc/keep" + std::string(pszNumber) + ".jpg");
    EXPECT_TRUE(IsJpeg(sKept)) << sKept;
    // Equal bytes show that the archive holds the delivered picture itself, not a second capture
    // or a new encoding.
    EXPECT_EQ(test::ReadFileBytes(sKept), test::ReadFileBytes(m_dir / ("out/cam" + std::string(pszNumber) + ".jpg")));
  }
}

// An upload that fails does not lose the picture: it was archived once it existed.
TEST_F(ArchiveRunTest, UploadedPicturesAreKeptAndAFailedUploadToo) {
  std::string sError;
  const auto server = test::CTestFtpServer::Start({}, &sError);
  ASSERT_TRUE(server) << sError;
  // The port is left out because the two runs differ in it: the first reaches the test server, the
  // second a port where the upload fails.
  const std::string sLogin = "Server=127.0.0.1\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\n";
  CRunResult r = Run(sLogin + "Port=" + std::to_string(server->Port()) + "\nArchive=arc/up-%Y%m%d%H%M%S.jpg\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  // The name holds the time of the capture, which the test cannot know beforehand, so it is taken
  // from the listing. The size is asserted first because kept[0] is used below.
  std::vector<std::string> kept = test::ListDirectory(m_dir / "arc");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::ReadFileBytes(m_dir / ("arc/" + kept[0])), test::ReadFileBytes(server->PathOf("cam.jpg")));

  // Without this the listing after the second run would also hold the first run's picture.
  std::filesystem::remove(m_dir / ("arc/" + kept[0]));
  r = Run(sLogin + "Port=" + std::to_string(test::ClosedLoopbackPort()) + "\nArchive=arc/down.jpg\n");
  // The failed upload shows in the exit status, while the archive still holds a picture that
  // decodes.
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
    // The extra hour keeps the ages away from the limit. With five days to keep, the picture of
    // day 5 is 4 days and 23 hours old and stays however slow the run is, and that of day 6 is 5
    // days and 23 hours old and goes.
    const std::time_t modified = now - nDaysOld * 86400 + 3600;
    // The first entry is the access time, the second the modification time.
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (m_dir / sPath).c_str(), times, 0), 0);
  };
  // Day n lies in folder 10 + n, so folders 11 to 20 hold pictures 1 to 10 days old.
  for (int nDays = 1; nDays <= 10; ++nDays) make("arc/2024/05/" + std::to_string(10 + nDays) + "/120000.jpg", nDays);
  make("arc/2024/05/20/notes.txt", 10);
  // The same dated path and age as a picture that must go, but below out/ and so outside the
  // pattern's fixed folder arc/.
  make("out/2024/05/20/120000.jpg", 10);
  const CRunResult r = Run("File=out/cam.jpg\nArchive=arc/%Y/%m/%d/%H%M%S.jpg\nArchiveKeepDays=5\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  // Folders 16 to 19 lost their only picture and are gone themselves. Folder 20 lost its picture
  // too but stays, because notes.txt is still in it. All the names say May 2024, so it is the
  // modification time that kept 11 to 15.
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
  // Here the fixed folder itself does not exist. The capture fails, and neither it nor a year
  // folder below it may appear.
  r = Run("File=out/cam.jpg\nArchive=nowhere/%Y/%H%M%S.jpg\n");
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_NE(r.sStderr.find(": No such file or directory"), std::string::npos) << r.sStderr;
  EXPECT_FALSE(std::filesystem::exists(m_dir / "nowhere"));
}

// A file of the test's folder with old contents, modified nDaysOld days ago.
void MakeOldFile(const std::string& sPath, int nDaysOld) {
  std::filesystem::create_directories(std::filesystem::path(sPath).parent_path());
  test::WriteFileBytes(sPath, "old file");
  // No hour is added here: the callers use 40 days, far beyond the 1 and 7 days that their
  // settings keep.
  const std::time_t modified = std::time(nullptr) - nDaysOld * 86400;
  const timespec times[2] = {{modified, 0}, {modified, 0}};
  // ASSERT_EQ can only stand in a function that returns void, which is why this helper reports
  // nothing to its caller.
  ASSERT_EQ(::utimensat(AT_FDCWD, sPath.c_str(), times, 0), 0) << sPath;
}

// Every file below sRoot, relative to it.
std::set<std::string> FilesBelow(const std::string& sRoot) {
  std::set<std::string> files;
  // The iterator does not follow links to folders, so files in home/ are not listed a second time
  // through home-link.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sRoot)) {
    // Only files are collected; a folder that was added or removed does not show in the result.
    if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(sRoot).string());
  }
  return files;
}

// "<home>" in sText replaced by the test's home folder.
std::string WithHome(std::string sText, const std::string& sHome) {
  // The search goes on behind the inserted text, so a home path that itself held "<home>" could
  // not make the loop endless. With a home of 7 characters, "Archive=<home>/%A.jpg" is replaced at
  // 8 and searched again from 15.
  for (size_t n = sText.find("<home>"); n != std::string::npos; n = sText.find("<home>", n + sHome.size())) {
    sText.replace(n, 6, sHome);
  }
  return sText;
}

// Each row: archive keys whose retention would search folders that are not the archive's own, and
// the whole of what the program says before it stops at start. "<home>" is the home folder.
struct CRefusedCase {
  const char* pszName;
  const char* pszKeys;
  const char* pszMessage;
};

class ArchiveRefusedTest : public ArchiveRunTest, public testing::WithParamInterface<CRefusedCase> {};

TEST_P(ArchiveRefusedTest, RetentionThatWouldSearchOtherFoldersStopsTheStart) {
  // The target is relative to the link's own folder, so home-link leads to home/ there. The row
  // "link_to_home" uses it to name the home folder by another path.
  std::filesystem::create_symlink("home", m_dir / "home-link");
  // Old files the pattern would have made, and others; a refused start touches none of them.
  for (const char* pszFolder : {"", "home/"}) {
    // Monday.jpg is a name that %A.jpg gives in the C locale; the other two are not. They lie in
    // the working folder and in the home folder, the places that several rows would have searched.
    for (const char* pszName : {"Monday.jpg", "holiday.jpg", "notes.txt"}) {
      MakeOldFile(m_dir / (std::string(pszFolder) + pszName), 40);
    }
  }
  std::set<std::string> before = FilesBelow(m_dir.Path());
  // Run writes cam.ini only after this snapshot, so it is added by hand.
  before.insert("cam.ini");
  const CRunResult r = Run(WithHome("File=out/cam.jpg\n" + std::string(GetParam().pszKeys), m_dir / "home"));
  // A refused start exits with 2, unlike a failed capture or delivery, which gives 1 in the tests
  // above.
  EXPECT_EQ(r.nExitStatus, 2);
  EXPECT_EQ(r.sStderr, WithHome(GetParam().pszMessage, m_dir / "home"));
  EXPECT_EQ(FilesBelow(m_dir.Path()), before) << "a picture was taken or a file deleted";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveRefusedTest,
    testing::Values(
        CRefusedCase{"working_folder", "Archive=%A.jpg\nArchiveKeepDays=7\n",
                     "corvisk: Archive=%A.jpg cannot be trimmed by ArchiveKeepDays=7: the pattern has no folder of "
                     "its own, so old pictures would be looked for in the working folder (/ under systemd) and "
                     "everywhere below it; give the archive a folder of its own, e.g. "
                     "Archive=<home>/Pictures/corvisk/%Y%m%d-%H%M%S.jpg\n"},
        CRefusedCase{"working_folder_with_the_counter", "Archive=keep.jpg\nIncrementFilename=1\nArchiveMaxMB=10\n",
                     "corvisk: Archive=keep.jpg cannot be trimmed by ArchiveMaxMB=10: the pattern has no folder of "
                     "its own, so old pictures would be looked for in the working folder (/ under systemd) and "
                     "everywhere below it; give the archive a folder of its own, e.g. "
                     "Archive=<home>/Pictures/corvisk/%Y%m%d-%H%M%S.jpg\n"},
        CRefusedCase{"root", "Archive=/%Y/%m/%d.jpg\nArchiveMaxMB=100\n",
                     "corvisk: Archive=/%Y/%m/%d.jpg cannot be trimmed by ArchiveMaxMB=100: the pattern's fixed "
                     "leading folder is /, so old pictures would be looked for in the whole file system; give the "
                     "archive a folder of its own, e.g. Archive=<home>/Pictures/corvisk/%Y%m%d-%H%M%S.jpg\n"},
        CRefusedCase{"home", "Archive=<home>/%A.jpg\nArchiveKeepDays=7\nArchiveMaxMB=100\n",
                     "corvisk: Archive=<home>/%A.jpg cannot be trimmed by ArchiveKeepDays=7 and ArchiveMaxMB=100: "
                     "the pattern's fixed leading folder is the home folder itself, so old pictures would be looked "
                     "for among all of the user's files; give the archive a folder of its own, e.g. "
                     "Archive=<home>/Pictures/corvisk/%Y%m%d-%H%M%S.jpg\n"},
        CRefusedCase{"link_to_home", "Archive=<home>-link//%x.jpg\nArchiveKeepDays=1\n",
                     "corvisk: Archive=<home>-link//%x.jpg cannot be trimmed by ArchiveKeepDays=1: the pattern's "
                     "fixed leading folder is the home folder itself, so old pictures would be looked for among all "
                     "of the user's files; give the archive a folder of its own, e.g. "
                     "Archive=<home>/Pictures/corvisk/%Y%m%d-%H%M%S.jpg\n"},
        CRefusedCase{"parent_folder", "Archive=arc/../out/%H%M%S.jpg\nArchiveKeepDays=1\n",
                     "corvisk: Archive=arc/../out/%H%M%S.jpg cannot be trimmed by ArchiveKeepDays=1: the pattern "
                     "has a .. folder, so its pictures would not lie in the folders it seems to name, and old ones "
                     "would be looked for where they are not; write the folder without .., e.g. "
                     "Archive=<home>/Pictures/corvisk/%Y%m%d-%H%M%S.jpg\n"}));

// Without retention the archive is kept where the pattern says, as before.
TEST_F(ArchiveRunTest, WithoutRetentionAnyFolderKeepsThePictures) {
  // The same kind of .. pattern that is refused with ArchiveKeepDays is accepted here, and the
  // copy lands beside the delivered picture in out/.
  CRunResult r = Run("File=out/cam.jpg\nArchive=arc/../out/keep.jpg\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  EXPECT_TRUE(IsJpeg(m_dir / "out/keep.jpg"));
  r = Run("File=out/cam.jpg\nArchive=keep-%H%M%S.jpg\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  // Looks at the working folder only, not below it; the name holds the time, so the picture is
  // found by its prefix.
  EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(m_dir.Path()), {},
                          [](const auto& entry) { return entry.path().filename().string().starts_with("keep-"); }),
            1);
}

// Each row: an archive pattern below arc/ in a locale, old pictures it made there, which go, and
// old files beside them that it cannot have made, which stay. The run adds one picture of today.
struct CLocaleTrapCase {
  const char* pszName;
  const char* pszLang;
  const char* pszPattern;
  std::set<std::string> made;     // below arc/
  std::set<std::string> foreign;  // below arc/
  // It has to match the whole path, folders included, not just a part of it.
  const char* pszToday;           // the regular expression of the new picture's path below arc/
};

class ArchiveLocaleTrapTest : public ArchiveRunTest, public testing::WithParamInterface<CLocaleTrapCase> {};

TEST_P(ArchiveLocaleTrapTest, RetentionDeletesTheOldPicturesOfThePatternAndNoForeignFile) {
  const CLocaleTrapCase& c = GetParam();
  for (const std::string& sPath : c.made) MakeOldFile(m_dir / ("arc/" + sPath), 40);
  for (const std::string& sPath : c.foreign) MakeOldFile(m_dir / ("arc/" + sPath), 40);
  const CRunResult r = Run("File=out/cam.jpg\nArchive=arc/" + std::string(c.pszPattern) + "\nArchiveKeepDays=7\n",
                           c.pszLang);
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  std::set<std::string> files = FilesBelow(m_dir / "arc");
  // erase returns 1 only if the file was still there, so this line checks each foreign file and
  // also takes it out of the set. What remains afterwards must be the new picture alone.
  for (const std::string& sPath : c.foreign) EXPECT_EQ(files.erase(sPath), 1u) << "deleted: " << sPath;
  ASSERT_EQ(files.size(), 1u) << "an old picture of the pattern is left, or today's is missing";
  EXPECT_TRUE(std::regex_match(*files.begin(), std::regex(c.pszToday))) << *files.begin();
  EXPECT_TRUE(IsJpeg(m_dir / ("arc/" + *files.begin())));
}

// The narrow no-break space that stands before AM and PM in the English times. As a macro it joins
// with the string literals around it, which a constant could not do.
#define NNBSP "\u202F"

// Many foreign names miss the pattern by one detail: a plain space before PM, a day 05 where the
// German long date writes 5, or month 13. The slashes of the English short date make folders, so
// 1/5/24 puts the file into arc/1/5. In the expressions ä is two bytes in the brackets, which
// works because the + lets both match.
INSTANTIATE_TEST_SUITE_P(
    Traps, ArchiveLocaleTrapTest,
    testing::Values(
        CLocaleTrapCase{"english_long_dates", "en_US.UTF-8", "%#x.jpg",
                        {"Friday, January 5, 2024 12:00:05" NNBSP "PM.jpg", "Sunday, December 1, 2024 9:30:00" NNBSP "AM.jpg"},
                        {"Freitag, 5. Januar 2024 12:00:05.jpg", "Friday.jpg", "holiday.jpg",
                         "Friday, January 5, 2024 12:00:05 PM.jpg", "trip/Friday, January 5, 2024 12:00:05" NNBSP "PM.jpg"},
                        "[A-Z][a-z]+day, [A-Z][a-z]+ [0-9]+, [0-9]+ [0-9]+:[0-9]{2}:[0-9]{2}" NNBSP "[AP]M\\.jpg"},
        CLocaleTrapCase{"german_long_dates", "de_DE.UTF-8", "%#x.jpg",
                        {"Freitag, 5. Januar 2024 12:00:05.jpg", "Sonntag, 1. Dezember 2024 09:30:00.jpg"},
                        {"Friday, January 5, 2024 12:00:05" NNBSP "PM.jpg", "Freitag.jpg", "holiday.jpg",
                         "Freitag, 05. Januar 2024 12:00:05.jpg"},
                        "[A-Z][a-z]+(tag|woch), [0-9]+\\. [A-Z][a-zä]+ [0-9]+ [0-9]{2}:[0-9]{2}:[0-9]{2}\\.jpg"},
        CLocaleTrapCase{"english_short_dates_in_folders", "en_US.UTF-8", "%x.jpg",
                        {"1/5/24 12:00:05" NNBSP "PM.jpg", "12/1/24 9:30:00" NNBSP "AM.jpg"},
                        {"1/5/holiday.jpg", "trip/1/5/24 12:00:05" NNBSP "PM.jpg", "13/5/24 12:00:05" NNBSP "PM.jpg",
                         "holiday.jpg", "05.01.24 12:00:05.jpg"},
                        "[0-9]+/[0-9]+/[0-9]{2} [0-9]+:[0-9]{2}:[0-9]{2}" NNBSP "[AP]M\\.jpg"},
        CLocaleTrapCase{"german_short_dates", "de_DE.UTF-8", "%x.jpg",
                        {"05.01.24 12:00:05.jpg", "01.12.24 09:30:00.jpg"},
                        {"5.1.24 12:00:05.jpg", "1/5/24 12:00:05" NNBSP "PM.jpg", "holiday.jpg"},
                        "[0-9]{2}\\.[0-9]{2}\\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.jpg"},
        CLocaleTrapCase{"english_names_in_folders", "en_US.UTF-8", "%Y/%B/%a-%d.jpg",
                        {"2024/January/Fri-05.jpg", "2023/December/Sun-31.jpg"},
                        {"2024/January/Freitag-05.jpg", "2024/Januar/Fr-05.jpg", "2024/January/holiday.jpg",
                         "2024/Holiday/Fri-05.jpg", "2024/January/Fri-5.jpg"},
                        "[0-9]+/[A-Z][a-z]+/[A-Z][a-z]{2}-[0-9]{2}\\.jpg"},
        CLocaleTrapCase{"german_names_in_folders", "de_DE.UTF-8", "%Y/%B/%a-%d.jpg",
                        {"2024/Januar/Fr-05.jpg", "2023/Dezember/So-31.jpg"},
                        {"2024/January/Fri-05.jpg", "2024/Januar/holiday.jpg", "2024/Januar/Fr.-05.jpg"},
                        "[0-9]+/[A-Z][a-zä]+/[A-Z][a-z]-[0-9]{2}\\.jpg"}));

}  // namespace
}  // namespace corvisk

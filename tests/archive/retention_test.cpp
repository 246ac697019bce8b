// Retention of the archive: the choice (pure, from a table), and trims of real folders that hold
// traps the pattern cannot have produced.
#include "archive/retention.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include "casename.h"
#include "envguard.h"
#include "testutil.h"
#include "unevenlocale.h"

namespace corvisk {
namespace {

using test::CTempDir;
using test::PrintTo;

// Checks which archived pictures a retention setting dooms and what a trim then does on disk. The
// choice is tested as a plain function over lists of entries; the trims run on real folders that
// MakePicture fills with backdated files, and Tree reads back the names that are left. Patterns go
// through CPatternShape::FromPattern on their way to TrimArchive or RetentionRefusal. Ages are
// counted from the fixed kNow, which is handed in as an argument, so expectations do not shift
// with the real clock. HOME and the working folder belong to the whole process, so the refusal
// tests change them through scoped objects.
constexpr LCID kEnglish = 0x0409;
constexpr LCID kGerman = 0x0407;
// Times here are nanoseconds since the epoch in int64_t, so a number of seconds has to be
// multiplied by this before it is compared with kNow or subtracted from it.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kDay = 86400 * kSecond;
// The size limit counts binary megabytes: a limit of 1 lets 1048576 bytes stay, and one byte more
// is too much.
constexpr uint64_t kMB = 1 << 20;
// 1 June 2024 12:00:00 UTC.
constexpr int64_t kNow = int64_t{1717243200} * kSecond;

// One row for the pure choice. In retention the first number is the greatest age in days and the
// second the greatest total size in megabytes; a zero switches that limit off, as the row both_off
// shows.
struct CChoiceCase {
  const char* pszName;
  CRetention retention;
  std::vector<CArchiveEntry> entries;
  // Paths instead of indices, so a row stays readable and the order in which the choice returns
  // its indices does not matter.
  std::set<std::string> doomed;
};

// Takes an age and stores a time: 10 * kDay becomes kNow minus ten days. A negative age gives a
// time after kNow, which is how a picture from the future is written.
CArchiveEntry Entry(const char* pszPath, int64_t nAge, uint64_t nBytes) { return {pszPath, kNow - nAge, nBytes, 0, 0}; }

class ChooseForDeletionTest : public testing::TestWithParam<CChoiceCase> {};

// ChooseForDeletion returns indices into the entries it was given. They are turned into paths and
// collected in a set, which is then compared as a whole, so both a missing and a surplus choice
// fail.
TEST_P(ChooseForDeletionTest, ChoosesTheOldAndTheOldestWhileTooLarge) {
  std::set<std::string> doomed;
  for (const size_t i : ChooseForDeletion(GetParam().entries, GetParam().retention, kNow)) {
    // A set would silently swallow a repeated index, so the result of insert is checked. For this
    // to work the paths within one row must differ.
    EXPECT_TRUE(doomed.insert(GetParam().entries[i].sPath).second) << "chosen twice: " << GetParam().entries[i].sPath;
  }
  EXPECT_EQ(doomed, GetParam().doomed);
}

// Out of age order on purpose: by age they are d (0 days), c (10), b (20) and a (40). A choice
// that trusted the order of the list would doom the wrong ones.
const std::vector<CArchiveEntry> kFour = {Entry("c.jpg", 10 * kDay, kMB), Entry("a.jpg", 40 * kDay, kMB),
                                          Entry("d.jpg", 0, kMB), Entry("b.jpg", 20 * kDay, kMB)};

// In age_first_then_size the 30 days take a.jpg, 3 MB are left, and the limit of 1 MB then takes
// b.jpg and c.jpg, the oldest first. A picture of exactly the allowed age stays, and so does a
// total of exactly the allowed size. The newest stays even when it breaks both limits, at 9 days
// and 5 MB against 1 and 1. Among equal times the name decides: a.jpg and b.jpg count as older
// than c.jpg.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseForDeletionTest,
    testing::Values(
        CChoiceCase{"both_off", {0, 0}, kFour, {}},
        CChoiceCase{"older_than_fifteen_days", {15, 0}, kFour, {"a.jpg", "b.jpg"}},
        CChoiceCase{"exactly_the_age_stays", {10, 0}, kFour, {"a.jpg", "b.jpg"}},
        CChoiceCase{"two_megabytes", {0, 2}, kFour, {"a.jpg", "b.jpg"}},
        CChoiceCase{"age_first_then_size", {30, 1}, kFour, {"a.jpg", "b.jpg", "c.jpg"}},
        CChoiceCase{"a_byte_over_the_limit", {0, 1}, {Entry("a.jpg", 2 * kDay, 1), Entry("b.jpg", kDay, kMB)},
                    {"a.jpg"}},
        CChoiceCase{"at_the_limit_stays", {0, 1}, {Entry("a.jpg", 2 * kDay, kMB / 2), Entry("b.jpg", kDay, kMB / 2)},
                    {}},
        CChoiceCase{"the_newest_stays_however_old", {1, 1}, {Entry("a.jpg", 9 * kDay, 5 * kMB)}, {}},
        CChoiceCase{"equal_times_go_by_name", {0, 1},
                    {Entry("b.jpg", kDay, kMB), Entry("a.jpg", kDay, kMB), Entry("c.jpg", kDay, kMB)},
                    {"a.jpg", "b.jpg"}},
        CChoiceCase{"a_picture_from_the_future_stays", {1, 0},
                    {Entry("a.jpg", -5 * kDay, 1), Entry("b.jpg", 3 * kDay, 1), Entry("c.jpg", 0, 1)}, {"b.jpg"}},
        CChoiceCase{"empty_archive", {1, 1}, {}, {}}));

// Splits the nanoseconds into whole seconds and the rest, as timespec wants them, and sets access
// and modification time alike. Because nTime % kSecond must not be negative, nTime has to lie at
// or after the epoch. The failed ASSERT leaves this function only; the calling test runs on,
// marked as failed.
void SetModified(const std::string& sPath, int64_t nTime) {
  const struct timespec times[2] = {{nTime / kSecond, nTime % kSecond}, {nTime / kSecond, nTime % kSecond}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sPath.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << sPath;
}

// A file of nBytes at sPath (folders made), modified at nTime.
void MakePicture(const std::string& sPath, int64_t nTime, size_t nBytes = 100) {
  // The folders are made first because creating a file does not create its parents. Folders that
  // exist already are no error, so several pictures may share one.
  std::filesystem::create_directories(std::filesystem::path(sPath).parent_path());
  test::WriteFileBytes(sPath, std::string(nBytes, 'x'));
  // Has to come after the write, which would set the modification time to the present again.
  SetModified(sPath, nTime);
}

// Every entry below sRoot, relative, folders with a trailing '/' and links with " -> target".
std::set<std::string> Tree(const std::string& sRoot) {
  // The iterator does not descend into linked folders by default, so a link shows up as one entry
  // and what lies behind it is not listed a second time.
  std::set<std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sRoot)) {
    std::string sPath = entry.path().lexically_relative(sRoot).string();
    // Asked before is_directory, which follows links: a link to a folder would otherwise be listed
    // as a folder with a slash, and a test could not tell the two apart.
    if (entry.is_symlink()) {
      sPath += " -> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      sPath += "/";
    }
    tree.insert(sPath);
  }
  return tree;
}

// Each row lays a trap beside one expired picture (arc/2024/01/01/cam-000000.jpg, 100 days old) and
// lists what the trim must leave; everything in the folder is 100 days old.
struct CTrapCase {
  // One trap and what survives it. The folders and the picture of 1 June are added by the test
  // itself, so a row lists just what its own trap leaves behind.
  const char* pszName;
  // Runs after the expired and the newest picture are in place and before the trim, with the
  // test's temporary folder as its argument.
  std::function<void(const CTempDir&)> layTrap;
  std::set<std::string> after;
};

class RetentionTrapTest : public testing::TestWithParam<CTrapCase> {};

// Starts with a slash because it is appended to the path of the temporary folder. The part before
// the first specifier, ending in arc, is the fixed folder of the archive.
constexpr const char* kPattern = "/arc/%Y/%m/%d/cam-%H%M%S.jpg";
// This is 22 February 2024, far beyond the limit of 30 days in these tests. A trap that survives
// therefore does so for its name, place or kind, not for its age.
constexpr int64_t kOld = kNow - 100 * kDay;

// The expired picture is the single file that may go. The folders 01/01/ and 01/ go with it once
// they are empty, while arc/2024/ stays because it still holds 06/. In rows that list
// arc/2024/01/, the trap itself keeps that folder from becoming empty.
TEST_P(RetentionTrapTest, TouchesOnlyWhatThePatternMade) {
  CTempDir dir;
  MakePicture(dir / "arc/2024/01/01/cam-000000.jpg", kOld);
  MakePicture(dir / "arc/2024/06/01/cam-120000.jpg", kNow);  // the newest, which stays
  GetParam().layTrap(dir);
  const CTrimReport report = TrimArchive(CPatternShape::FromPattern(dir.Path() + kPattern, false, kEnglish), {30, 0}, kNow);
  // A trap is passed over in silence: it is neither deleted nor reported as a problem.
  EXPECT_EQ(report.vProblems, std::vector<std::string>{});
  EXPECT_EQ(report.nRemoved, 1u);
  // A copy, since the parameter is const and the entries common to all rows still have to be
  // added.
  std::set<std::string> expected = GetParam().after;
  expected.insert({"arc/", "arc/2024/", "arc/2024/06/", "arc/2024/06/01/", "arc/2024/06/01/cam-120000.jpg"});
  EXPECT_EQ(Tree(dir.Path()), expected);
}

// sTarget is stored as written, and the system resolves a relative target from the folder that
// holds the link, not from the working folder. The target need not exist when the link is made.
void Symlink(const std::string& sTarget, const std::string& sLink) {
  std::filesystem::create_directories(std::filesystem::path(sLink).parent_path());
  ASSERT_EQ(::symlink(sTarget.c_str(), sLink.c_str()), 0) << sLink;
}

// The row nothing_else is the baseline: with no trap, both emptied January folders vanish. The
// last row is its counterpart: folders of the right shape that were empty before the trim stay, as
// it removes folders it has emptied itself.
INSTANTIATE_TEST_SUITE_P(
    Traps, RetentionTrapTest,
    testing::Values(
        CTrapCase{"nothing_else", [](const CTempDir&) {}, {}},
        CTrapCase{"symlink_to_a_file_outside",
                  [](const CTempDir& dir) {
                    MakePicture(dir / "outside.jpg", kOld);
                    // The link has a name and a place that fit the pattern. Four steps up from
                    // arc/2024/01/02 lead to the temporary folder, so its target lies outside the
                    // archive; link and target must both survive.
                    Symlink("../../../../outside.jpg", dir / "arc/2024/01/02/cam-000000.jpg");
                  },
                  {"outside.jpg", "arc/2024/01/", "arc/2024/01/02/",
                   "arc/2024/01/02/cam-000000.jpg -> ../../../../outside.jpg"}},
        CTrapCase{"symlinked_folder",
                  [](const CTempDir& dir) {
                    MakePicture(dir / "elsewhere/cam-000000.jpg", kOld);
                    // The link stands where a day's folder would, and the file behind it has a
                    // fitting name. Following the link would delete elsewhere/cam-000000.jpg,
                    // which is not below arc/.
                    Symlink("../../../elsewhere", dir / "arc/2024/01/03");
                  },
                  {"elsewhere/", "elsewhere/cam-000000.jpg", "arc/2024/01/", "arc/2024/01/03 -> ../../../elsewhere"}},
        CTrapCase{"file_with_another_name",
                  [](const CTempDir& dir) {
                    // Three near misses next to the expired picture: another name, a longer
                    // extension, and a name that contains a whole picture name between a dot and a
                    // suffix. The last one would fall to a match that looked anywhere in the name.
                    MakePicture(dir / "arc/2024/01/01/notes.txt", kOld);
                    MakePicture(dir / "arc/2024/01/01/cam-000000.jpeg", kOld);
                    MakePicture(dir / "arc/2024/01/01/.cam-000000.jpg.Ab12Cd", kOld);
                  },
                  {"arc/2024/01/", "arc/2024/01/01/", "arc/2024/01/01/notes.txt", "arc/2024/01/01/cam-000000.jpeg",
                   "arc/2024/01/01/.cam-000000.jpg.Ab12Cd"}},
        CTrapCase{"file_outside_the_root",
                  [](const CTempDir& dir) {
                    // Fits the last part of the pattern but lies above arc/.
                    MakePicture(dir / "cam-000000.jpg", kOld);
                    MakePicture(dir / "other/2024/01/01/cam-000000.jpg", kOld);
                    // Guards against comparing the root as a bare string prefix: arc.old begins
                    // with arc, yet it is a different folder.
                    MakePicture(dir / "arc.old/2024/01/01/cam-000000.jpg", kOld);
                  },
                  {"cam-000000.jpg", "other/", "other/2024/", "other/2024/01/", "other/2024/01/01/",
                   "other/2024/01/01/cam-000000.jpg", "arc.old/", "arc.old/2024/", "arc.old/2024/01/",
                   "arc.old/2024/01/01/", "arc.old/2024/01/01/cam-000000.jpg"}},
        CTrapCase{"folder_named_like_a_picture",
                  [](const CTempDir& dir) {
                    // The file has a fitting name but lies one level deeper than the pattern puts
                    // its pictures, inside a folder that is itself named like a picture.
                    MakePicture(dir / "arc/2024/01/01/cam-000001.jpg/cam-000000.jpg", kOld);
                    // Empty, so removing it as a folder would succeed; it must stay because the
                    // pattern makes a file of that name, not a folder.
                    std::filesystem::create_directories(dir / "arc/2024/01/01/cam-000002.jpg");
                  },
                  {"arc/2024/01/", "arc/2024/01/01/", "arc/2024/01/01/cam-000001.jpg/",
                   "arc/2024/01/01/cam-000001.jpg/cam-000000.jpg", "arc/2024/01/01/cam-000002.jpg/"}},
        CTrapCase{"fifo_named_like_a_picture",
                  [](const CTempDir& dir) {
                    std::filesystem::create_directories(dir / "arc/2024/01/04");
                    // A FIFO has a fitting name and place but is not a regular file. It also
                    // blocks a reader that opens it without a writer, so a trim that opened its
                    // candidates could hang here.
                    ASSERT_EQ(::mkfifo((dir / "arc/2024/01/04/cam-000000.jpg").c_str(), 0600), 0);
                  },
                  {"arc/2024/01/", "arc/2024/01/04/", "arc/2024/01/04/cam-000000.jpg"}},
        CTrapCase{"empty_folder_of_the_shape_left_alone",
                  [](const CTempDir& dir) { std::filesystem::create_directories(dir / "arc/2023/12/31"); },
                  {"arc/2023/", "arc/2023/12/", "arc/2023/12/31/"}}));

// The locale time of en_US puts a narrow no-break space before the designator.
#define NNBSP "\u202F"

// Each row keeps an archive below arc/ in a locale: old pictures the pattern made, which go, and
// as old files beside them that it cannot have made, which stay; the newest picture stays too.
struct CSpecifierTrapCase {
  // One pattern in one locale. The same pattern appears with both locales in several rows, where a
  // name made under one is foreign under the other, such as Monday.jpg and Montag.jpg for %A.
  const char* pszName;
  LCID lcid;
  // A pattern may yield folders without a slash of its own: %x in English writes 1/5/24, so the
  // picture lies in the folders 1/ and 5/.
  const char* pszPattern;  // below arc/
  // With the counter, a number goes between name and extension: cam.jpg yields cam0.jpg, cam17.jpg
  // and so on, and plain cam.jpg is then foreign.
  bool bCounter;
  std::vector<std::string> made;     // below arc/
  std::vector<std::string> foreign;  // below arc/
  // Gets the time kNow. Without it one of the old pictures would be the newest, would stay for
  // that reason, and the count of removed files would fall short of made.
  const char* pszNewest;
};

class RetentionSpecifierTrapTest : public testing::TestWithParam<CSpecifierTrapCase> {};

// Made and foreign files get the same age, so the name alone separates them. The count is compared
// with made.size() and each file is then looked up, so a failure names the path that was wrongly
// kept or deleted.
TEST_P(RetentionSpecifierTrapTest, DeletesTheOldPicturesOfThePatternAndNoForeignFile) {
  const CSpecifierTrapCase& c = GetParam();
  CTempDir dir;
  for (const std::string& sPath : c.made) MakePicture(dir / ("arc/" + sPath), kOld);
  for (const std::string& sPath : c.foreign) MakePicture(dir / ("arc/" + sPath), kOld);
  MakePicture(dir / (std::string("arc/") + c.pszNewest), kNow);
  // The locale and the counter must be those the pictures were written with, as the shape derives
  // the possible names from them.
  const CPatternShape shape = CPatternShape::FromPattern(dir / (std::string("arc/") + c.pszPattern), c.bCounter, c.lcid);
  const CTrimReport report = TrimArchive(shape, {30, 0}, kNow);
  EXPECT_EQ(report.vProblems, std::vector<std::string>{});
  EXPECT_EQ(report.nRemoved, c.made.size());
  for (const std::string& sPath : c.made) EXPECT_FALSE(std::filesystem::exists(dir / ("arc/" + sPath))) << sPath;
  for (const std::string& sPath : c.foreign) EXPECT_TRUE(std::filesystem::exists(dir / ("arc/" + sPath))) << sPath;
  EXPECT_TRUE(std::filesystem::exists(dir / (std::string("arc/") + c.pszNewest)));
}

// Foreign names miss by little. Numbers out of range: hour 24, month 13, day 32, day of year 367,
// week 54. Wrong width: 7 for %H, or 05 for %#d, which has no leading zero. The weekday %w runs
// from 1 to 7, so 0 and 8 are foreign. Letter case counts, as in monday.jpg, and a plain space
// does not stand for the narrow one. For the counter, cam017.jpg has a leading zero and 2147483648
// is one more than a signed 32-bit number holds.
INSTANTIATE_TEST_SUITE_P(
    Traps, RetentionSpecifierTrapTest,
    testing::Values(
        CSpecifierTrapCase{"day_names", kEnglish, "%A.jpg", false, {"Monday.jpg", "Friday.jpg"},
                           {"holiday.jpg", "Montag.jpg", "monday.jpg", "Mon.jpg", "Monday.jpg.bak", "Mondays.jpg",
                            "trip/Monday.jpg", ".jpg"},
                           "Tuesday.jpg"},
        CSpecifierTrapCase{"day_names_german", kGerman, "%A.jpg", false, {"Montag.jpg"},
                           {"Monday.jpg", "holiday.jpg", "Mo.jpg"}, "Dienstag.jpg"},
        CSpecifierTrapCase{"abbreviated_day_names", kEnglish, "%a-%H.jpg", false, {"Mon-07.jpg"},
                           {"Monday-07.jpg", "Mo-07.jpg", "Mon-7.jpg", "Mon-24.jpg", "-07.jpg"}, "Tue-08.jpg"},
        CSpecifierTrapCase{"abbreviated_day_names_german", kGerman, "%a-%H.jpg", false, {"Mo-07.jpg"},
                           {"Mon-07.jpg"}, "Di-08.jpg"},
        CSpecifierTrapCase{"month_names_as_folders", kEnglish, "%B/%d.jpg", false, {"March/05.jpg"},
                           {"März/05.jpg", "Holiday/05.jpg", "March/holiday.jpg", "March/5.jpg", "March/trip/05.jpg"},
                           "April/01.jpg"},
        CSpecifierTrapCase{"month_names_german", kGerman, "%B/%d.jpg", false, {"März/05.jpg"}, {"March/05.jpg"},
                           "April/01.jpg"},
        CSpecifierTrapCase{"abbreviated_month_names", kEnglish, "%b%y.jpg", false, {"Mar24.jpg"},
                           {"March24.jpg", "Mär24.jpg", "Mar2024.jpg", "Mar.jpg"}, "Apr24.jpg"},
        CSpecifierTrapCase{"abbreviated_month_names_german", kGerman, "%b%y.jpg", false, {"Mär24.jpg"}, {"Mar24.jpg"},
                           "Apr24.jpg"},
        CSpecifierTrapCase{"designators", kEnglish, "cam-%h%P.jpg", false, {"cam-07AM.jpg"},
                           {"cam-07am.jpg", "cam-07noon.jpg", "cam-07.jpg", "cam-13PM.jpg"}, "cam-08PM.jpg"},
        CSpecifierTrapCase{"locale_date", kEnglish, "%x.jpg", false, {"1/5/24 12:00:05" NNBSP "PM.jpg"},
                           {"holiday.jpg", "1/5/holiday.jpg", "trip/1/5/24 12:00:05" NNBSP "PM.jpg",
                            "13/5/24 12:00:05" NNBSP "PM.jpg", "1/5/24 12:00:05 PM.jpg", "1/5/2024.jpg"},
                           "6/1/24 12:00:00" NNBSP "PM.jpg"},
        CSpecifierTrapCase{"locale_date_german", kGerman, "%x.jpg", false, {"05.01.24 12:00:05.jpg"},
                           {"5.1.24 12:00:05.jpg", "05.01.24.jpg", "holiday.jpg", "1/5/24 12:00:05" NNBSP "PM.jpg"},
                           "01.06.24 12:00:00.jpg"},
        CSpecifierTrapCase{"long_locale_date", kEnglish, "%#x.jpg", false,
                           {"Friday, January 5, 2024 12:00:05" NNBSP "PM.jpg"},
                           {"Friday.jpg", "Freitag, 5. Januar 2024 12:00:05.jpg", "Holiday, January 5, 2024.jpg"},
                           "Saturday, June 1, 2024 12:00:00" NNBSP "PM.jpg"},
        CSpecifierTrapCase{"long_locale_date_german", kGerman, "%#x.jpg", false, {"Freitag, 5. Januar 2024 12:00:05.jpg"},
                           {"Friday, January 5, 2024 12:00:05" NNBSP "PM.jpg", "Freitag.jpg",
                            "Freitag, 05. Januar 2024 12:00:05.jpg"},
                           "Samstag, 1. Juni 2024 12:00:00.jpg"},
        CSpecifierTrapCase{"digits", kEnglish, "%Y%m%d-%H%M%S.jpg", false, {"20240105-120005.jpg"},
                           {"2024015-120005.jpg", "20241305-120005.jpg", "20240132-120005.jpg", "20240105-240005.jpg",
                            "20240105-12005.jpg", "IMG_20240105-120005.jpg", "20240105-120005.jpg.txt",
                            "020240105-120005.jpg"},
                           "20240601-120000.jpg"},
        CSpecifierTrapCase{"alternate_digits", kEnglish, "%#d-%#m_%#H.jpg", false, {"5-1_7.jpg"},
                           {"05-1_7.jpg", "32-1_7.jpg", "0-1_7.jpg", "5-13_7.jpg", "5-1_07.jpg"}, "1-6_12.jpg"},
        CSpecifierTrapCase{"day_of_year", kEnglish, "%Y-%j.jpg", false, {"2024-005.jpg"},
                           {"2024-5.jpg", "2024-367.jpg", "2024-000.jpg"}, "2024-153.jpg"},
        CSpecifierTrapCase{"week_and_weekday", kEnglish, "%Y-W%U-%w.jpg", false, {"2024-W01-6.jpg"},
                           {"2024-W1-6.jpg", "2024-W54-6.jpg", "2024-W01-8.jpg", "2024-W01-0.jpg"}, "2024-W22-7.jpg"},
        CSpecifierTrapCase{"counter", kEnglish, "cam.jpg", true, {"cam0.jpg", "cam17.jpg"},
                           {"cam.jpg", "cam017.jpg", "camera.jpg", "cam-1.jpg", "cam2147483648.jpg"}, "cam18.jpg"}));

// Sets the working folder for the life of the object.
class CScopedWorkingFolder {
 public:
  // The old folder is saved in the initialiser, before the body changes it. Should the change
  // throw, the object was never built and its destructor does not run, so there is nothing to
  // undo.
  explicit CScopedWorkingFolder(const std::string& sPath) : m_previous(std::filesystem::current_path()) {
    std::filesystem::current_path(sPath);
  }
  // Objects of this class must nest, the last made being the first to go; otherwise an inner
  // folder would be restored after the outer one.
  ~CScopedWorkingFolder() { std::filesystem::current_path(m_previous); }
  // A copy would set the folder back a second time, at the end of its own life and possibly in the
  // middle of another test.
  CScopedWorkingFolder(const CScopedWorkingFolder&) = delete;
  CScopedWorkingFolder& operator=(const CScopedWorkingFolder&) = delete;

 private:
  std::filesystem::path m_previous;
};

// The home folder of the password entry, as the C library reads it.
std::string PasswordEntryHome() {
  // getpwuid hands out storage that a later call may overwrite, hence the copy into a string. It
  // yields null when the user has no entry; the result is then empty.
  const passwd* pEntry = ::getpwuid(::getuid());
  return pEntry && pEntry->pw_dir ? pEntry->pw_dir : "";
}

// Each row: a pattern (written with the test's folder, whose home/ is $HOME and home-link a link to
// it) and what retention says of it.
struct CRefusalCase {
  const char* pszName;
  // A function, because the temporary folder is known only once the test runs, after the table has
  // been written. It receives that folder and returns the complete pattern.
  std::function<std::string(const std::string& sDir)> pattern;
  bool bCounter;
  // None means that retention accepts the pattern; these rows guard against refusing too much.
  ERetentionRefusal eRefusal;
};

class RetentionRefusalTest : public testing::TestWithParam<CRefusalCase> {};

// Needs no pictures: the refusal depends on the pattern, HOME, the working folder and the links on
// the way. The locals are destroyed in reverse order, so the working folder and HOME are restored
// before the temporary folder's object ends.
TEST_P(RetentionRefusalTest, RefusesFoldersThatAreNotTheArchivesOwn) {
  CTempDir dir;
  std::filesystem::create_directories(dir / "home/Pictures");
  Symlink("home", dir / "home-link");
  const test::CScopedEnv env{{"HOME", (dir / "home").c_str()}};
  // Makes relative patterns meet the folders created above: home/%x.jpg then names the very folder
  // that HOME does, and has to be refused like the absolute spelling.
  const CScopedWorkingFolder workingFolder(dir.Path());
  const std::string sPattern = GetParam().pattern(dir.Path());
  EXPECT_EQ(RetentionRefusal(CPatternShape::FromPattern(sPattern, GetParam().bCounter, kEnglish)), GetParam().eRefusal)
      << sPattern;
}

using ERefusal = ERetentionRefusal;
// For patterns that do not depend on the test's folder. The text is copied into the closure, which
// therefore stays valid however long the table keeps it.
std::function<std::string(const std::string&)> Written(const char* pszPattern) {
  return [sPattern = std::string(pszPattern)](const std::string&) { return sPattern; };
}
// For absolute patterns: InDir("home/%A.jpg") becomes the test's folder, a slash and that text.
std::function<std::string(const std::string&)> InDir(const char* pszPattern) {
  return [sPattern = std::string(pszPattern)](const std::string& sDir) { return sDir + "/" + sPattern; };
}

// The fixed folder before the first specifier decides. %Y/%m/%d.jpg has none, and ./ adds none.
// Spelling does not help: //, /./, home//, a link and a relative path are seen through to the root
// or home folder. A step to the parent is refused as such, even where home/Pictures/../ would lead
// to the home folder. A folder inside home is accepted, and so is one that does not exist yet.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetentionRefusalTest,
    testing::Values(
        CRefusalCase{"no_folder", Written("%A.jpg"), false, ERefusal::NoFolderOfItsOwn},
        CRefusalCase{"first_folder_varies", Written("%Y/%m/%d.jpg"), false, ERefusal::NoFolderOfItsOwn},
        CRefusalCase{"the_working_folder_written_out", Written("./%x.jpg"), false, ERefusal::NoFolderOfItsOwn},
        CRefusalCase{"counter_without_folder", Written("cam.jpg"), true, ERefusal::NoFolderOfItsOwn},
        CRefusalCase{"root", Written("/%A.jpg"), false, ERefusal::RootFolder},
        CRefusalCase{"root_twice", Written("//%Y/%H.jpg"), false, ERefusal::RootFolder},
        CRefusalCase{"root_with_a_dot", Written("/./%H.jpg"), false, ERefusal::RootFolder},
        CRefusalCase{"home", InDir("home/%A.jpg"), false, ERefusal::HomeFolder},
        CRefusalCase{"home_with_two_slashes", InDir("home//%A.jpg"), false, ERefusal::HomeFolder},
        CRefusalCase{"home_with_a_dot", InDir("home/./%A.jpg"), false, ERefusal::HomeFolder},
        CRefusalCase{"link_to_home", InDir("home-link/%A.jpg"), false, ERefusal::HomeFolder},
        CRefusalCase{"home_as_a_relative_folder", Written("home/%x.jpg"), false, ERefusal::HomeFolder},
        CRefusalCase{"tilde", Written("~/%A.jpg"), false, ERefusal::HomeFolder},
        CRefusalCase{"home_with_the_counter", InDir("home/cam.jpg"), true, ERefusal::HomeFolder},
        CRefusalCase{"password_entry_home",
                     [](const std::string&) { return PasswordEntryHome() + "/%A.jpg"; }, false, ERefusal::HomeFolder},
        CRefusalCase{"parent_step", Written("arc/../%H.jpg"), false, ERefusal::ParentStep},
        CRefusalCase{"parent_step_at_the_start", Written("../arc/%H.jpg"), false, ERefusal::ParentStep},
        CRefusalCase{"parent_step_into_home", InDir("home/Pictures/../%A.jpg"), false, ERefusal::ParentStep},
        CRefusalCase{"a_folder_in_home", InDir("home/Pictures/%A.jpg"), false, ERefusal::None},
        CRefusalCase{"tilde_folder", Written("~/Pictures/%A.jpg"), false, ERefusal::None},
        CRefusalCase{"a_relative_folder", Written("arc/%x.jpg"), false, ERefusal::None},
        CRefusalCase{"a_fixed_folder_not_there_yet", InDir("new/%Y/%m.jpg"), false, ERefusal::None}));

// Here the slash is on the side of HOME and not in the pattern, so both sides of the comparison
// have to be brought to one form.
TEST(RetentionRefusalHomeTest, AHomeWrittenWithASlashIsTheSameFolder) {
  CTempDir dir;
  const test::CScopedEnv env{{"HOME", (dir.Path() + "/").c_str()}};
  EXPECT_EQ(RetentionRefusal(CPatternShape::FromPattern(dir / "%A.jpg", false, kEnglish)), ERefusal::HomeFolder);
}

// The folder arc/ is acceptable by itself, as the row a_relative_folder shows for the same
// pattern, so the refusal must come from the names the given date service yields.
TEST(RetentionRefusalLocaleTest, NamesTheLocaleCannotTellAreRefused) {
  test::CUnevenDateService service;
  CTempDir dir;
  EXPECT_EQ(RetentionRefusal(CPatternShape::FromPattern(dir / "arc/%x.jpg", false, kGerman, service)),
            ERefusal::NamesUnknown);
}

// A trim of a pattern that retention refuses deletes nothing, however old, and says why.
TEST(RetentionRefusalTrimTest, NothingIsDeletedInTheWorkingFolderOrTheHomeFolder) {
  CTempDir dir;
  for (const char* pszName : {"Monday.jpg", "holiday.jpg", "notes.txt"}) MakePicture(dir / pszName, kOld);
  MakePicture(dir / "Tuesday.jpg", kNow);
  // Taken before both trims and compared once at the end, so a file lost in either of them fails
  // the test.
  const std::set<std::string> before = Tree(dir.Path());
  const test::CScopedEnv env{{"HOME", dir.Path().c_str()}};
  {
    // Lives in a block of its own so that the old working folder is back before the second trim,
    // which names the folder in full. HOME is the same folder here too, yet the relative pattern
    // is refused for having no folder of its own.
    const CScopedWorkingFolder workingFolder(dir.Path());
    const CTrimReport report = TrimArchive(CPatternShape::FromPattern("%A.jpg", false, kEnglish), {1, 1}, kNow);
    EXPECT_EQ(report.nRemoved, 0u);
    EXPECT_EQ(report.vProblems, std::vector<std::string>{std::string("nothing is deleted: ") +
                                                         RetentionRefusalText(ERefusal::NoFolderOfItsOwn)});
  }
  const CTrimReport report = TrimArchive(CPatternShape::FromPattern(dir / "%A.jpg", false, kEnglish), {1, 0}, kNow);
  EXPECT_EQ(report.nRemoved, 0u);
  EXPECT_EQ(report.vProblems,
            std::vector<std::string>{std::string("nothing is deleted: ") + RetentionRefusalText(ERefusal::HomeFolder)});
  EXPECT_EQ(Tree(dir.Path()), before);
}

// The root of a pattern ends in a link to where the pictures really are: the settings name it, so it is followed.
TEST(RetentionRootTest, ALinkAsTheRootIsFollowed) {
  CTempDir dir;
  MakePicture(dir / "real/cam-000000.jpg", kOld);
  MakePicture(dir / "real/cam-120000.jpg", kNow);
  Symlink("real", dir / "arc");
  const CTrimReport report = TrimArchive(CPatternShape::FromPattern(dir / "arc/cam-%H%M%S.jpg", false, kEnglish), {30, 0}, kNow);
  EXPECT_EQ(report.nRemoved, 1u);
  EXPECT_EQ(Tree(dir.Path()), (std::set<std::string>{"arc -> real", "real/", "real/cam-120000.jpg"}));
}

// A thousand pictures, one every 3456 s over forty days back from now, in dated folders with the
// time in the name, 10 KiB each.
class ForestOfPicturesTest : public testing::Test {
 protected:
  static constexpr int kCount = 1000;
  static constexpr int64_t kStep = 3456 * kSecond;

  void SetUp() override {
    for (int k = 0; k < kCount; ++k) {
      const std::string sPath = PathOf(k);
      MakePicture(dir.Path() + "/" + sPath, kNow - k * kStep, 10240);
      m_paths.push_back(sPath);
    }
  }

  // The path the pattern gives the picture taken k steps before now (in UTC).
  static std::string PathOf(int k) {
    // The time is divided down to seconds without loss, since the step is a whole number of them.
    // The names are built here independently of the code under test, with specifiers that write
    // digits alone and so do not depend on the locale.
    const std::time_t t = static_cast<std::time_t>((kNow - k * kStep) / kSecond);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // Ample: a path such as arc/2024/06/01/cam-120000.jpg has 29 characters and the closing null.
    char sz[64];
    std::strftime(sz, sizeof sz, "arc/%Y/%m/%d/cam-%H%M%S.jpg", &tm);
    return sz;
  }

  // The pictures left, and the folders that must be there for them.
  std::set<std::string> TreeOf(int nNewest) const {
    // Relies on m_paths running from the newest to the oldest, so the first nNewest are those that
    // should be left. Folders shared by several pictures merge in the set.
    std::set<std::string> tree;
    for (int k = 0; k < nNewest; ++k) {
      std::filesystem::path path(m_paths[k]);
      tree.insert(path.string());
      // Climbs from arc/2024/06/01/ to arc/ and stops at the empty path. This needs relative
      // paths: the parent of / is / again, and the loop would not end.
      for (path = path.parent_path(); !path.empty(); path = path.parent_path()) tree.insert(path.string() + "/");
    }
    return tree;
  }

  // Const towards the fixture, but it deletes files on disk, so a second call starts from what the
  // first one left.
  CTrimReport Trim(CRetention retention) const {
    return TrimArchive(CPatternShape::FromPattern(dir / "arc/%Y/%m/%d/cam-%H%M%S.jpg", false, kEnglish), retention, kNow);
  }

  CTempDir dir;
  std::vector<std::string> m_paths;  // [k]: k steps old
};

TEST_F(ForestOfPicturesTest, ThirtyDaysKeepTheYoungerPicturesAndTheirFolders) {
  // 30 days are 750 steps: the pictures 0 to 750 are at most that old.
  const CTrimReport report = Trim({30, 0});
  EXPECT_EQ(report.vProblems, std::vector<std::string>{});
  // Pictures 751 to 999. Number 750 is exactly 750 * 3456 s = 30 days old and stays.
  EXPECT_EQ(report.nRemoved, 249u);
  EXPECT_EQ(report.nKept, 751u);
  EXPECT_EQ(Tree(dir.Path()), TreeOf(751));
}

TEST_F(ForestOfPicturesTest, FiveMegabytesKeepTheNewestThatFit) {
  // 5 MB are 512 pictures of 10 KiB.
  const CTrimReport report = Trim({0, 5});
  EXPECT_EQ(report.nKept, 512u);
  // 512 * 10240 is 5242880, exactly 5 * 1048576, so the limit is filled to the last byte and one
  // more picture would exceed it.
  EXPECT_EQ(report.nBytesKept, 512u * 10240);
  EXPECT_EQ(Tree(dir.Path()), TreeOf(512));
}

TEST_F(ForestOfPicturesTest, SizeAfterAge) {
  // Age leaves 751 pictures, which is more than 5 MB, and the size limit cuts them down to the
  // newest 512.
  EXPECT_EQ(Trim({30, 5}).nKept, 512u);
  // Works on the 512 left by the line above. Now age decides: 251 pictures are 2570240 bytes, well
  // below 5 MB, so the size limit takes nothing more.
  EXPECT_EQ(Trim({10, 5}).nKept, 251u);  // 10 days are 250 steps
  EXPECT_EQ(Tree(dir.Path()), TreeOf(251));
}

}  // namespace
}  // namespace corvisk

// The texts the program builds for its start-up messages.
#include <gtest/gtest.h>

#include <cerrno>

#include "app/corviskapp.h"
#include "app/mainframe.h"

namespace corvisk {
namespace {

// The error numbers are passed in as plain values, so no case needs a camera or a real failure. An
// index outside 0 to 9 decides the text by itself: 10 and -1 give the same sentence, with neither
// a node nor the text of ENODEV in it.
TEST(DeviceConnectReasonTest, NamesTheNodeAndTheReason) {
  const struct {
    int nIndex, nError;
    const char* pszReason;
  } cases[] = {
      {0, ENOENT, "/dev/video0: No such file or directory; \"corvisk --list-cameras\" lists the cameras there are"},
      {3, EBUSY, "/dev/video3: Device or resource busy; another program has the camera open: close it, or choose "
                 "another camera"},
      {0, EACCES,
       "/dev/video0: Permission denied; the user must be in the group \"video\" (sudo adduser $USER video, then "
       "log in again)"},
      {9, EPERM,
       "/dev/video9: Operation not permitted; the user must be in the group \"video\" (sudo adduser $USER video, "
       "then log in again)"},
      {10, ENODEV, "there are only the indices 0 to 9; \"corvisk --list-cameras\" lists the cameras there are"},
      {-1, ENODEV, "there are only the indices 0 to 9; \"corvisk --list-cameras\" lists the cameras there are"},
  };
  // Index 0 stands in two cases, so on a failure the compared texts, not the printed index, tell
  // ENOENT from EACCES.
  for (const auto& c : cases) EXPECT_EQ(DeviceConnectReason(c.nIndex, c.nError), c.pszReason) << c.nIndex;
}

TEST(NoSettingsFileMessageTest, NamesThePathTheReasonAndTheOtherPlaces) {
  const std::string sHelp = "; \"corvisk --help\" shows where it is looked for and what it holds";
  // With no other places the "nor at" part is left out altogether.
  EXPECT_EQ(NoSettingsFileMessage("/etc/cam.ini", "Is a directory", {}),
            "There is no settings file to read at /etc/cam.ini (Is a directory)" + sHelp);
  EXPECT_EQ(NoSettingsFileMessage("/a.ini", "No such file or directory", {"/b.ini"}),
            "There is no settings file to read at /a.ini (No such file or directory), nor at /b.ini" + sHelp);
  // The reason in brackets belongs to the first path alone; the others are joined by commas, with
  // "or" before the last.
  EXPECT_EQ(NoSettingsFileMessage("/a.ini", "x", {"/b.ini", "/c.ini", "/d.ini"}),
            "There is no settings file to read at /a.ini (x), nor at /b.ini, /c.ini or /d.ini" + sHelp);
}

TEST(UnknownSpecifierWarningTest, NamesEachUnknownSpecifierOnce) {
  // An empty result means that there is nothing to warn of.
  EXPECT_EQ(UnknownSpecifierWarning("File", "/srv/%Y-%m-%d.jpg"), "");
  // strftime knows %F, but the specifiers accepted here are a narrower set.
  EXPECT_EQ(UnknownSpecifierWarning("File", "/srv/%F.jpg"),
            "warning: \"File\" holds %F, which is not a date or time specifier (it is written as its character "
            "alone)");
  // %F stands twice and is named once, where it first appears; two different names bring the
  // plural wording.
  EXPECT_EQ(UnknownSpecifierWarning("RemoteFile", "/%F_%T_%F.jpg"),
            "warning: \"RemoteFile\" holds %F and %T, which are not date or time specifiers (each is written as its "
            "character alone)");
  // The # stays part of the name, so %#Y is reported although %Y alone is accepted.
  EXPECT_EQ(UnknownSpecifierWarning("File", "%#Y%q%T"),
            "warning: \"File\" holds %#Y, %q and %T, which are not date or time specifiers (each is written as its "
            "character alone)");
}

}  // namespace
}  // namespace corvisk

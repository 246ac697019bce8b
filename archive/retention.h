#pragma once
// Retention of the local archive: the pictures kept under the "Archive" pattern are deleted when
// they are older than a number of days, and the oldest first while the archive is larger than a
// limit. Only files that the pattern can have produced are touched: below the pattern's fixed
// leading folder, names of the pattern's shape (datetime/patternshape.h), regular files only, and
// no symbolic link is ever followed below that folder. Folders that a deletion leaves empty are
// removed, up to that folder, which stays.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "datetime/patternshape.h"

namespace corvisk {

// The limits; 0 leaves a limit off.
struct CRetention {
  int32_t nKeepDays = 0;  // pictures older than this many days go
  int32_t nMaxMB = 0;     // the oldest go while all of them together take more than this (1 MB = 2^20 bytes)

  bool IsOff() const { return nKeepDays <= 0 && nMaxMB <= 0; }
};

// One picture of the archive.
struct CArchiveEntry {
  std::string sPath;  // relative to the pattern's root
  int64_t nModified = 0;    // its modification time, in nanoseconds since the epoch
  uint64_t nBytes = 0;
  dev_t nDevice = 0;  // which file it is, so that a file put in its place meanwhile is left alone
  ino_t nInode = 0;
};

// The entries to delete, as indices into entries: those older than nKeepDays before nNow (in
// nanoseconds since the epoch), then the oldest of the rest while they are larger than nMaxMB. The
// newest picture is always kept. Pure.
std::vector<size_t> ChooseForDeletion(const std::vector<CArchiveEntry>& entries, const CRetention& retention,
                                      int64_t nNow);

// Why retention may not run on the archive of a pattern; None when it may.
enum class ERetentionRefusal {
  None,
  NoFolderOfItsOwn,  // the root is the working folder: the pattern's first folder varies, or it has none
  RootFolder,        // the root is "/"
  HomeFolder,        // the root is the user's home folder itself
  ParentStep,        // a folder of the pattern is "..": its pictures lie outside the root
  NamesUnknown,      // the shape cannot tell the names the pattern makes in its locale (IsUsable)
};

// Checks the shape: its root is compared as the file system resolves it (absolute, links
// followed, no trailing '/'), with the home folders of HomeFolders(); a root "~/" counts as the
// home folder.
ERetentionRefusal RetentionRefusal(const CPatternShape& shape);
// What a refusal means, for messages: "the pattern's fixed leading folder is /, ...".
const char* RetentionRefusalText(ERetentionRefusal eRefusal);
// The user's home folder: $HOME, then the password entry's, each when set; the first is the one
// to suggest in messages.
std::vector<std::string> HomeFolders();

// Every picture of the archive: regular files below the shape's root whose path matches it. A folder
// that cannot be read adds a line to vProblems and is left out.
std::vector<CArchiveEntry> ListArchive(const CPatternShape& shape, std::vector<std::string>& vProblems);

// What one trim did.
struct CTrimReport {
  size_t nRemoved = 0;
  size_t nKept = 0;
  uint64_t nBytesKept = 0;
  std::vector<std::string> vProblems;  // "cannot remove arc/x.jpg: Permission denied"
};

// Lists the archive and deletes what the retention chooses, at the moment nNow. A shape that
// RetentionRefusal refuses is not listed: the refusal is the report's one problem.
CTrimReport TrimArchive(const CPatternShape& shape, const CRetention& retention, int64_t nNow);

// Makes the folders of sPath (a path the shape produced) that lie below its root and do not exist
// yet, as a dated archive needs a new folder now and then; the root itself must exist. false with
// errno set when one cannot be made.
bool MakeArchiveFolders(const CPatternShape& shape, const std::string& sPath);

}  // namespace corvisk

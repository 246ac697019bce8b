#include "archive/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "platform/file.h"

namespace corvisk {
namespace {

constexpr int64_t kNanosecondsPerDay = int64_t{86400} * 1000000000;
constexpr uint64_t kMegabyte = uint64_t{1} << 20;
// Deeper folders than any pattern makes are not walked.
constexpr int kMaxDepth = 64;

int64_t Nanoseconds(const struct timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

std::string RootForMessages(const CPatternShape& shape) { return shape.Root().empty() ? "./" : shape.Root(); }

CUniqueFd OpenRoot(const CPatternShape& shape) {
  // The root is the folder the settings name: it may well be a symbolic link. Below it none is followed.
  return CUniqueFd(::open(shape.Root().empty() ? "." : shape.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

CUniqueFd OpenSubfolder(int nParent, const char* pszName) {
  return CUniqueFd(::openat(nParent, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

class CArchiveWalker {
 public:
  CArchiveWalker(const CPatternShape& shape, std::vector<std::string>& vProblems)
      : m_shape(shape), m_vProblems(vProblems) {}

  // Adds the pictures in the folder nFolder (at sPrefix below the root) and its subfolders.
  void Walk(int nFolder, const std::string& sPrefix, int nDepth, std::vector<CArchiveEntry>& entries) {
    // The stream gets a descriptor of its own; nFolder stays the caller's.
    const int nStreamFd = ::fcntl(nFolder, F_DUPFD_CLOEXEC, 0);
    DIR* pDir = nStreamFd >= 0 ? ::fdopendir(nStreamFd) : nullptr;
    if (!pDir) {
      if (nStreamFd >= 0) ::close(nStreamFd);
      Problem("cannot read " + RootForMessages(m_shape) + sPrefix, errno);
      return;
    }
    while (const dirent* pEntry = ::readdir(pDir)) {
      const std::string sName = pEntry->d_name;
      if (sName == "." || sName == "..") continue;
      const std::string sPath = sPrefix + sName;
      struct stat st {};
      if (::fstatat(nFolder, sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (S_ISREG(st.st_mode) && m_shape.Matches(sPath)) {
        entries.push_back({sPath, Nanoseconds(st.st_mtim), static_cast<uint64_t>(st.st_size), st.st_dev, st.st_ino});
      } else if (S_ISDIR(st.st_mode) && nDepth < kMaxDepth && m_shape.MayHoldMatches(sPath)) {
        const CUniqueFd folder = OpenSubfolder(nFolder, sName.c_str());
        if (folder.IsValid()) {
          Walk(folder.Get(), sPath + "/", nDepth + 1, entries);
        } else if (errno != ELOOP && errno != ENOTDIR) {  // replaced by a link meanwhile: not ours
          Problem("cannot read " + RootForMessages(m_shape) + sPath, errno);
        }
      }
    }
    ::closedir(pDir);
  }

 private:
  void Problem(const std::string& sWhat, int nError) { m_vProblems.push_back(sWhat + ": " + std::strerror(nError)); }

  const CPatternShape& m_shape;
  std::vector<std::string>& m_vProblems;
};

// Deletes the entry, opening each folder on its way without following links, if it is still the
// same regular file; then the folders it leaves empty, deepest first, never the root. True when
// it was deleted.
bool RemoveEntry(int nRoot, const CArchiveEntry& entry, const std::string& sRootName,
                 std::vector<std::string>& vProblems) {
  std::vector<std::string> names;
  for (size_t nStart = 0;;) {
    const size_t nSlash = entry.sPath.find('/', nStart);
    names.push_back(entry.sPath.substr(nStart, nSlash - nStart));
    if (nSlash == std::string::npos) break;
    nStart = nSlash + 1;
  }
  std::vector<CUniqueFd> folders;  // folders[i] is the folder names[i] lies in, beyond the root
  int nParent = nRoot;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    folders.push_back(OpenSubfolder(nParent, names[i].c_str()));
    if (!folders.back().IsValid()) return false;  // moved or replaced meanwhile
    nParent = folders.back().Get();
  }
  struct stat st {};
  if (::fstatat(nParent, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_dev != entry.nDevice || st.st_ino != entry.nInode) {
    return false;
  }
  if (::unlinkat(nParent, names.back().c_str(), 0) != 0) {
    vProblems.push_back("cannot remove " + sRootName + entry.sPath + ": " + std::strerror(errno));
    return false;
  }
  for (size_t i = folders.size(); i-- > 0;) {
    const int nFolderParent = i == 0 ? nRoot : folders[i - 1].Get();
    if (::unlinkat(nFolderParent, names[i].c_str(), AT_REMOVEDIR) != 0) break;  // not empty: the rest are not either
  }
  return true;
}

// The folder sPath names as the file system resolves it: absolute, links followed as far as it
// exists (as written where it cannot be read), no "." steps and no trailing '/' ("/" stays).
std::string ResolvedFolder(const std::string& sPath) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(sPath, ec);
  if (ec) path = sPath;
  if (std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec); !ec) path = std::move(resolved);
  std::string sResolved = path.lexically_normal().string();
  while (sResolved.size() > 1 && sResolved.back() == '/') sResolved.pop_back();
  return sResolved;
}

std::string HomeOfUser() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* pFound = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &pFound) != 0 || !pFound || !pFound->pw_dir) {
    return {};
  }
  return pFound->pw_dir;
}

}  // namespace

std::vector<std::string> HomeFolders() {
  std::vector<std::string> folders;
  const char* pszHome = std::getenv("HOME");
  for (const std::string& sHome : {std::string(pszHome ? pszHome : ""), HomeOfUser()}) {
    if (!sHome.empty() && std::find(folders.begin(), folders.end(), sHome) == folders.end()) folders.push_back(sHome);
  }
  return folders;
}

ERetentionRefusal RetentionRefusal(const CPatternShape& shape) {
  if (shape.HasParentStep()) return ERetentionRefusal::ParentStep;
  const std::filesystem::path root(shape.Root());
  const std::vector<std::string> homes = HomeFolders();
  // "~/" may be the home folder, as the settings may read it.
  const bool bInHome = shape.Root().starts_with("~/") && !homes.empty();
  if (!bInHome && root.is_relative()) {
    const std::string sNormal = root.lexically_normal().string();
    if (sNormal.empty() || sNormal == "." || sNormal == "./") return ERetentionRefusal::NoFolderOfItsOwn;
  }
  const std::string sRoot = ResolvedFolder(bInHome ? homes.front() + shape.Root().substr(1) : shape.Root());
  if (sRoot == "/") return ERetentionRefusal::RootFolder;
  for (const std::string& sHome : homes) {
    if (sRoot == ResolvedFolder(sHome)) return ERetentionRefusal::HomeFolder;
  }
  if (!shape.IsUsable()) return ERetentionRefusal::NamesUnknown;
  return ERetentionRefusal::None;
}

const char* RetentionRefusalText(ERetentionRefusal eRefusal) {
  switch (eRefusal) {
    case ERetentionRefusal::None: return "";
    case ERetentionRefusal::NoFolderOfItsOwn:
      return "the pattern has no folder of its own, so old pictures would be looked for in the working folder "
             "(/ under systemd) and everywhere below it";
    case ERetentionRefusal::RootFolder:
      return "the pattern's fixed leading folder is /, so old pictures would be looked for in the whole file system";
    case ERetentionRefusal::HomeFolder:
      return "the pattern's fixed leading folder is the home folder itself, so old pictures would be looked for "
             "among all of the user's files";
    case ERetentionRefusal::ParentStep:
      return "the pattern has a .. folder, so its pictures would not lie in the folders it seems to name, and old "
             "ones would be looked for where they are not";
    case ERetentionRefusal::NamesUnknown:
      return "the names its locale date makes in this locale cannot be told from other names, so no old picture "
             "could be found";
  }
  return "";
}

std::vector<size_t> ChooseForDeletion(const std::vector<CArchiveEntry>& entries, const CRetention& retention,
                                      int64_t nNow) {
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Oldest first; of equal times, the name that sorts first (names that hold the time sort by it).
  std::sort(order.begin(), order.end(), [&entries](size_t a, size_t b) {
    if (entries[a].nModified != entries[b].nModified) return entries[a].nModified < entries[b].nModified;
    return entries[a].sPath < entries[b].sPath;
  });
  std::vector<size_t> doomed;
  if (order.empty()) return doomed;
  const size_t nNewest = order.back();
  order.pop_back();

  uint64_t nTotal = entries[nNewest].nBytes;
  std::vector<size_t> survivors;
  for (const size_t i : order) {
    if (retention.nKeepDays > 0 && nNow - entries[i].nModified > retention.nKeepDays * kNanosecondsPerDay) {
      doomed.push_back(i);
    } else {
      survivors.push_back(i);
      nTotal += entries[i].nBytes;
    }
  }
  if (retention.nMaxMB > 0) {
    const uint64_t nLimit = static_cast<uint64_t>(retention.nMaxMB) * kMegabyte;
    for (size_t n = 0; n < survivors.size() && nTotal > nLimit; ++n) {
      doomed.push_back(survivors[n]);
      nTotal -= entries[survivors[n]].nBytes;
    }
  }
  return doomed;
}

std::vector<CArchiveEntry> ListArchive(const CPatternShape& shape, std::vector<std::string>& vProblems) {
  std::vector<CArchiveEntry> entries;
  if (!shape.IsUsable()) return entries;
  const CUniqueFd root = OpenRoot(shape);
  if (!root.IsValid()) {
    if (errno != ENOENT) vProblems.push_back("cannot read " + RootForMessages(shape) + ": " + std::strerror(errno));
    return entries;
  }
  CArchiveWalker(shape, vProblems).Walk(root.Get(), std::string(), 0, entries);
  return entries;
}

CTrimReport TrimArchive(const CPatternShape& shape, const CRetention& retention, int64_t nNow) {
  CTrimReport report;
  if (retention.IsOff()) return report;
  if (const ERetentionRefusal eRefusal = RetentionRefusal(shape); eRefusal != ERetentionRefusal::None) {
    report.vProblems.push_back(std::string("nothing is deleted: ") + RetentionRefusalText(eRefusal));
    return report;
  }
  const std::vector<CArchiveEntry> entries = ListArchive(shape, report.vProblems);
  const std::vector<size_t> doomed = ChooseForDeletion(entries, retention, nNow);
  const CUniqueFd root = OpenRoot(shape);
  if (!root.IsValid()) return report;
  std::vector<bool> bRemoved(entries.size());
  for (const size_t i : doomed) {
    bRemoved[i] = RemoveEntry(root.Get(), entries[i], RootForMessages(shape), report.vProblems);
    if (bRemoved[i]) ++report.nRemoved;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (bRemoved[i]) continue;
    ++report.nKept;
    report.nBytesKept += entries[i].nBytes;
  }
  return report;
}

}  // namespace corvisk

namespace corvisk {

bool MakeArchiveFolders(const CPatternShape& shape, const std::string& sPath) {
  if (!sPath.starts_with(shape.Root())) return true;
  for (size_t nSlash = sPath.find('/', shape.Root().size()); nSlash != std::string::npos;
       nSlash = sPath.find('/', nSlash + 1)) {
    if (::mkdir(sPath.substr(0, nSlash).c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace corvisk

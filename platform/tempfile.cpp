#include "platform/tempfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace corvisk {
namespace {

constexpr std::string_view kRunFolderPrefix = "corvisk-run-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr int kMaxTreeDepth = 16;

std::atomic<CRunFolder*> g_pActiveRunFolder{nullptr};

std::string WithSlash(std::string sDir) {
  if (!sDir.empty() && sDir.back() != '/') sDir += '/';
  return sDir;
}

// The folder part of a path, with its slash, and the name after it.
std::pair<std::string, std::string> SplitDirectory(const std::string& sPath) {
  const size_t nSlash = sPath.rfind('/');
  if (nSlash == std::string::npos) return {std::string(), sPath};
  return {sPath.substr(0, nSlash + 1), sPath.substr(nSlash + 1)};
}

// The names in an open folder, "." and ".." left out; the folder's descriptor stays open.
std::vector<std::string> ListFolder(int dirFd) {
  std::vector<std::string> names;
  CUniqueFd folder(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsValid()) return names;
  // The stream owns the descriptor once it is made.
  const std::unique_ptr<DIR, int (*)(DIR*)> pDir(::fdopendir(folder.Get()), &::closedir);
  if (!pDir) return names;
  folder.Release();
  while (const dirent* pEntry = ::readdir(pDir.get())) {
    const std::string_view sName = pEntry->d_name;
    if (sName != "." && sName != "..") names.emplace_back(sName);
  }
  return names;
}

bool IsRunFolderName(std::string_view sName) {
  return sName.size() == kRunFolderPrefix.size() + 6 && sName.substr(0, kRunFolderPrefix.size()) == kRunFolderPrefix;
}

bool IsTempFileName(std::string_view sName) {
  return sName.size() > 6 + kTempSuffix.size() && sName.substr(sName.size() - kTempSuffix.size()) == kTempSuffix;
}

// Removes everything in the folder, without following symbolic links.
void RemoveTreeContents(int dirFd, int nDepth) {
  for (const std::string& sName : ListFolder(dirFd)) {
    struct stat st {};
    if (::fstatat(dirFd, sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (nDepth < kMaxTreeDepth) {
        const CUniqueFd sub(::openat(dirFd, sName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.Get() >= 0) RemoveTreeContents(sub.Get(), nDepth + 1);
      }
      ::unlinkat(dirFd, sName.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dirFd, sName.c_str(), 0);
    }
  }
}

// Removes the run folder open as runFd, whose lock the caller holds, named sName in the temporary
// directory open as tempFd: first each temporary file that is the same file as one the folder
// names, then the folder. Another user's files are never removed; in a sticky temporary directory
// nobody else can put another file in place of one of this user's between the check and the removal.
void RemoveRunFolder(int tempFd, int runFd, const std::string& sName) {
  const uid_t uid = ::geteuid();
  for (const std::string& sEntry : ListFolder(runFd)) {
    struct stat record {}, file {};
    if (!IsTempFileName(sEntry) || ::fstatat(runFd, sEntry.c_str(), &record, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(record.st_mode)) {
      continue;
    }
    if (::fstatat(tempFd, sEntry.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode) &&
        file.st_uid == uid && file.st_dev == record.st_dev && file.st_ino == record.st_ino) {
      ::unlinkat(tempFd, sEntry.c_str(), 0);
    }
  }
  RemoveTreeContents(runFd, 0);
  struct stat named {}, held {};
  if (::fstatat(tempFd, sName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(runFd, &held) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    ::unlinkat(tempFd, sName.c_str(), AT_REMOVEDIR);
  }
}

// With pFile the new file stays open (read and write) there.
CSysResult<> CreatePlainTempFile(const std::string& sDirectory, std::string_view sPrefix, std::string& sPath,
                                 CUniqueFd* pFile = nullptr) {
  std::string sTemplate = WithSlash(sDirectory);
  sTemplate += sPrefix;
  sTemplate += "XXXXXX";
  sTemplate += kTempSuffix;
  // mkostemps creates the file with mode 0600 whatever the umask.
  CUniqueFd file(::mkostemps(sTemplate.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC));
  if (!file.IsValid()) return CSysError::FromErrno();
  if (pFile) *pFile = std::move(file);
  sPath = sTemplate;
  return {};
}

// Errors of link() that say the file system has no hard links, rather than that something failed.
bool LinksUnsupported(int nError) { return nError == EPERM || nError == EOPNOTSUPP || nError == EMLINK; }

// How the calls of tempfile.h fail, for their callers that take errno: the error's errno, set
// again where the call returns.
bool SucceededElseErrno(const CSysResult<>& result) {
  if (!result.IsError()) return true;
  errno = result.Error().nErrno;
  return false;
}

}  // namespace

std::string GetTempPath() {
  std::string sDir;
  const char* pszTmp = std::getenv("TMPDIR");
  struct stat st {};
  if (pszTmp && *pszTmp && ::stat(pszTmp, &st) == 0 && S_ISDIR(st.st_mode)) {
    sDir = pszTmp;
  } else {
    sDir = "/tmp";
  }
  return WithSlash(sDir);
}

CUniqueFd OpenNewTempFile(const std::string& sDirectory, std::string_view sPrefix, std::string& sPath) {
  CUniqueFd file;
  CRunFolder* pRunFolder = CRunFolder::Active();
  const bool bInRunFolder = pRunFolder && !pRunFolder->Path().empty() && WithSlash(sDirectory) == pRunFolder->TempDir();
  SucceededElseErrno(bInRunFolder ? pRunFolder->CreateTempFile(sPrefix, sPath, &file)
                                  : CreatePlainTempFile(sDirectory, sPrefix, sPath, &file));
  return file;
}

bool GetTempFileName(const std::string& sDirectory, std::string_view sPrefix, std::string& sPath) {
  return OpenNewTempFile(sDirectory, sPrefix, sPath).IsValid();
}

bool DeleteTempFile(const std::string& sPath) {
  CRunFolder* pRunFolder = CRunFolder::Active();
  const auto [sDir, sName] = SplitDirectory(sPath);
  if (pRunFolder && !pRunFolder->Path().empty() && sDir == pRunFolder->TempDir()) {
    return SucceededElseErrno(pRunFolder->DeleteTempFile(sName));
  }
  return ::unlink(sPath.c_str()) == 0;
}

CRunFolder::CRunFolder(const std::string& sTempDir) : m_sTempDir(WithSlash(sTempDir)) {
  RemoveLeftovers(m_sTempDir);
  for (int nTry = 0; nTry < 10 && !m_folder.IsValid(); ++nTry) {
    std::string sPath = m_sTempDir + std::string(kRunFolderPrefix) + "XXXXXX";
    if (!::mkdtemp(sPath.data())) break;
    CUniqueFd folder(::open(sPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.IsValid()) break;
    int rc = 0;
    do {
      rc = ::flock(folder.Get(), LOCK_EX);
    } while (rc != 0 && CSysError::FromErrno().nErrno == EINTR);
    // Another run's clean-up may have taken the new folder for a dead run's before the lock was
    // held, and removed it: then a new one is made.
    struct stat st {};
    if (rc == 0 && ::fstat(folder.Get(), &st) == 0 && st.st_nlink > 0) {
      m_folder = std::move(folder);
      m_sPath = sPath;
    }
  }
  CRunFolder* pExpected = nullptr;
  g_pActiveRunFolder.compare_exchange_strong(pExpected, this);
}

CRunFolder::~CRunFolder() {
  CRunFolder* pExpected = this;
  g_pActiveRunFolder.compare_exchange_strong(pExpected, nullptr);
  if (!m_folder.IsValid()) return;
  const CUniqueFd tempDir(::open(m_sTempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tempDir.IsValid()) RemoveRunFolder(tempDir.Get(), m_folder.Get(), SplitDirectory(m_sPath).second);
}

CRunFolder* CRunFolder::Active() { return g_pActiveRunFolder.load(); }

void CRunFolder::RemoveLeftovers(const std::string& sTempDir) {
  const CUniqueFd tempDir(::open(sTempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tempDir.Get() < 0) return;
  const uid_t uid = ::geteuid();
  for (const std::string& sName : ListFolder(tempDir.Get())) {
    if (!IsRunFolderName(sName)) continue;
    const CUniqueFd run(::openat(tempDir.Get(), sName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (run.Get() < 0 || ::fstat(run.Get(), &st) != 0 || st.st_uid != uid) continue;
    // A lock that cannot be had belongs to a live run. A folder already removed while this one
    // waited for it has nothing left to do.
    if (::flock(run.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstat(run.Get(), &st) != 0 || st.st_nlink == 0) continue;
    RemoveRunFolder(tempDir.Get(), run.Get(), sName);
  }
}

std::string CRunFolder::Subfolder(const std::string& sName) {
  if (!m_folder.IsValid()) return {};
  if (::mkdirat(m_folder.Get(), sName.c_str(), 0700) != 0 && CSysError::FromErrno().nErrno != EEXIST) return {};
  return m_sPath + "/" + sName;
}

CSysResult<> CRunFolder::CreateTempFile(std::string_view sPrefix, std::string& sPath, CUniqueFd* pFile) {
  // The record comes first: a run killed between the two steps leaves a record without a file, which
  // names nothing, never a file without a record. Both names are the one file the record's
  // descriptor has open.
  for (int nTry = 0; nTry < 100; ++nTry) {
    std::string sRecord;
    CUniqueFd file;
    TRY(CreatePlainTempFile(m_sPath, sPrefix, sRecord, &file));
    const std::string sName = SplitDirectory(sRecord).second;
    const std::string sFile = m_sTempDir + sName;
    if (::link(sRecord.c_str(), sFile.c_str()) == 0) {
      if (pFile) *pFile = std::move(file);
      sPath = sFile;
      return {};
    }
    const CSysError error = CSysError::FromErrno();
    ::unlinkat(m_folder.Get(), sName.c_str(), 0);
    if (LinksUnsupported(error.nErrno)) return CreatePlainTempFile(m_sTempDir, sPrefix, sPath, pFile);
    if (error.nErrno != EEXIST) return error;
  }
  return CSysError{EEXIST};
}

CSysResult<> CRunFolder::DeleteTempFile(const std::string& sName) {
  // The file goes first: a run killed between the two steps leaves a record without a file.
  CSysResult<> removed;
  if (::unlink((m_sTempDir + sName).c_str()) != 0) removed = CSysError::FromErrno();
  ::unlinkat(m_folder.Get(), sName.c_str(), 0);
  return removed;
}

}  // namespace corvisk

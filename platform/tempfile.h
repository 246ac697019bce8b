#pragma once
// Temporary files: the user's temporary directory, new files with a unique name in it, and the
// run's own folder there that lets a later run remove what a dead run left.

#include <string>
#include <string_view>

#include "platform/file.h"

namespace corvisk {

// $TMPDIR when it names a directory, else /tmp; always ends with '/'.
std::string GetTempPath();

// Creates a new empty file "<prefix>XXXXXX.tmp" in sDirectory with mode 0600 and returns its path in
// sPath. false with errno set when no file could be made. While this process has a CRunFolder in
// sDirectory, the file is recorded there.
bool GetTempFileName(const std::string& sDirectory, std::string_view sPrefix, std::string& sPath);
// GetTempFileName that keeps the new file open for reading and writing, so that it can be filled
// without opening it again; invalid (errno set) when no file could be made.
CUniqueFd OpenNewTempFile(const std::string& sDirectory, std::string_view sPrefix, std::string& sPath);
// Removes a file that GetTempFileName made, and its record; false with errno set when it cannot.
bool DeleteTempFile(const std::string& sPath);

// This run's own folder "corvisk-run-XXXXXX" in the temporary directory, locked (flock) for as long
// as the process lives, so that the kernel releases the lock whenever and however the run ends.
// Each temporary file the run makes there has a second name (a hard link) in this folder. A later
// run that can take the lock of such a folder knows that its run is dead, and removes the folder
// and each file of the temporary directory that is the same file as one named in it: nothing else,
// no symbolic link followed, only regular files of this user.
class CRunFolder {
 public:
  // Removes what dead runs left in sTempDir, then makes and locks this run's folder there. At most
  // one exists in a process at a time.
  explicit CRunFolder(const std::string& sTempDir = GetTempPath());
  // Removes the folder and the temporary files it still names.
  ~CRunFolder();
  CRunFolder(const CRunFolder&) = delete;
  CRunFolder& operator=(const CRunFolder&) = delete;

  // The one of this process, or null.
  static CRunFolder* Active();
  // Removes the folders of dead runs in sTempDir and the temporary files they name.
  static void RemoveLeftovers(const std::string& sTempDir);

  // The folder; empty when none could be made (the run then goes on without one).
  const std::string& Path() const { return m_sPath; }
  const std::string& TempDir() const { return m_sTempDir; }
  // A private folder of that name inside this one, made on the first call; empty when it cannot be.
  std::string Subfolder(const std::string& sName);

  // GetTempFileName and DeleteTempFile in the temporary directory of this folder; with pFile the
  // new file stays open there.
  CSysResult<> CreateTempFile(std::string_view sPrefix, std::string& sPath, CUniqueFd* pFile = nullptr);
  CSysResult<> DeleteTempFile(const std::string& sName);

 private:
  std::string m_sTempDir;
  std::string m_sPath;
  CUniqueFd m_folder;  // open and locked
};

}  // namespace corvisk

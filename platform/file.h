#pragma once
// A file object over POSIX descriptors whose failures carry the errno value as the OS error code.

#include <cstdint>
#include <string>

#include "platform/erroror.h"
#include "platform/uniquefd.h"

namespace corvisk {

// The error record of a failed file operation: m_lOsError is the errno value.
struct CFileException {
  int m_lOsError = 0;
};

class CFile {
 public:
  // Open modes, as bit flags.
  enum OpenFlags : uint32_t {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    shareDenyWrite = 0x0020,  // advisory on Linux: recorded, not enforced
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000,
  };

  CFile() = default;
  ~CFile() = default;
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  CFile(CFile&& other) noexcept = default;
  CFile& operator=(CFile&& other) noexcept = default;

  // false on failure, with pError->m_lOsError set when pError is given.
  bool Open(const std::string& sPath, uint32_t nFlags, CFileException* pError = nullptr);
  bool IsOpen() const { return m_fd.IsValid(); }

  // Each operation returns false on failure and fills error.m_lOsError.
  bool Read(void* pBuffer, size_t nCount, size_t& nRead, CFileException& error);
  bool Write(const void* pData, size_t nCount, CFileException& error);
  bool Seek(uint64_t nOffset, CFileException& error);
  bool SetLength(uint64_t nLength, CFileException& error);
  bool GetLength(uint64_t& nLength, CFileException& error) const;
  bool Close(CFileException& error);
  void Close();  // ignores errors

 private:
  CUniqueFd m_fd;
};

// Writes all n bytes to fd, going on after interruptions.
CSysResult<> WriteAll(int fd, const void* pData, size_t n);

// Writes the bytes to a new file beside sPath, flushes them to the disk and renames the file over
// sPath: a reader sees the old file or the whole new one, also after a power cut. The new file is
// made without a name (O_TMPFILE) where the file system allows it, so that a run killed meanwhile
// leaves nothing behind. An existing file keeps its permissions; a new one gets those of any new
// file (0666 less the umask). On failure the new file is gone.
CSysResult<> ReplaceFileContent(const std::string& sPath, const void* pData, size_t nSize);

// Writes all nCount bytes at nOffset (again after a signal or a partial write); false with errno set
// (for the bitmap writer of capture/, which takes errno).
bool WriteAt(int fd, const void* pData, size_t nCount, uint64_t nOffset);
// Ends a file whose content was just written over from its start at nSize, when it is longer. A file
// is never cut to nothing before it is filled: ext4 sends a file to the disk when it is closed after
// being truncated to size 0, which would write out every temporary file before its deletion.
bool EndFileAt(int fd, uint64_t nSize);

// Why a file that a setting names was not read: the errno of the call that failed, or none (0) when
// the name is no regular file (a FIFO, a socket, a device).
struct CReadFileError {
  int nErrno = 0;
  // The reason as the messages give it: "No such file or directory", "Is a directory", "Not a
  // regular file".
  std::string Text() const;
};

// Opens a file that a user's setting names, for reading, and never waits doing so: a FIFO would
// keep open(2) waiting for a writer for ever, and a device may never end. The name is opened
// without blocking and without becoming a controlling terminal, and only a regular file is kept;
// its descriptor blocks again for the reads (which a regular file never makes wait).
CErrorOr<CUniqueFd, CReadFileError> OpenRegularFile(const std::string& sPath);
// The whole regular file at sPath, as OpenRegularFile opens it; what lies beyond nMaxBytes is not
// read.
CErrorOr<std::string, CReadFileError> ReadRegularFile(const std::string& sPath, size_t nMaxBytes);

// True when a file system entry of that name exists (GetFileAttributes != INVALID_FILE_ATTRIBUTES).
bool FileExists(const std::string& sPath);
// Removes the file; false with errno set when it cannot.
bool DeleteFile(const std::string& sPath);

}  // namespace corvisk

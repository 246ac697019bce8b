#pragma once
// Reading a file that a user's setting names (a known-hosts file, an identity file): opened without
// blocking and read only when it is a regular file, so that a FIFO, a device or a socket there can
// never hold an upload up, and read once, so that what was checked is what is used.

#include <cstddef>
#include <string>

#include "platform/erroror.h"

namespace corvisk {

// Why such a file was not read.
struct CSettingFileError {
  enum class EKind { System, NotRegular, TooLarge };
  EKind eKind = EKind::System;
  int nErrno = 0;  // the system's reason, for EKind::System
  size_t nMaxBytes = 0;  // the bound, for EKind::TooLarge

  // The reason as a message takes it: "No such file or directory", "it is not a regular file".
  std::string Text() const;
  // Whether the file is simply not there (a default file need not be).
  bool IsMissing() const;
};

// The whole content of the regular file at sPath, of at most nMaxBytes.
CErrorOr<std::string, CSettingFileError> ReadSettingFile(const std::string& sPath, size_t nMaxBytes);

// Overwrites a secret's bytes (a private key's text) before its memory is given back.
void WipeSecret(std::string& sSecret);

}  // namespace corvisk

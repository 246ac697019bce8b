#pragma once
// Temporary files: the user's temporary directory and new files with a unique name in it.

#include <string>
#include <string_view>

namespace corvisk {

// $TMPDIR when it names a directory, else /tmp; always ends with '/'.
std::string GetTempPath();

// Creates a new empty file "<prefix>XXXXXX.tmp" in sDirectory with mode 0600 and returns its path in
// sPath. false with errno set when no file could be made.
bool GetTempFileName(const std::string& sDirectory, std::string_view sPrefix, std::string& sPath);

}  // namespace corvisk

#pragma once
// What the program knows about itself: its executable's path, its name and its version.

#include <string>

namespace corvisk {

// The full path of the running executable (/proc/self/exe), or the empty text when unknown.
std::string GetExecutablePath();
// The executable's file name without extension ("corvisk"); the caption of message boxes.
std::string GetApplicationName();
// Overrides the name (for tests and tools that are not the program itself).
void SetApplicationName(const std::string& sName);
// "1.0.7.0".
const char* GetVersionText();

}  // namespace corvisk

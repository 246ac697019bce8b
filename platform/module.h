#pragma once
// Parts of the program that bring large libraries which only some runs use (OpenSSL for FTPS,
// libssh for SFTP) are libraries of their own, "corvisk-NAME.so", loaded the first time a run needs
// them: every other run starts without loading and binding those libraries. A module is looked for
// beside the executable, then in the program's library folder (bin/../lib/corvisk as installed),
// then in the folder SetModuleFolder gave (programs of the build tree other than corvisk itself:
// the tests); never where the environment points. A module stays loaded for the process's life.

#include <string>

namespace corvisk {

// The address of the entry point pszEntry of the module pszModule ("tls" for corvisk-tls.so);
// nullptr with the reason in sError when the module or its entry cannot be had.
void* ModuleEntry(const char* pszModule, const char* pszEntry, std::string& sError);

// A further folder to look for modules in, last.
void SetModuleFolder(const std::string& sFolder);

}  // namespace corvisk

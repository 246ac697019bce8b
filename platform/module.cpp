#include "platform/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <vector>

#include "platform/appinfo.h"
#include "platform/mutex.h"

namespace corvisk {
namespace {

// A loaded module; RTLD_NODELETE keeps its code in place even after the handle is closed at exit,
// for the objects it made that may still be around then.
struct CModuleHandle {
  void* pHandle = nullptr;
  ~CModuleHandle() {
    if (pHandle) ::dlclose(pHandle);
  }
};

// The modules loaded so far, and the further folder to look in; from any thread.
struct CModules {
  CMutex mutex;
  std::map<std::string, CModuleHandle> loaded GUARDED_BY(mutex);
  std::string sExtraFolder GUARDED_BY(mutex);
};

// Built on first use, so it also works for a caller that runs during static initialization.
CModules& Modules() {
  static CModules modules;
  return modules;
}

// Where a module is looked for, in order.
std::vector<std::string> ModuleFolders(const std::string& sExtra) {
  std::vector<std::string> folders;
  const std::string sExe = GetExecutablePath();
  const size_t nSlash = sExe.rfind('/');
  if (nSlash != std::string::npos) {
    // "/opt/app/bin/prog" gives "/opt/app/bin"; a path without a slash adds neither of these two
    // folders.
    const std::string sBin = sExe.substr(0, nSlash);
    folders.push_back(sBin);
    folders.push_back(sBin + "/" CORVISK_MODULES_FROM_BIN);
  }
  if (!sExtra.empty()) folders.push_back(sExtra);
  return folders;
}

bool IsRegularFile(const std::string& sPath) {
  struct stat st {};
  return ::stat(sPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void* ModuleEntry(const char* pszModule, const char* pszEntry, std::string& sError) {
  CModules& modules = Modules();
  const CMutexLocker lock(modules.mutex);
  const std::string sFile = std::string("corvisk-") + pszModule + ".so";
  CModuleHandle& module = modules.loaded[sFile];
  if (!module.pHandle) {
    for (const std::string& sFolder : ModuleFolders(modules.sExtraFolder)) {
      const std::string sPath = sFolder + "/" + sFile;
      if (!IsRegularFile(sPath)) continue;
      module.pHandle = ::dlopen(sPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
      if (!module.pHandle) {
        const char* pszError = ::dlerror();
        sError = pszError ? pszError : sPath + " cannot be loaded";
        return nullptr;
      }
      break;
    }
    if (!module.pHandle) {
      sError = sFile + " is not installed beside the program or in its library folder";
      return nullptr;
    }
  }
  ::dlerror();
  void* pEntry = ::dlsym(module.pHandle, pszEntry);
  if (!pEntry) sError = sFile + " has no " + pszEntry;
  return pEntry;
}

void SetModuleFolder(const std::string& sFolder) {
  CModules& modules = Modules();
  const CMutexLocker lock(modules.mutex);
  modules.sExtraFolder = sFolder;
}

}  // namespace corvisk

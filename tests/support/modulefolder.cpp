// Compiled into every test program: the modules (corvisk-NAME.so) are beside the program of the
// build tree, not beside the test programs, so that is where the tests' loads look too.
#include "platform/module.h"

namespace {

const bool g_bModuleFolder = [] {
  corvisk::SetModuleFolder(CORVISK_MODULE_BUILD_DIR);
  return true;
}();

}  // namespace

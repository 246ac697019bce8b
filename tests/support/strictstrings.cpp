// Compiled into every test program: a string id that the table does not have aborts the test with
// the id, whatever the build type, instead of showing an empty text.
#include "platform/stringtable.h"

namespace {

const bool g_bStrict = [] {
  corvisk::SetUnknownStringIdPolicy(corvisk::EUnknownStringId::Abort);
  return true;
}();

}  // namespace

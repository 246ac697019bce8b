#include "app/corviskapp.h"
#include "app/termination.h"

namespace {

void BlockTerminationSignals(int, char**, char**) { corvisk::BlockTerminationSignalsAtStart(); }

}  // namespace

// The program's first code: the dynamic linker runs the executable's .preinit_array before the
// constructors of every library, so a termination signal from here on waits for the watcher. (While
// the linker still loads the libraries no code of the program runs, and the signal acts as ever.)
[[gnu::section(".preinit_array"), gnu::used]] static void (*const g_pfnBlockTerminationSignals)(int, char**, char**) =
    BlockTerminationSignals;

int main(int argc, char** argv) {
  corvisk::CCorviskApp app;
  return app.Run(argc, argv);
}

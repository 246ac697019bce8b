#include "app/corviskapp.h"

int main(int argc, char** argv) {
  corvisk::CCorviskApp app;
  return app.Run(argc, argv);
}

// A program that serves the picture on the socket a service manager hands over, as the real
// program will: LISTEN_PID and LISTEN_FDS name descriptor 3. It hands in one picture (the file
// given as its argument), prints "READY <port>" and serves until its standard input closes; it
// prints "NONE <note>" and ends with 1 when it was handed no socket.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "httpserver/httpload.h"
#include "httpserver/listen.h"
#include "platform/module.h"

int main(int argc, char** argv) {
  corvisk::SetModuleFolder(CORVISK_MODULE_BUILD_DIR);
  std::string sNote;
  const std::optional<int> fd =
      corvisk::http::InheritedListenFd(std::getenv("LISTEN_FDS"), std::getenv("LISTEN_PID"), ::getpid(), sNote);
  if (!fd || argc < 2) {
    std::printf("NONE %s\n", sNote.c_str());
    return 1;
  }
  corvisk::http::CHttpOptions options;
  options.nListenFd = *fd;
  auto started = corvisk::http::CHttpService::Start(options);
  if (started.IsError()) {
    std::printf("FAILED %s\n", started.Error().c_str());
    return 1;
  }
  const std::unique_ptr<corvisk::http::CHttpService> pService = started.ReleaseValue();
  std::ifstream picture(argv[1], std::ios::binary);
  pService->PublishPicture(std::make_shared<const std::vector<unsigned char>>(std::istreambuf_iterator<char>(picture),
                                                                             std::istreambuf_iterator<char>()),
                           0, 1);
  std::printf("READY %d\n", pService->Port());
  std::fflush(stdout);
  char c = 0;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

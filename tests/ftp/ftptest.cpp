/*
 * Hands the tests a loopback TCP port that the kernel picks and that stays taken as long as the
 * object lives. The constructor binds the socket, keeps its descriptor and port number, and
 * listens only when asked; the destructor closes the descriptor and so gives the port back.
 * Nothing here calls accept, so a client's connection waits in the backlog and gets no byte.
 */
#include "ftptest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace corvisk::test {
namespace {

// A socket bound to port 0 of the loopback address; the port is read back.
int BindLoopback(const char* pszHost, uint16_t& nPort) {
  sockaddr_storage address{};
  socklen_t nLength = 0;
  const bool bV6 = std::strchr(pszHost, ':') != nullptr;
  if (bV6) {
    auto* p = reinterpret_cast<sockaddr_in6*>(&address);
    p->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, pszHost, &p->sin6_addr);
    nLength = sizeof *p;
  } else {
    auto* p = reinterpret_cast<sockaddr_in*>(&address);
    p->sin_family = AF_INET;
    ::inet_pton(AF_INET, pszHost, &p->sin_addr);
    nLength = sizeof *p;
  }
  // The port field is still zero from the initialiser, which is what makes bind choose a free
  // port.
  const int fd = ::socket(bV6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), nLength) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &nLength);
  nPort = ntohs(bV6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return fd;
}

}  // namespace

CSilentServer::CSilentServer(const char* pszHost, bool bListen) {
  m_fd = BindLoopback(pszHost, m_nPort);
  if (bListen) ::listen(m_fd, 16);
}

CSilentServer::~CSilentServer() { ::close(m_fd); }

}  // namespace corvisk::test

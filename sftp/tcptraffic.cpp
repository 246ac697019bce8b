#include "sftp/tcptraffic.h"

// The kernel's own tcp_info: glibc's copy of it stops before the byte counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace corvisk {

std::optional<CTcpTraffic> ReadTcpTraffic(int fd) {
  tcp_info info{};
  socklen_t nSize = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &nSize) != 0) return std::nullopt;
  // A kernel older than the byte counts fills less.
  if (nSize < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  return CTcpTraffic{info.tcpi_bytes_acked, info.tcpi_bytes_received, info.tcpi_last_data_recv};
}

}  // namespace corvisk

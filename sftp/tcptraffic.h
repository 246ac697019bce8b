#pragma once
// What the kernel knows of a TCP connection's traffic, for the time limits of an SFTP session: how
// much the peer has acknowledged and sent, and how long ago it last sent data.

#include <cstdint>
#include <optional>

namespace corvisk {

struct CTcpTraffic {
  uint64_t nBytesAcked = 0;        // of ours, acknowledged by the peer: our data that reached it
  uint64_t nBytesReceived = 0;     // of the peer's data
  uint32_t dwSinceDataReceived = 0;  // ms since the peer last sent data
};

// The traffic of the connected TCP socket fd; nullopt when the system cannot tell.
std::optional<CTcpTraffic> ReadTcpTraffic(int fd);

}  // namespace corvisk

/*
 * Turns the text of a listen setting into an address and back, and judges from plain facts whether
 * serving there is allowed. CheckHttpListen runs the same parser as the start does, so the two
 * cannot disagree about a value. BoundAddress reads an existing socket into the same
 * CListenAddress, so an inherited socket can be handled like a parsed text. In every case an empty
 * host stands for every address. Nothing is kept between calls.
 */
#include "httpserver/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace corvisk::http {
namespace {

constexpr const char* kListenForms = "write 127.0.0.1:8080, [::1]:8080, or :8080 for every address";

// from_chars takes no sign or blank for an unsigned number, and the test of pEnd refuses a tail as
// in "80x". Five characters can still be too much: "99999" is read, then refused by the range.
std::optional<uint16_t> ParsePort(std::string_view sPort) {
  if (sPort.empty() || sPort.size() > 5) return std::nullopt;
  unsigned nPort = 0;
  const auto [pEnd, ec] = std::from_chars(sPort.data(), sPort.data() + sPort.size(), nPort);
  if (ec != std::errc() || pEnd != sPort.data() + sPort.size() || nPort > 65535) return std::nullopt;
  return static_cast<uint16_t>(nPort);
}

bool IsIpv4Literal(const std::string& sHost) {
  in_addr addr{};
  return ::inet_pton(AF_INET, sHost.c_str(), &addr) == 1;
}

bool IsIpv6Literal(const std::string& sHost) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, sHost.c_str(), &addr) == 1;
}

// A number of the environment: decimal digits only, no sign, below a million.
std::optional<long> EnvironmentNumber(const char* psz) {
  // Six digits at most keep the number within 999999, so it cannot overflow a long.
  if (!psz || !*psz || std::strlen(psz) > 6) return std::nullopt;
  long n = 0;
  const auto [pEnd, ec] = std::from_chars(psz, psz + std::strlen(psz), n);
  if (ec != std::errc() || *pEnd != '\0' || n < 0) return std::nullopt;
  return n;
}

}  // namespace

CErrorOr<CListenAddress, std::string> ParseListenAddress(std::string_view sText) {
  // Only the first 80 characters are quoted, to keep the message short whatever was typed.
  const std::string sQuoted = "\"" + std::string(sText.substr(0, 80)) + "\"";
  // The last colon, because an IPv6 address has colons of its own: "[::1]:8080" splits into
  // "[::1]" and "8080".
  const size_t nColon = sText.rfind(':');
  if (nColon == std::string_view::npos) return sQuoted + " has no port: " + kListenForms;
  std::string_view sHost = sText.substr(0, nColon);
  const std::optional<uint16_t> port = ParsePort(sText.substr(nColon + 1));
  // The port is judged before the host, so "[::1]" alone is reported for its port, read as "1]".
  if (!port) return sQuoted + " has no port of 0 to 65535 after its last colon: " + kListenForms;
  CListenAddress address;
  address.nPort = *port;
  if (sHost.empty()) return address;
  if (sHost.front() == '[') {
    if (sHost.size() < 3 || sHost.back() != ']') return sQuoted + " has an IPv6 address without its closing bracket";
    // Stored without brackets, the form inet_pton reads and BoundAddress produces;
    // ListenAddressText puts them back.
    address.sHost = std::string(sHost.substr(1, sHost.size() - 2));
    if (!IsIpv6Literal(address.sHost)) return sQuoted + " has no IPv6 address between its brackets";
    return address;
  }
  address.sHost = std::string(sHost);
  // "::1:8080" ends up here with the host "::1". Without brackets the end of the address and the
  // port cannot be told apart.
  if (address.sHost.find(':') != std::string::npos) {
    return sQuoted + " has an IPv6 address without brackets: write it as [::1]:8080";
  }
  std::string sLower = address.sHost;
  // Lowered by hand for ASCII only, so the locale has no say; "LocalHost" matches too. The copy
  // serves the comparison alone.
  std::transform(sLower.begin(), sLower.end(), sLower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  if (sLower == "localhost") {
    address.sHost = "127.0.0.1";
    return address;
  }
  if (!IsIpv4Literal(address.sHost)) {
    return sQuoted + " has no IP address before its port (host names other than localhost are not looked up): " +
           kListenForms;
  }
  return address;
}

std::string ListenAddressText(const CListenAddress& address) {
  const std::string sPort = std::to_string(address.nPort);
  // Only an IPv6 host contains a colon. An empty host gives ":8080", which parses back to every
  // address.
  if (address.sHost.find(':') != std::string::npos) return "[" + address.sHost + "]:" + sPort;
  return address.sHost + ":" + sPort;
}

bool IsLoopbackHost(std::string_view sHost) {
  const std::string s(sHost);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // An empty host, meaning every address, is no literal of either kind and so ends here as not
  // loopback.
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In a mapped address the IPv4 part fills bytes 12 to 15, so byte 12 is the 127 of
  // ::ffff:127.0.0.1.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

const char* CheckHttpListen(std::string_view sValue) {
  if (sValue.empty() || !ParseListenAddress(sValue).IsError()) return nullptr;
  return "is no address and port (127.0.0.1:8080, [::1]:8080, or :8080 for every address)";
}

std::optional<std::string> ExposureProblem(const CExposure& exposure) {
  // The half-set pairs are refused before the question of exposure, so they are reported on a
  // loopback address too. Past these two tests bUser implies a password, which is why bUser alone
  // counts as a login below.
  if (exposure.bUser && !exposure.bPassword) return std::string("HttpUser is set without HttpPassword: set both, or neither");
  if (exposure.bPassword && !exposure.bUser) return std::string("HttpPassword is set without HttpUser: set both, or neither");
  if (exposure.bCertificate != exposure.bKey) {
    return std::string(exposure.bCertificate ? "HttpCertificate is set without HttpKey"
                                             : "HttpKey is set without HttpCertificate") +
           ": HTTPS needs both PEM files";
  }
  if (exposure.bLoopback || exposure.bToken || exposure.bUser || exposure.bAllowAnonymous) return std::nullopt;
  return "HttpListen=" + exposure.sListen +
         " lets every machine that reaches this one see the picture without a login: set HttpToken, or HttpUser "
         "and HttpPassword, or listen on 127.0.0.1 only; HttpAllowAnonymous=1 serves it to anyone";
}

const char* CheckHttpToken(std::string_view sValue) {
  // The bounds leave out the blank (0x20) and DEL (0x7F). Bytes from 0x80 up fail whether char is
  // signed or not. An empty value passes, as all_of is true for no characters.
  const bool bPrintable = std::all_of(sValue.begin(), sValue.end(), [](char c) { return c > 0x20 && c < 0x7F; });
  return bPrintable ? nullptr : "may hold only printable ASCII characters, without blanks";
}

std::optional<int> InheritedListenFd(const char* pszFds, const char* pszPid, long nSelf, std::string& sNote) {
  sNote.clear();
  if (!pszFds || !pszPid) return std::nullopt;
  const std::optional<long> pid = EnvironmentNumber(pszPid);
  const std::optional<long> nFds = EnvironmentNumber(pszFds);
  if (!pid || !nFds) {
    sNote = "LISTEN_PID or LISTEN_FDS is no number; no socket is taken over";
    return std::nullopt;
  }
  // A process can inherit these variables from a parent they were meant for; then the PID differs
  // and descriptor 3 may be something else entirely.
  if (*pid != nSelf || *nFds == 0) return std::nullopt;
  if (*nFds > 1) sNote = "the service manager handed over " + std::to_string(*nFds) + " sockets; the first is used";
  // Handed-over sockets are numbered from 3, after standard input, output and error.
  return 3;
}

std::optional<CListenAddress> BoundAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t nLength = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &nLength) != 0) return std::nullopt;
  char szHost[INET6_ADDRSTRLEN] = {};
  CListenAddress address;
  if (storage.ss_family == AF_INET) {
    const auto* p = reinterpret_cast<const sockaddr_in*>(&storage);
    address.nPort = ntohs(p->sin_port);
    if (p->sin_addr.s_addr != htonl(INADDR_ANY)) address.sHost = ::inet_ntop(AF_INET, &p->sin_addr, szHost, sizeof szHost);
    return address;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* p = reinterpret_cast<const sockaddr_in6*>(&storage);
    address.nPort = ntohs(p->sin6_port);
    if (!IN6_IS_ADDR_UNSPECIFIED(&p->sin6_addr)) {
      address.sHost = ::inet_ntop(AF_INET6, &p->sin6_addr, szHost, sizeof szHost);
    }
    return address;
  }
  // Another family, such as a Unix socket, has no address and port to report.
  return std::nullopt;
}

}  // namespace corvisk::http

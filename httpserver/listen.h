#pragma once
// Where the picture's server listens, and the rules that decide whether it may start there: the
// text of HttpListen parsed, the socket a service manager hands over (LISTEN_FDS), and the rule
// that an address other than loopback needs a login. Pure: no socket is opened here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/erroror.h"

namespace corvisk::http {

// The settings' limits and defaults of the server's keys, for the program's settings rows.
inline constexpr int32_t kDefaultMaxClients = 10;
inline constexpr int32_t kMinMaxClients = 1;
inline constexpr int32_t kMaxMaxClients = 1000;
inline constexpr int32_t kDefaultStreamFps = 15;
inline constexpr int32_t kMinStreamFps = 1;
inline constexpr int32_t kMaxStreamFps = 120;

// An address and port to listen on. An empty host is every address of the machine (IPv6 and IPv4).
struct CListenAddress {
  std::string sHost;  // "127.0.0.1", "::1" (without brackets), or empty
  uint16_t nPort = 0;  // 0: a free port, chosen when the socket is bound

  bool IsEveryAddress() const { return sHost.empty(); }
  bool operator==(const CListenAddress&) const = default;
};

// "127.0.0.1:8080", "[::1]:8080", ":8080" (every address) or "localhost:8080" (127.0.0.1): the
// address, or what is wrong with the text. Host names other than localhost are refused, so that
// the server never depends on a name service at start.
CErrorOr<CListenAddress, std::string> ParseListenAddress(std::string_view sText);
// The address written back as ParseListenAddress reads it ("[::1]:8080").
std::string ListenAddressText(const CListenAddress& address);

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104; false for every address and all others.
bool IsLoopbackHost(std::string_view sHost);

// A settings check of HttpListen: nullptr when the value is empty or parses, else what it is not.
const char* CheckHttpListen(std::string_view sValue);

// What the server is told about who may see the picture.
struct CExposure {
  std::string sListen;  // the HttpListen text, for the message
  bool bLoopback = false;  // the address (or the inherited socket's) is a loopback address
  bool bToken = false;     // HttpToken is set
  bool bUser = false;      // HttpUser is set
  bool bPassword = false;  // HttpPassword is set
  bool bAllowAnonymous = false;
  bool bCertificate = false;  // HttpCertificate is set
  bool bKey = false;          // HttpKey is set
};

// Why the server must not start with these settings, or nothing when it may: an address other than
// loopback without HttpToken or HttpUser (unless HttpAllowAnonymous=1), HttpUser without
// HttpPassword and the other way round, HttpCertificate without HttpKey and the other way round.
std::optional<std::string> ExposureProblem(const CExposure& exposure);

// A settings check of HttpToken: nullptr when it is empty or only printable ASCII without blanks
// (so that it fits a header and a query unchanged), else what is wrong.
const char* CheckHttpToken(std::string_view sValue);

// The listening socket a service manager handed over (descriptor 3), when LISTEN_PID names this
// process (nSelf) and LISTEN_FDS is at least 1; nothing otherwise. pszFds and pszPid are the
// variables' values, nullptr when unset. sNote tells what was odd (more than one socket: the
// first is used; a value that is no number).
std::optional<int> InheritedListenFd(const char* pszFds, const char* pszPid, long nSelf, std::string& sNote);

}  // namespace corvisk::http

namespace corvisk::http {

// The local address a socket is bound to, as a CListenAddress ("::" and "0.0.0.0" are every
// address); nothing when the descriptor is no bound IPv4 or IPv6 socket.
std::optional<CListenAddress> BoundAddress(int fd);

}  // namespace corvisk::http

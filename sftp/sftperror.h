#pragma once
// The outcome of an SFTP session's operation: what went wrong (a code), the server's own words when it
// gave any, the local errno when the system refused, and one message for the user that never holds
// the password.

#include <cstdint>
#include <string>

namespace corvisk {

enum class ESftpError : uint32_t {
  None = 0,
  Cancelled,             // Abort was called
  TimedOut,              // the server was silent too long, the data moved too slowly, or the deadline passed
  InvalidArgument,       // a host, user or path the session cannot send as it is
  NotConnected,          // an operation before Connect succeeded, or after the connection failed
  NameNotResolved,       // the server's name has no address
  CannotConnect,         // no TCP connection to the server
  ConnectionLost,        // the connection broke (reset, closed) during the session
  Protocol,              // the SSH or SFTP exchange failed: handshake, no common algorithm, a bad packet
  HostKeyUnknown,        // the host key is in no known-hosts file; nothing was sent past the handshake
  HostKeyChanged,        // a known-hosts file holds another key for this host: possibly an attack
  HostKeyRevoked,        // a known-hosts file marks the host key as revoked
  HostKeyNotPinned,      // the host key is not the pinned one: possibly an attack
  BadHostKeyPin,         // the pinned fingerprint is not of the form SHA256:<base64>
  KnownHostsUnreadable,  // a named known-hosts file cannot be read
  IdentityFileUnusable,  // the identity file cannot be read or is not a private key
  NoCredentials,         // no agent, no identity file and no password to log in with
  AuthenticationFailed,  // the server refused every way of logging in that was tried
  LocalFile,             // the local file cannot be opened or read (nOsError)
  ServerRefused,         // the server answered an SFTP request with an error status (nStatus, sServerText)
  SizeMismatch,          // after the upload the server holds another size than was written and confirmed
};

struct [[nodiscard]] CSftpResult {
  ESftpError eError = ESftpError::None;
  uint32_t nStatus = 0;     // the SFTP status code of a refusal (2 no such file, 3 permission denied, ...)
  int nOsError = 0;         // errno of a local failure
  std::string sServerText;  // the server's status message or disconnect reason, the password masked
  std::string sMessage;     // the whole text for the user: our words, with the server's masked

  bool IsOk() const { return eError == ESftpError::None; }
  static CSftpResult Ok() { return {}; }
  static CSftpResult Failure(ESftpError eError, std::string sMessage) {
    CSftpResult result;
    result.eError = eError;
    result.sMessage = std::move(sMessage);
    return result;
  }
};

// A short name of the code ("cancelled", "host key changed"), for logs and test output.
const char* SftpErrorName(ESftpError eError);

}  // namespace corvisk

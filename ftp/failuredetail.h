#pragma once
// What an FTP failure's message says after the string-table text: where it happened (the server
// and port, the remote path), why where the client can tell (refused, timed out, not resolved, the
// server's own reply), and which setting to look at. Pure: the caller gathers the facts, so that
// every message is tested from a table.

#include <cstdint>
#include <string>

namespace corvisk {

// How far a connection attempt got, as its status notifications told.
enum class EConnectStage { kStarted, kResolved, kConnected };
// The stage after a status notification of the FTP client (10, 11, 20, 21).
EConnectStage StageAfter(EConnectStage eStage, uint32_t dwInternetStatus);

// The facts of one failure besides its string id and error code.
struct CFailureFacts {
  std::string sServer;      // as the settings give it
  uint16_t nPort = 21;
  std::string sUser;        // empty: the anonymous login
  std::string sRemoteFile;  // the final remote path
  std::string sLocalFile;
  bool bPassive = false;
  bool bFtps = false;
  EConnectStage eStage = EConnectStage::kStarted;  // of the connection, when the failure came
  int nSystemError = 0;        // the errno behind the error, when a system call failed
  std::string sServerReply;    // the server's reply that explains the failure (masked), when not the error text
  uint32_t nLowSpeedLimit = 0;    // bytes a second
  uint32_t dwLowSpeedTime = 0;    // ms
  uint32_t dwTotalTimeout = 0;    // ms; 0: none
  bool bTotalTimeoutReached = false;
  uint64_t nSizeSent = 0;   // of a size mismatch
  uint64_t nSizeStored = 0;
};

// The server as a message names it: "127.0.0.1:21", "[::1]:21", "ftp.example.org:2121".
std::string ServerAndPort(const std::string& sServer, uint16_t nPort);

// A hint for a Server value that is written as something else than a host name: a URL
// ("ftp://host/...") or a host with its port ("host:2121"); empty for a plain name or address.
std::string ServerHint(const std::string& sServer);

// The sentence that follows the string-table text of failure nID with error code dwError; empty
// when there is nothing to add (a cancelled transfer).
std::string FailureDetail(uint32_t nID, uint32_t dwError, const CFailureFacts& facts);

}  // namespace corvisk

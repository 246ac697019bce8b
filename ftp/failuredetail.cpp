#include "ftp/failuredetail.h"

#include <cerrno>
#include <cstring>

#include "platform/inet/inet.h"
#include "platform/stringtable.h"

namespace corvisk {
namespace {

constexpr size_t kMaxQuotedReply = 300;

bool StartsWithNoCase(const std::string& s, const char* pszPrefix) {
  const size_t nLength = std::strlen(pszPrefix);
  return s.size() >= nLength && strncasecmp(s.c_str(), pszPrefix, nLength) == 0;
}

bool ContainsNoCase(const std::string& s, const char* pszPart) {
  const size_t nLength = std::strlen(pszPart);
  for (size_t i = 0; i + nLength <= s.size(); ++i) {
    if (strncasecmp(s.c_str() + i, pszPart, nLength) == 0) return true;
  }
  return false;
}

// The server's reply on one line, in quotes: its lines joined, at most kMaxQuotedReply bytes (cut
// where no UTF-8 sequence is split).
std::string Quoted(const std::string& sReply) {
  std::string sLine;
  for (const char c : sReply) {
    if (c == '\r' || c == '\n') {
      if (!sLine.empty() && sLine.back() != ' ') sLine += ' ';
    } else {
      sLine += c;
    }
  }
  while (!sLine.empty() && sLine.back() == ' ') sLine.pop_back();
  if (sLine.size() > kMaxQuotedReply) {
    size_t n = kMaxQuotedReply;
    while (n > 0 && (static_cast<unsigned char>(sLine[n]) & 0xC0) == 0x80) --n;
    sLine = sLine.substr(0, n) + "...";
  }
  return "\"" + sLine + "\"";
}

// " with "reply"" after a sentence's verb, or nothing when the server said nothing.
std::string Answered(const std::string& sReply) { return sReply.empty() ? "" : " with " + Quoted(sReply); }

std::string Seconds(uint32_t dwMilliseconds) { return std::to_string((dwMilliseconds + 500) / 1000) + " s"; }

std::string TheLogin(const CFailureFacts& f) { return f.sUser.empty() ? "the anonymous login" : "user \"" + f.sUser + "\""; }

std::string ConnectFailure(uint32_t dwError, const CFailureFacts& f) {
  const std::string sAt = ServerAndPort(f.sServer, f.nPort);
  switch (dwError) {
    case inet::ERROR_INTERNET_NAME_NOT_RESOLVED: {
      const std::string sHint = ServerHint(f.sServer);
      return "The server name \"" + f.sServer + "\" did not resolve: check Server." + (sHint.empty() ? "" : " " + sHint);
    }
    case inet::ERROR_INTERNET_CANNOT_CONNECT:
      if (f.nSystemError == ECONNREFUSED) return sAt + " refused the connection: check Server and Port.";
      if (f.nSystemError != 0) {
        const char* pszWhy = ::strerrordesc_np(f.nSystemError);
        return sAt + " cannot be reached (" + (pszWhy ? pszWhy : "no route") + "): check Server.";
      }
      return "No connection could be made to " + sAt + ": check Server and Port.";
    case inet::ERROR_INTERNET_TIMEOUT:
    case inet::ERROR_TIMEOUT:
      if (f.bTotalTimeoutReached) {
        return "The login at " + sAt + " did not finish within UploadTimeout (" + Seconds(f.dwTotalTimeout) + ").";
      }
      switch (f.eStage) {
        case EConnectStage::kStarted:
          return "The server name \"" + f.sServer + "\" was not resolved in time: check Server.";
        case EConnectStage::kResolved:
          return "The connection to " + sAt + " timed out: check Server and Port, and that no firewall drops it.";
        case EConnectStage::kConnected:
          break;
      }
      return sAt + " did not answer in time: check Port (the server's FTP port) and FTPS.";
    case inet::ERROR_INTERNET_INCORRECT_USER_NAME: {
      const bool bWantsTls = !f.bFtps && (ContainsNoCase(f.sServerReply, "tls") || ContainsNoCase(f.sServerReply, "ssl") ||
                                          ContainsNoCase(f.sServerReply, "encrypt"));
      return sAt + " refused the user name \"" + f.sUser + "\"" + Answered(f.sServerReply) +
             (bWantsTls ? ": the server asks for TLS, set FTPS=1." : ": check User.");
    }
    case inet::ERROR_INTERNET_INCORRECT_PASSWORD:
      return sAt + " refused the password of " + TheLogin(f) + Answered(f.sServerReply) + ": check User and Password.";
    case inet::ERROR_INTERNET_LOGIN_FAILURE:
      return sAt + " refused the login of " + TheLogin(f) + Answered(f.sServerReply) + ": check User and Password.";
    case inet::ERROR_FTP_TLS_NOT_OFFERED:
      return sAt + " refused AUTH TLS" + Answered(f.sServerReply) + ": FTPS=1 needs a server with TLS; check FTPS and Port.";
    case inet::ERROR_INTERNET_INVALID_CA:
      return "That is the certificate of " + sAt +
             ": for a self-signed one set FTPSInsecure=1, or name its authority in SSL_CERT_FILE.";
    case inet::ERROR_INTERNET_SEC_CERT_CN_INVALID:
      return "The certificate of " + sAt + " is not for the name \"" + f.sServer +
             "\": check Server (the name the certificate is for), or set FTPSInsecure=1.";
    case inet::ERROR_INTERNET_SEC_CERT_DATE_INVALID:
      return "The certificate of " + sAt + " is out of its dates: check this machine's clock, or set FTPSInsecure=1.";
    case inet::ERROR_INTERNET_SEC_INVALID_CERT:
      return "The certificate of " + sAt + " was refused: check FTPS and FTPSInsecure.";
    case inet::ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
      return "The TLS handshake with " + sAt + " failed: check FTPS and Port.";
    case inet::ERROR_INTERNET_EXTENDED_ERROR:
      return "That was the answer of " + sAt + " to the login.";
    case inet::ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return sAt + " sent something that is no FTP reply: check Port (the server's FTP port).";
    case inet::ERROR_INTERNET_CONNECTION_ABORTED:
    case inet::ERROR_INTERNET_CONNECTION_RESET:
      return sAt + " closed the connection during the login: check Port and FTPS.";
    case inet::ERROR_INVALID_PARAMETER:
      return "Server, User or Password holds a line break or another control character, is not UTF-8, or is "
             "longer than 1024 bytes: check them.";
    default:
      return "The server was " + sAt + ".";
  }
}

std::string OpenFailure(uint32_t dwError, const CFailureFacts& f) {
  const std::string sAt = ServerAndPort(f.sServer, f.nPort);
  switch (dwError) {
    case inet::ERROR_INTERNET_EXTENDED_ERROR:
      return sAt + " refused to store " + f.sRemoteFile +
             ": check RemoteFile (its folder must exist, and User must be allowed to write there).";
    case inet::ERROR_FTP_NO_PASSIVE_MODE:
      return sAt + " offers no passive mode: check Passive (0 for active mode).";
    case inet::ERROR_INTERNET_TIMEOUT:
    case inet::ERROR_INTERNET_CANNOT_CONNECT:
    case inet::ERROR_INTERNET_CONNECTION_ABORTED:
    case inet::ERROR_INTERNET_CONNECTION_RESET:
      return "The data connection for " + f.sRemoteFile + " with " + sAt + " could not be made: check Passive" +
             (f.bPassive ? " (0 for active mode), and that no firewall stops the server's data port."
                         : " (1 when a firewall or router lets no connection come back to this machine).");
    default:
      return "The file was " + f.sRemoteFile + " on " + sAt + ".";
  }
}

std::string WriteFailure(uint32_t dwError, const CFailureFacts& f) {
  const std::string sAt = ServerAndPort(f.sServer, f.nPort);
  const std::string sUpload = "The upload of " + f.sRemoteFile + " to " + sAt;
  switch (dwError) {
    case inet::ERROR_INTERNET_EXTENDED_ERROR:
      return "That was the answer of " + sAt + " to the upload of " + f.sRemoteFile + ".";
    case inet::ERROR_INTERNET_TIMEOUT:
      if (f.bTotalTimeoutReached) return sUpload + " took longer than UploadTimeout (" + Seconds(f.dwTotalTimeout) + ").";
      if (f.dwLowSpeedTime != 0 && f.nLowSpeedLimit != 0) {
        return sUpload + " moved less than UploadLowSpeedLimit (" + std::to_string(f.nLowSpeedLimit) +
               " bytes a second) for UploadLowSpeedTime (" + Seconds(f.dwLowSpeedTime) + "), or the server fell silent.";
      }
      return sUpload + " stood still, or the server fell silent, for UploadLowSpeedTime (" + Seconds(f.dwLowSpeedTime) + ").";
    case inet::ERROR_FTP_SIZE_MISMATCH:
      return sAt + " holds " + std::to_string(f.nSizeStored) + " bytes of " + f.sRemoteFile + ", not the " +
             std::to_string(f.nSizeSent) + " that were sent.";
    case inet::ERROR_INTERNET_CONNECTION_ABORTED:
    case inet::ERROR_INTERNET_CONNECTION_RESET:
      return sAt + " cut the connection during the upload of " + f.sRemoteFile + ".";
    default:
      return sUpload + " failed.";
  }
}

}  // namespace

EConnectStage StageAfter(EConnectStage eStage, uint32_t dwInternetStatus) {
  switch (dwInternetStatus) {
    case inet::INTERNET_STATUS_RESOLVING_NAME:
      return EConnectStage::kStarted;
    case inet::INTERNET_STATUS_NAME_RESOLVED:
    case inet::INTERNET_STATUS_CONNECTING_TO_SERVER:
      return EConnectStage::kResolved;
    case inet::INTERNET_STATUS_CONNECTED_TO_SERVER:
      return EConnectStage::kConnected;
    default:
      return eStage;
  }
}

std::string ServerAndPort(const std::string& sServer, uint16_t nPort) {
  const bool bIpv6 = sServer.find(':') != std::string::npos && sServer.front() != '[';
  if (sServer.empty()) return ":" + std::to_string(nPort);
  return (bIpv6 ? "[" + sServer + "]" : sServer) + ":" + std::to_string(nPort);
}

std::string ServerHint(const std::string& sServer) {
  for (const char* pszScheme : {"ftp://", "ftps://", "sftp://"}) {
    if (!StartsWithNoCase(sServer, pszScheme)) continue;
    std::string sHost = sServer.substr(std::strlen(pszScheme));
    sHost = sHost.substr(0, sHost.find('/'));
    sHost = sHost.substr(sHost.find('@') == std::string::npos ? 0 : sHost.find('@') + 1);
    return "Server is written as an address (\"" + sServer + "\"): give the host name alone, as Server=" + sHost + ".";
  }
  // "host:2121", but not an IPv6 address, which holds more than one colon.
  const size_t nColon = sServer.find(':');
  if (nColon != std::string::npos && nColon > 0 && sServer.find(':', nColon + 1) == std::string::npos &&
      nColon + 1 < sServer.size() && sServer.find_first_not_of("0123456789", nColon + 1) == std::string::npos) {
    return "Server holds a port (\"" + sServer + "\"): write Server=" + sServer.substr(0, nColon) +
           " and Port=" + sServer.substr(nColon + 1) + ".";
  }
  return {};
}

std::string FailureDetail(uint32_t nID, uint32_t dwError, const CFailureFacts& facts) {
  if (dwError == inet::ERROR_INTERNET_OPERATION_CANCELLED) return {};
  switch (nID) {
    case IDS_CONNECT_FAILED:
      return ConnectFailure(dwError, facts);
    case IDS_OPEN_REMOTE_FAILED:
      return OpenFailure(dwError, facts);
    case IDS_WRITE_FAILED:
      return WriteFailure(dwError, facts);
    case IDS_READ_FAILED:
    case IDS_OPEN_UPLOAD_FAILED:
      return "The picture to upload was " + facts.sLocalFile + ".";
    default:
      return "The server was " + ServerAndPort(facts.sServer, facts.nPort) + ".";
  }
}

}  // namespace corvisk

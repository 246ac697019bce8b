// The calling thread's last error and last server reply, and the texts of the error codes.
#include <cstring>
#include <string>

#include "platform/inet/ftpreply.h"
#include "platform/inet/inet.h"
#include "platform/inet/threadstate.h"

namespace corvisk::inet {
namespace {

thread_local uint32_t t_dwLastError = ERROR_SUCCESS;
thread_local int t_nLastSystemError = 0;
thread_local int t_nLastReplyCode = 0;
thread_local std::string t_sLastReply;

}  // namespace

uint32_t GetLastError() { return t_dwLastError; }
void SetLastError(uint32_t dwError) {
  t_dwLastError = dwError;
  t_nLastSystemError = 0;
}
int GetLastSystemError() { return t_nLastSystemError; }
void SetLastSystemError(int nErrno) { t_nLastSystemError = nErrno; }

void SetLastResponse(const CFtpReply& reply) {
  t_nLastReplyCode = reply.nCode;
  t_sLastReply = reply.sText;
}

CFtpReply GetLastResponse() { return CFtpReply{t_nLastReplyCode, t_sLastReply}; }

CCallOutcome GetCallOutcome() {
  return {t_dwLastError, static_cast<uint32_t>(t_nLastReplyCode), t_sLastReply, t_nLastSystemError};
}

void SetCallOutcome(const CCallOutcome& outcome) {
  t_dwLastError = outcome.dwError;
  t_nLastSystemError = outcome.nSystemError;
  t_nLastReplyCode = static_cast<int>(outcome.dwReplyCode);
  t_sLastReply = outcome.sReply;
}

// Copies the last reply into the caller's buffer. A null buffer serves as a length query: the call
// fails with ERROR_INSUFFICIENT_BUFFER, which replaces the last error, but the length is set.
// Success leaves the last error as it was.
bool InternetGetLastResponseInfo(uint32_t* pdwError, char* pszBuffer, uint32_t* pdwBufferLength) {
  if (!pdwBufferLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // This is the server's reply code, not an ERROR_ value, and it is filled in even when the buffer
  // then proves too small.
  if (pdwError) *pdwError = static_cast<uint32_t>(t_nLastReplyCode);
  const auto nLength = static_cast<uint32_t>(t_sLastReply.size());
  // The terminating zero needs room too: a reply of 20 bytes fits a buffer of 21 but not one of
  // 20. The length reported leaves that zero out in both outcomes, so a caller must allocate one
  // byte more.
  if (!pszBuffer || *pdwBufferLength <= nLength) {
    *pdwBufferLength = nLength;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(pszBuffer, t_sLastReply.data(), nLength);
  pszBuffer[nLength] = '\0';
  *pdwBufferLength = nLength;
  return true;
}

std::string GetLastResponseText() { return t_sLastReply; }

std::string GetInetErrorText(uint32_t dwError) {
  switch (dwError) {
    case ERROR_SUCCESS:
      return "The operation completed successfully.";
    case ERROR_INVALID_HANDLE:
      return "The handle is not open.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory is available to complete the operation.";
    case ERROR_NO_MORE_FILES:
      return "The server lists no such file.";
    case ERROR_INVALID_PARAMETER:
      return "A parameter is not valid: a name or command is empty, longer than 1024 bytes, not UTF-8, "
             "or holds a control character such as a line break.";
    case ERROR_CALL_NOT_IMPLEMENTED:
      return "This function is not supported on this system.";
    case ERROR_INSUFFICIENT_BUFFER:
      return "The buffer is too small for the data.";
    case ERROR_TIMEOUT:
      return "The operation did not finish within the time allowed.";
    case ERROR_INTERNET_TIMEOUT:
      return "The operation timed out: the server did not answer, or did not finish, within the time allowed.";
    case ERROR_INTERNET_EXTENDED_ERROR:
      return "The server reported an error.";
    case ERROR_INTERNET_INTERNAL_ERROR:
      return "An internal error occurred in the FTP client.";
    case ERROR_INTERNET_INVALID_URL:
      return "The server address is not valid.";
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
      return "The server name could not be resolved.";
    case ERROR_INTERNET_INVALID_OPTION:
      return "The option or setting is not supported.";
    case ERROR_INTERNET_INCORRECT_USER_NAME:
      return "The server did not accept the user name.";
    case ERROR_INTERNET_INCORRECT_PASSWORD:
      return "The server did not accept the password.";
    case ERROR_INTERNET_LOGIN_FAILURE:
      return "The login to the server failed.";
    case ERROR_INTERNET_INVALID_OPERATION:
      return "The operation is not valid for this handle.";
    case ERROR_INTERNET_OPERATION_CANCELLED:
      return "The operation was cancelled because its handle was closed.";
    case ERROR_INTERNET_INCORRECT_HANDLE_TYPE:
      return "The handle is of the wrong type for this operation.";
    case ERROR_INTERNET_INCORRECT_HANDLE_STATE:
      return "The handle is not in a state that allows this operation.";
    case ERROR_INTERNET_CANNOT_CONNECT:
      return "The connection to the server could not be made.";
    case ERROR_INTERNET_CONNECTION_ABORTED:
      return "The connection to the server was closed.";
    case ERROR_INTERNET_CONNECTION_RESET:
      return "The connection to the server was reset.";
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
      return "The server's certificate has expired or is not valid yet.";
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
      return "The server's certificate does not name this server.";
    case ERROR_INTERNET_INVALID_CA:
      return "The server's certificate is not trusted: no trusted certificate authority issued it "
             "(it may be self-signed).";
    case ERROR_INTERNET_SEC_INVALID_CERT:
      return "The server's certificate is not valid.";
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
      return "The secure (TLS) connection to the server could not be set up or failed.";
    case ERROR_FTP_TLS_NOT_OFFERED:
      return "The server does not offer TLS (AUTH TLS was refused); the password was not sent.";
    case ERROR_FTP_SIZE_MISMATCH:
      return "The server holds the file with another size than the one sent.";
    case ERROR_FTP_TRANSFER_IN_PROGRESS:
      return "A file transfer is already open on this connection.";
    case ERROR_FTP_DROPPED:
      return "The FTP session was ended.";
    case ERROR_FTP_NO_PASSIVE_MODE:
      return "The server does not offer passive mode.";
    case ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return "The server's reply could not be understood.";
    default:
      break;
  }
  if (dwError >= 12000) return {};
  const char* pszText = ::strerrordesc_np(static_cast<int>(dwError));
  return pszText ? std::string(pszText) + "." : std::string();
}

}  // namespace corvisk::inet

#pragma once
// The result type of the FTP client's own calls: an error code of inet.h and, when the server's
// reply explains the failure (a refusal, a 421, a refused login), that reply. The operations of
// inet.h turn an error into the thread's last error and, with its reply, its last response.

#include <cstdint>
#include <optional>

#include "platform/erroror.h"
#include "platform/inet/ftpreply.h"
#include "platform/inet/inet.h"

namespace corvisk::inet {

struct CInetError {
  uint32_t nCode = ERROR_INTERNET_INTERNAL_ERROR;
  std::optional<CFtpReply> reply;
  int nSystemError = 0;  // the errno of the system call that failed, when one did
};

template <typename T = void>
using CInetResult = CErrorOr<T, CInetError>;
using CInetStatus = CInetResult<void>;

// A failure without a word from the server.
inline CInetError InetError(uint32_t nCode) { return CInetError{nCode, std::nullopt}; }
// A failure the server's reply explains.
inline CInetError Refusal(const CFtpReply& reply, uint32_t nCode = ERROR_INTERNET_EXTENDED_ERROR) {
  return CInetError{nCode, reply};
}
// The code of a status: ERROR_SUCCESS, or the error's.
inline uint32_t ErrorCode(const CInetStatus& status) { return status.IsError() ? status.Error().nCode : ERROR_SUCCESS; }

}  // namespace corvisk::inet

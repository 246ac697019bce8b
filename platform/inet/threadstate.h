#pragma once
// The calling thread's record of the server's last reply (read by InternetGetLastResponseInfo).

#include "platform/inet/ftpreply.h"

namespace corvisk::inet {

void SetLastResponse(const CFtpReply& reply);
// After SetLastError, which clears it.
void SetLastSystemError(int nErrno);
CFtpReply GetLastResponse();

}  // namespace corvisk::inet

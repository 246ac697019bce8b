#include "platform/inet/ftpcontrol.h"

#include <cerrno>

#include "platform/inet/ftptext.h"
#include "platform/inet/inet.h"
#include "platform/inet/threadstate.h"

namespace corvisk::inet {
namespace {

// A server that answers with nothing but preliminary replies is broken off after this many.
constexpr int kMaxPreliminaryReplies = 16;

}  // namespace

uint32_t CFtpControl::Broken() const {
  if (m_nBrokenError == ERROR_INTERNET_EXTENDED_ERROR) SetLastResponse(m_brokenReply);
  return m_nBrokenError;
}

uint32_t CFtpControl::Break(uint32_t nError) {
  if (m_nBrokenError == 0) m_nBrokenError = nError;
  return m_nBrokenError;
}

bool CFtpControl::Take(CFtpReply& reply, uint32_t& nError) {
  nError = ERROR_SUCCESS;
  if (!m_parser.Pop(reply)) return false;
  reply.sText = MaskSecret(std::move(reply.sText), m_sSecret);
  if (!reply.IsPreliminary() && m_nOwed > 0) --m_nOwed;
  if (reply.nCode == 421) {
    // The server is closing the connection: nothing more is sent, and the reply is the reason.
    m_brokenReply = reply;
    nError = Break(ERROR_INTERNET_EXTENDED_ERROR);
    SetLastResponse(reply);
  }
  return true;
}

CIoStep CFtpControl::ReadSome(char* pBuffer, size_t nSize) {
  CIoStep step = m_pTls ? m_pTls->Read(pBuffer, nSize) : ReceiveSome(m_socket.Fd(), pBuffer, nSize);
  m_nWait = step.nWait ? step.nWait : POLLIN;
  return step;
}

CIoStep CFtpControl::WriteSome(const char* pData, size_t nCount) {
  return m_pTls ? m_pTls->Write(pData, nCount) : SendSome(m_socket.Fd(), pData, nCount);
}

uint32_t CFtpControl::Fed(const CIoStep& step, const char* pBytes, const CCancel& cancel) {
  if (step.nBytes > 0) {
    m_parser.Feed(std::string_view(pBytes, step.nBytes));
    return ERROR_SUCCESS;
  }
  if (step.nWait) return ERROR_SUCCESS;
  // An end or error that our own shutdown caused is a cancel, not the server leaving.
  if (cancel.IsCancelled()) return ERROR_INTERNET_OPERATION_CANCELLED;
  return Break(step.bEnd ? ERROR_INTERNET_CONNECTION_ABORTED : step.nError);
}

uint32_t CFtpControl::Receive(const CCancel& cancel, const CDeadline& deadline) {
  // Bytes TLS has decrypted already are read without a wait: no poll would show them.
  if (!HasPendingInput()) {
    pollfd wait{m_socket.Fd(), m_nWait, 0};
    if (const uint32_t nError = WaitForEvents(&wait, 1, cancel, deadline)) {
      // A reply cut off by a time-out leaves the stream out of step for good; a cancel by a file
      // handle's close does not, and the reply stays owed.
      return nError == ERROR_INTERNET_OPERATION_CANCELLED ? nError : Break(nError);
    }
  }
  return ReceiveAvailable(cancel);
}

uint32_t CFtpControl::ReceiveAvailable(const CCancel& cancel) {
  char buffer[16 * 1024];
  const CIoStep step = ReadSome(buffer, sizeof buffer);
  return Fed(step, buffer, cancel);
}

uint32_t CFtpControl::Read(CFtpReply& reply, const CCancel& cancel) {
  return ReadBy(reply, cancel, CDeadline::After(m_nReceiveTimeoutMs));
}

uint32_t CFtpControl::ReadBy(CFtpReply& reply, const CCancel& cancel, const CDeadline& deadline) {
  if (IsBroken()) return Broken();
  for (;;) {
    uint32_t nError = ERROR_SUCCESS;
    if (Take(reply, nError)) {
      if (nError == ERROR_SUCCESS) SetLastResponse(reply);
      return nError;
    }
    if (m_parser.Error() != CFtpReplyParser::EError::kNone) return Break(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    if ((nError = Receive(cancel, deadline))) return nError;
  }
}

uint32_t CFtpControl::ReadFinal(CFtpReply& reply, const CCancel& cancel) {
  // One time-out for the final reply and every preliminary one before it: a server that says
  // "still working" now and then does not keep the caller waiting any longer.
  const CDeadline deadline = CDeadline::After(m_nReceiveTimeoutMs);
  for (int i = 0; i <= kMaxPreliminaryReplies; ++i) {
    if (const uint32_t nError = ReadBy(reply, cancel, deadline)) return nError;
    if (!reply.IsPreliminary()) return ERROR_SUCCESS;
  }
  return Break(ERROR_HTTP_INVALID_SERVER_RESPONSE);
}

uint32_t CFtpControl::DrainOwed(const CCancel& cancel) {
  int nPreliminary = 0;
  const CDeadline deadline = CDeadline::After(m_nReceiveTimeoutMs);
  while (m_nOwed > 0) {
    CFtpReply reply;
    uint32_t nError = ERROR_SUCCESS;
    while (!Take(reply, nError)) {
      if (m_parser.Error() != CFtpReplyParser::EError::kNone) return Break(ERROR_HTTP_INVALID_SERVER_RESPONSE);
      if ((nError = Receive(cancel, deadline))) return nError;
    }
    if (nError) return nError;
    if (reply.IsPreliminary() && ++nPreliminary > kMaxPreliminaryReplies) {
      return Break(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    }
  }
  return ERROR_SUCCESS;
}

uint32_t CFtpControl::Send(std::string_view sCommand, const CCancel& cancel) {
  if (IsBroken()) return Broken();
  // The callers check every argument; this is the last line of defence against a second command
  // smuggled into the first.
  for (const char c : sCommand) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return ERROR_INVALID_PARAMETER;
  }
  if (const uint32_t nError = DrainOwed(cancel)) return nError;
  if (const uint32_t nError = ReceiveAvailable(cancel)) return nError;
  CFtpReply unasked;
  uint32_t nError = ERROR_SUCCESS;
  while (Take(unasked, nError)) {
    if (nError) return nError;
  }
  if (m_parser.Error() != CFtpReplyParser::EError::kNone) return Break(ERROR_HTTP_INVALID_SERVER_RESPONSE);

  std::string sLine(sCommand);
  sLine += "\r\n";
  size_t nSent = 0;
  while (nSent < sLine.size()) {
    const CIoStep step = WriteSome(sLine.data() + nSent, sLine.size() - nSent);
    if (step.nBytes > 0) {
      nSent += step.nBytes;
      continue;
    }
    if (step.nWait) {
      // Under TLS the same bytes are offered again after the wait, as TLS requires.
      pollfd wait{m_socket.Fd(), step.nWait, 0};
      nError = WaitForEvents(&wait, 1, cancel, CDeadline::After(m_nSendTimeoutMs));
    } else {
      nError = cancel.IsCancelled() ? ERROR_INTERNET_OPERATION_CANCELLED
                                    : (step.nError ? step.nError : ERROR_INTERNET_CONNECTION_ABORTED);
    }
    if (nError) {
      // Half a command on the wire would run into the next one.
      return nSent == 0 && nError == ERROR_INTERNET_OPERATION_CANCELLED ? nError : Break(nError);
    }
  }
  ++m_nOwed;
  return ERROR_SUCCESS;
}

uint32_t CFtpControl::StartTls(CTlsContext& context, const CCancel& cancel, uint32_t nTimeoutMs) {
  if (IsBroken()) return Broken();
  if (m_parser.HasReply() || !m_parser.IsBetweenReplies()) return Break(ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
  uint32_t nError = ERROR_SUCCESS;
  std::unique_ptr<CTlsChannel> pTls = CTlsChannel::Create(context, m_socket.Fd(), true, nError);
  if (!pTls) return Break(nError);
  m_pTls = std::move(pTls);
  const CDeadline deadline = CDeadline::After(nTimeoutMs);
  for (;;) {
    const CIoStep step = m_pTls->Handshake();
    if (step.nWait == 0) {
      if (step.nError == 0 && !step.bEnd) return ERROR_SUCCESS;
      if (cancel.IsCancelled()) return Break(ERROR_INTERNET_OPERATION_CANCELLED);
      return Break(step.nError ? step.nError : ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
    }
    pollfd wait{m_socket.Fd(), step.nWait, 0};
    if ((nError = WaitForEvents(&wait, 1, cancel, deadline))) return Break(nError);
  }
}

void CFtpControl::SayGoodbye() {
  if (IsBroken() || !m_socket.IsOpen()) return;
  static constexpr char kQuit[] = "QUIT\r\n";
  const CIoStep step = WriteSome(kQuit, sizeof kQuit - 1);
  // Under TLS the end of the session is announced too, as TLS asks.
  if (m_pTls && step.nBytes == sizeof kQuit - 1) m_pTls->CloseNotify();
}

uint32_t CFtpControl::Exchange(std::string_view sCommand, CFtpReply& reply, const CCancel& cancel) {
  if (const uint32_t nError = Send(sCommand, cancel)) return nError;
  return ReadFinal(reply, cancel);
}

uint32_t CFtpControl::Poll(CFtpReply& reply, bool& bGot, const CCancel& cancel) {
  bGot = false;
  if (IsBroken()) return Broken();
  uint32_t nError = ERROR_SUCCESS;
  if (!m_parser.HasReply() && (nError = ReceiveAvailable(cancel))) return nError;
  if (Take(reply, nError)) {
    bGot = true;
    if (nError == ERROR_SUCCESS) SetLastResponse(reply);
    return nError;
  }
  if (m_parser.Error() != CFtpReplyParser::EError::kNone) return Break(ERROR_HTTP_INVALID_SERVER_RESPONSE);
  return ERROR_SUCCESS;
}

}  // namespace corvisk::inet

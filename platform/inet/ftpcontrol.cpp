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

CInetError CFtpControl::Break(CInetError error) {
  if (!m_broken) m_broken = std::move(error);
  return *m_broken;
}

std::optional<CInetResult<CFtpReply>> CFtpControl::Take() {
  CFtpReply reply;
  if (!m_parser.Pop(reply)) return std::nullopt;
  reply.sText = MaskSecret(std::move(reply.sText), m_sSecret);
  if (!reply.IsPreliminary() && m_nOwed > 0) --m_nOwed;
  // The server is closing the connection: nothing more is sent, and the reply is the reason.
  if (reply.nCode == 421) return CInetResult<CFtpReply>(Break(Refusal(reply)));
  return CInetResult<CFtpReply>(std::move(reply));
}

CInetStatus CFtpControl::CheckStream() {
  if (m_parser.Error() != CFtpReplyParser::EError::kNone) return Break(InetError(ERROR_HTTP_INVALID_SERVER_RESPONSE));
  return {};
}

CIoStep CFtpControl::ReadSome(char* pBuffer, size_t nSize) {
  CIoStep step = m_pTls ? m_pTls->Read(pBuffer, nSize) : ReceiveSome(m_socket.Fd(), pBuffer, nSize);
  m_nWait = step.nWait ? step.nWait : POLLIN;
  return step;
}

CIoStep CFtpControl::WriteSome(const char* pData, size_t nCount) {
  return m_pTls ? m_pTls->Write(pData, nCount) : SendSome(m_socket.Fd(), pData, nCount);
}

CInetStatus CFtpControl::Fed(const CIoStep& step, const char* pBytes, const CCancel& cancel) {
  if (step.nBytes > 0) {
    m_parser.Feed(std::string_view(pBytes, step.nBytes));
    return {};
  }
  if (step.nWait) return {};
  // An end or error that our own shutdown caused is a cancel, not the server leaving.
  if (cancel.IsCancelled()) return InetError(ERROR_INTERNET_OPERATION_CANCELLED);
  return Break(InetError(step.bEnd ? ERROR_INTERNET_CONNECTION_ABORTED : step.nError));
}

CInetStatus CFtpControl::Receive(const CCancel& cancel, const CDeadline& deadline) {
  // Bytes TLS has decrypted already are read without a wait: no poll would show them.
  if (!HasPendingInput()) {
    pollfd wait{m_socket.Fd(), m_nWait, 0};
    CInetStatus waited = WaitForEvents(&wait, 1, cancel, deadline);
    if (waited.IsError()) {
      // A reply cut off by a time-out leaves the stream out of step for good; a cancel by a file
      // handle's close does not, and the reply stays owed.
      if (waited.Error().nCode == ERROR_INTERNET_OPERATION_CANCELLED) return waited;
      return Break(waited.ReleaseError());
    }
  }
  return ReceiveAvailable(cancel);
}

CInetStatus CFtpControl::ReceiveAvailable(const CCancel& cancel) {
  char buffer[16 * 1024];
  const CIoStep step = ReadSome(buffer, sizeof buffer);
  return Fed(step, buffer, cancel);
}

CInetResult<CFtpReply> CFtpControl::Read(const CCancel& cancel) {
  return ReadBy(cancel, CDeadline::After(m_nReceiveTimeoutMs));
}

CInetResult<CFtpReply> CFtpControl::ReadBy(const CCancel& cancel, const CDeadline& deadline) {
  if (IsBroken()) return Broken();
  for (;;) {
    if (std::optional<CInetResult<CFtpReply>> taken = Take()) {
      if (!taken->IsError()) SetLastResponse(taken->Value());
      return std::move(*taken);
    }
    TRY(CheckStream());
    TRY(Receive(cancel, deadline));
  }
}

CInetResult<CFtpReply> CFtpControl::ReadFinal(const CCancel& cancel) {
  // One time-out for the final reply and every preliminary one before it: a server that says
  // "still working" now and then does not keep the caller waiting any longer.
  const CDeadline deadline = CDeadline::After(m_nReceiveTimeoutMs);
  for (int i = 0; i <= kMaxPreliminaryReplies; ++i) {
    CFtpReply reply = TRY(ReadBy(cancel, deadline));
    if (!reply.IsPreliminary()) return reply;
  }
  return Break(InetError(ERROR_HTTP_INVALID_SERVER_RESPONSE));
}

CInetStatus CFtpControl::DrainOwed(const CCancel& cancel) {
  int nPreliminary = 0;
  const CDeadline deadline = CDeadline::After(m_nReceiveTimeoutMs);
  while (m_nOwed > 0) {
    std::optional<CInetResult<CFtpReply>> taken;
    while (!(taken = Take())) {
      TRY(CheckStream());
      TRY(Receive(cancel, deadline));
    }
    const CFtpReply reply = TRY(std::move(*taken));
    if (reply.IsPreliminary() && ++nPreliminary > kMaxPreliminaryReplies) {
      return Break(InetError(ERROR_HTTP_INVALID_SERVER_RESPONSE));
    }
  }
  return {};
}

CInetStatus CFtpControl::Send(std::string_view sCommand, const CCancel& cancel) {
  if (IsBroken()) return Broken();
  // The callers check every argument; this is the last line of defence against a second command
  // smuggled into the first.
  for (const char c : sCommand) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return InetError(ERROR_INVALID_PARAMETER);
  }
  TRY(DrainOwed(cancel));
  TRY(ReceiveAvailable(cancel));
  while (std::optional<CInetResult<CFtpReply>> unasked = Take()) TRY(std::move(*unasked));
  TRY(CheckStream());
  return SendWithoutDraining(sCommand, cancel);
}

CInetStatus CFtpControl::SendWithoutDraining(std::string_view sCommand, const CCancel& cancel) {
  if (IsBroken()) return Broken();
  for (const char c : sCommand) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return InetError(ERROR_INVALID_PARAMETER);
  }
  std::string sLine(sCommand);
  sLine += "\r\n";
  TRY(WriteAll(sLine, cancel));
  ++m_nOwed;
  return {};
}

CInetStatus CFtpControl::WriteAll(std::string_view bytes, const CCancel& cancel) {
  size_t nSent = 0;
  while (nSent < bytes.size()) {
    const CIoStep step = WriteSome(bytes.data() + nSent, bytes.size() - nSent);
    if (step.nBytes > 0) {
      nSent += step.nBytes;
      continue;
    }
    CInetStatus sent;
    if (step.nWait) {
      // Under TLS the same bytes are offered again after the wait, as TLS requires.
      pollfd wait{m_socket.Fd(), step.nWait, 0};
      sent = WaitForEvents(&wait, 1, cancel, CDeadline::After(m_nSendTimeoutMs));
    } else if (cancel.IsCancelled()) {
      sent = InetError(ERROR_INTERNET_OPERATION_CANCELLED);
    } else {
      sent = InetError(step.nError ? step.nError : ERROR_INTERNET_CONNECTION_ABORTED);
    }
    if (sent.IsError()) {
      // Half a command on the wire would run into the next one.
      if (nSent == 0 && sent.Error().nCode == ERROR_INTERNET_OPERATION_CANCELLED) return sent;
      return Break(sent.ReleaseError());
    }
  }
  return {};
}

CInetStatus CFtpControl::SendAbort(const CCancel& cancel) {
  if (IsBroken()) return Broken();
  if (!m_pTls) {
    static constexpr char kInterruptAndIac[] = {'\xFF', '\xF4', '\xFF'};  // IAC IP, IAC
    static constexpr char kDataMark = '\xF2';                               // DM, the urgent byte
    TRY(WriteAll(std::string_view(kInterruptAndIac, sizeof kInterruptAndIac), cancel));
    if (::send(m_socket.Fd(), &kDataMark, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
      return Break(SystemError(errno));
    }
  }
  return SendWithoutDraining("ABOR", cancel);
}

CInetStatus CFtpControl::StartTls(CTlsContext& context, const CCancel& cancel, uint32_t nTimeoutMs) {
  if (IsBroken()) return Broken();
  if (m_parser.HasReply() || !m_parser.IsBetweenReplies()) {
    return Break(InetError(ERROR_INTERNET_SECURITY_CHANNEL_ERROR));
  }
  CInetResult<std::unique_ptr<CTlsChannel>> created = CTlsChannel::Create(context, m_socket.Fd(), true);
  if (created.IsError()) return Break(created.ReleaseError());
  m_pTls = created.ReleaseValue();
  const CDeadline deadline = CDeadline::After(nTimeoutMs);
  for (;;) {
    const CIoStep step = m_pTls->Handshake();
    if (step.nWait == 0) {
      if (step.nError == 0 && !step.bEnd) return {};
      if (cancel.IsCancelled()) return Break(InetError(ERROR_INTERNET_OPERATION_CANCELLED));
      return Break(InetError(step.nError ? step.nError : ERROR_INTERNET_SECURITY_CHANNEL_ERROR));
    }
    pollfd wait{m_socket.Fd(), step.nWait, 0};
    CInetStatus waited = WaitForEvents(&wait, 1, cancel, deadline);
    if (waited.IsError()) return Break(waited.ReleaseError());
  }
}

void CFtpControl::SayGoodbye() {
  if (IsBroken() || !m_socket.IsOpen()) return;
  static constexpr char kQuit[] = "QUIT\r\n";
  const CIoStep step = WriteSome(kQuit, sizeof kQuit - 1);
  // Under TLS the end of the session is announced too, as TLS asks.
  if (m_pTls && step.nBytes == sizeof kQuit - 1) m_pTls->CloseNotify();
}

CInetResult<CFtpReply> CFtpControl::Exchange(std::string_view sCommand, const CCancel& cancel) {
  TRY(Send(sCommand, cancel));
  return ReadFinal(cancel);
}

CInetResult<std::optional<CFtpReply>> CFtpControl::Poll(const CCancel& cancel) {
  if (IsBroken()) return Broken();
  if (!m_parser.HasReply()) TRY(ReceiveAvailable(cancel));
  if (std::optional<CInetResult<CFtpReply>> taken = Take()) {
    CFtpReply reply = TRY(std::move(*taken));
    SetLastResponse(reply);
    return std::optional<CFtpReply>(std::move(reply));
  }
  TRY(CheckStream());
  return std::optional<CFtpReply>();
}

}  // namespace corvisk::inet

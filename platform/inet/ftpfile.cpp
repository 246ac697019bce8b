// The data side of a transfer: opening the data connection (passive or active), moving the bytes,
// and the server's final reply, which alone decides whether the transfer succeeded.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "platform/inet/ftpobjects.h"
#include "platform/inet/ftptext.h"
#include "platform/inet/threadstate.h"

namespace corvisk::inet {
namespace {

// Small writes are gathered up to this size, and reads are taken from the socket in blocks of it.
constexpr size_t kBufferBytes = 64 * 1024;
// Replies taken off the control connection in one look during a transfer.
constexpr int kMaxRepliesPerLook = 64;

bool IsRetryable(int nErrno) { return nErrno == EAGAIN || nErrno == EWOULDBLOCK || nErrno == EINTR; }

}  // namespace

CFtpFile::CFtpFile(std::shared_ptr<CFtpConnection> pConnection, uintptr_t dwContext, bool bWrite, bool bAscii)
    : CInternetObject(EHandleType::kFile, pConnection, dwContext),
      m_pConnection(std::move(pConnection)),
      m_bWrite(bWrite),
      m_bAscii(bAscii),
      m_buffer(kBufferBytes) {}

void CFtpFile::OnClose() {
  // Closed before its end (after the end the data socket is closed already): the server must not
  // take a cut-off upload for a whole one.
  m_data.ResetOnClose();
}

// --- opening

uint32_t CFtpFile::Start(const std::string& sPath) {
  const uint32_t nError = OpenTransfer(sPath);
  return nError ? Enter(EState::kFailed, nError) : Enter(EState::kTransferring);
}

uint32_t CFtpFile::OpenTransfer(const std::string& sPath) {
  CFtpControl& control = Connection().Control();
  // A restart marker holds for the transfer command right after it, so an accepted REST is
  // repeated just before RETR or STOR; it counts for this transfer only, whatever its outcome.
  const std::optional<uint64_t> nRestart = Connection().TakeRestart();
  CFtpReply reply;
  // The FTP default type is ASCII, in which a server rewrites line ends: the type is always sent.
  if (const uint32_t nError = control.Exchange(m_bAscii ? "TYPE A" : "TYPE I", reply, Cancel())) return nError;
  if (!reply.IsPositive()) return ERROR_INTERNET_EXTENDED_ERROR;
  if (const uint32_t nError = Connection().IsPassive() ? OpenPassive() : OfferActive()) return nError;
  if (nRestart) {
    if (const uint32_t nError = control.Exchange("REST " + std::to_string(*nRestart), reply, Cancel())) return nError;
    if (reply.nCode != 350) return ERROR_INTERNET_EXTENDED_ERROR;
  }
  if (const uint32_t nError = control.Send((m_bWrite ? "STOR " : "RETR ") + sPath, Cancel())) return nError;
  const uint32_t nError = Connection().IsPassive() ? AwaitOpenReply(false) : AcceptActive();
  if (nError || !Connection().IsSecure()) return nError;
  return SecureData();
}

uint32_t CFtpFile::OpenPassive() {
  CFtpConnection& connection = Connection();
  CFtpControl& control = connection.Control();
  CFtpReply reply;
  std::optional<uint16_t> nPort;
  if (!connection.m_bNoEpsv) {
    if (const uint32_t nError = control.Exchange("EPSV", reply, Cancel())) return nError;
    if (reply.nCode == 229) {
      nPort = ParseEpsvReply(reply);
      if (!nPort) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    } else if (reply.IsNegative()) {
      connection.m_bNoEpsv = true;
    } else {
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    }
  }
  if (!nPort) {
    // PASV speaks only of IPv4.
    if (connection.Peer().Family() != AF_INET) return ERROR_FTP_NO_PASSIVE_MODE;
    if (const uint32_t nError = control.Exchange("PASV", reply, Cancel())) return nError;
    if (reply.nCode != 227) return reply.IsNegative() ? ERROR_FTP_NO_PASSIVE_MODE : ERROR_HTTP_INVALID_SERVER_RESPONSE;
    const std::optional<CPasvReply> pasv = ParsePasvReply(reply);
    if (!pasv) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    nPort = pasv->nPort;
  }
  // The data goes to the host we are talking to, whatever address the reply names: a server (or
  // someone in between) cannot send our data elsewhere.
  CAddress target = connection.Peer();
  target.SetPort(*nPort);
  return ConnectTcp(m_data, target, Cancel(), Timeout(INTERNET_OPTION_CONNECT_TIMEOUT));
}

uint32_t CFtpFile::OfferActive() {
  CFtpConnection& connection = Connection();
  CFtpControl& control = connection.Control();
  const CAddress& local = connection.Local();
  if (const uint32_t nError = ListenTcp(m_listen, local)) return nError;
  const std::optional<CAddress> listening = CAddress::OfSocket(m_listen.Fd(), false);
  if (!listening) return SocketError(errno);
  CFtpReply reply;
  if (!connection.m_bNoEprt) {
    const int nFamily = local.Family() == AF_INET ? 1 : 2;
    const std::string sCommand = "EPRT " + FormatEprtArgument(nFamily, local.HostText(), listening->Port());
    if (const uint32_t nError = control.Exchange(sCommand, reply, Cancel())) return nError;
    if (reply.IsPositive()) return ERROR_SUCCESS;
    if (!reply.IsNegative()) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    connection.m_bNoEprt = true;
  }
  uint8_t aHost[4];
  if (!local.GetIpv4(aHost)) return ERROR_INTERNET_EXTENDED_ERROR;  // PORT speaks only of IPv4
  if (const uint32_t nError =
          control.Exchange("PORT " + FormatPortArgument(aHost, listening->Port()), reply, Cancel())) {
    return nError;
  }
  return reply.IsPositive() ? ERROR_SUCCESS : ERROR_INTERNET_EXTENDED_ERROR;
}

uint32_t CFtpFile::AcceptActive() {
  CFtpConnection& connection = Connection();
  CFtpControl& control = connection.Control();
  // The wait for the server's connection is bounded, and a refusal on the control connection
  // (425, 550, 421) ends it at once.
  const CDeadline deadline = CDeadline::After(Timeout(INTERNET_OPTION_CONNECT_TIMEOUT));
  bool bPreliminary = false;
  for (;;) {
    pollfd fds[2] = {{m_listen.Fd(), POLLIN, 0}, {control.Socket().Fd(), control.WaitEvents(), 0}};
    const bool bPending = ControlHasPendingInput();
    if (!bPending) {
      if (const uint32_t nError = WaitForEvents(fds, m_final ? 1 : 2, Cancel(), deadline)) return nError;
    }
    if (!m_final && (bPending || fds[1].revents != 0)) {
      CFtpReply reply;
      bool bGot = false;
      if (const uint32_t nError = control.Poll(reply, bGot, Cancel())) return nError;
      if (bGot && reply.IsNegative()) return ERROR_INTERNET_EXTENDED_ERROR;
      if (bGot && reply.IsIntermediate()) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
      if (bGot && reply.IsPositive()) m_final = reply;
      if (bGot && reply.IsPreliminary()) bPreliminary = true;
    }
    sockaddr_storage from{};
    socklen_t nSize = sizeof from;
    const int fd = ::accept4(m_listen.Fd(), reinterpret_cast<sockaddr*>(&from), &nSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // Only the server may deliver or take the data.
      if (!CAddress(reinterpret_cast<sockaddr*>(&from), nSize).SameHost(connection.Peer())) {
        ::close(fd);
        continue;
      }
      m_data.Attach(fd);
      m_listen.Close();
      return AwaitOpenReply(bPreliminary);
    }
    if (!IsRetryable(errno) && errno != ECONNABORTED) return SocketError(errno);
    // A server connects before it sends its verdict, so the connection would be queued by now:
    // the data went somewhere else, or nowhere.
    if (m_final) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
  }
}

// A server may connect before it has looked at the file (pyftpdlib connects as soon as it gets
// EPRT or PORT), so the data connection alone does not open the file: in either mode the answer
// to RETR or STOR does, and a refusal such as 550 fails the open. A 2xx without a 125 or 150
// before it is the verdict already: the data may still be on its way.
uint32_t CFtpFile::AwaitOpenReply(bool bPreliminary) {
  if (m_final || bPreliminary) return ERROR_SUCCESS;
  CFtpReply reply;
  if (const uint32_t nError = Connection().Control().Read(reply, Cancel())) return nError;
  if (reply.IsPreliminary()) return ERROR_SUCCESS;
  if (reply.IsPositive()) {
    m_final = reply;
    return ERROR_SUCCESS;
  }
  return reply.IsNegative() ? ERROR_INTERNET_EXTENDED_ERROR : ERROR_HTTP_INVALID_SERVER_RESPONSE;
}

// FTPS: the data connection is under TLS as well. The server is the TLS server whichever side
// opened the connection; its handshake starts once it has accepted the transfer (the 150 came),
// and it refuses a data connection that does not resume the control connection's session (as
// vsftpd does), which CTlsChannel offers. A refusal on the control connection ends the wait.
uint32_t CFtpFile::SecureData() {
  uint32_t nError = ERROR_SUCCESS;
  m_pDataTls = CTlsChannel::Create(Connection().Tls(), m_data.Fd(), false, nError);
  if (!m_pDataTls) return nError;
  m_bDataSecure = true;
  const CDeadline deadline = CDeadline::After(Timeout(INTERNET_OPTION_CONNECT_TIMEOUT));
  for (;;) {
    const CIoStep step = m_pDataTls->Handshake();
    if (step.nWait == 0) {
      if (IsClosed()) return ERROR_INTERNET_OPERATION_CANCELLED;
      if (step.nError != 0 || step.bEnd) return step.nError ? step.nError : ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
      m_bDataResumed = m_pDataTls->IsResumed();
      return ERROR_SUCCESS;
    }
    if ((nError = WaitForData(step.nWait, deadline))) return nError;
  }
}

uint32_t CFtpFile::SecurityFlags() const {
  return (m_bDataSecure ? SECURITY_FLAG_SECURE : 0) | (m_bDataResumed ? SECURITY_FLAG_TLS_RESUMED : 0);
}

// --- moving the data

CIoStep CFtpFile::ReadData(void* pBuffer, size_t nSize) {
  return m_pDataTls ? m_pDataTls->Read(pBuffer, nSize) : ReceiveSome(m_data.Fd(), pBuffer, nSize);
}

CIoStep CFtpFile::WriteData(const void* pData, size_t nCount) {
  return m_pDataTls ? m_pDataTls->Write(pData, nCount) : SendSome(m_data.Fd(), pData, nCount);
}

void CFtpFile::CloseData() {
  m_pDataTls.reset();
  m_data.Close();
}

bool CFtpFile::ControlHasPendingInput() const { return !m_final && m_pConnection->Control().HasPendingInput(); }

uint32_t CFtpFile::WatchControl() {
  CFtpControl& control = Connection().Control();
  for (int i = 0; i < kMaxRepliesPerLook && !m_final; ++i) {
    CFtpReply reply;
    bool bGot = false;
    if (const uint32_t nError = control.Poll(reply, bGot, Cancel())) return nError;
    if (!bGot) break;
    if (reply.IsPreliminary()) continue;
    m_final = reply;
    // A refusal in the middle of the transfer (552, 451, 426) ends it: nothing more is sent.
    if (!reply.IsPositive()) return ERROR_INTERNET_EXTENDED_ERROR;
  }
  return ERROR_SUCCESS;
}

uint32_t CFtpFile::WaitForData(short nEvents, const CDeadline& deadline) {
  CFtpControl& control = Connection().Control();
  for (;;) {
    // Replies that TLS has decrypted already show in no poll.
    if (ControlHasPendingInput()) {
      if (const uint32_t nError = WatchControl()) return nError;
    }
    pollfd fds[2] = {{m_data.Fd(), nEvents, 0}, {control.Socket().Fd(), control.WaitEvents(), 0}};
    const size_t nFds = m_final ? 1 : 2;
    if (const uint32_t nError = WaitForEvents(fds, nFds, Cancel(), deadline)) return nError;
    if (nFds == 2 && fds[1].revents != 0) {
      if (const uint32_t nError = WatchControl()) return nError;
    }
    if (fds[0].revents != 0) return ERROR_SUCCESS;
  }
}

uint32_t CFtpFile::Fill() {
  m_nHead = m_nTail = 0;
  // Bytes TLS has decrypted already are taken without a wait: no poll would show them.
  if (!m_pDataTls || !m_pDataTls->HasPending()) {
    const CDeadline deadline = CDeadline::After(Timeout(INTERNET_OPTION_RECEIVE_TIMEOUT));
    if (const uint32_t nError = WaitForData(m_nReadWait, deadline)) return nError;
  }
  // In ASCII the block goes one byte in, since a CR held from the last block may come out first.
  char* pInto = m_buffer.data() + (m_bAscii ? 1 : 0);
  const CIoStep step = ReadData(pInto, m_buffer.size() - (m_bAscii ? 1 : 0));
  m_nReadWait = step.nWait ? step.nWait : POLLIN;
  if (step.nWait) return ERROR_SUCCESS;
  // A read that ends because of a close is not the end of the data.
  if (IsClosed()) return ERROR_INTERNET_OPERATION_CANCELLED;
  if (step.nError) return step.nError;
  const size_t nRead = step.nBytes;
  if (step.bEnd) {
    m_bDataEnded = true;
    if (m_bPendingCr) {
      m_buffer[0] = '\r';
      m_nTail = 1;
      m_bPendingCr = false;
    }
    return ERROR_SUCCESS;
  }
  if (!m_bAscii) {
    m_nTail = nRead;
    return ERROR_SUCCESS;
  }
  // The network's CR LF line ends become the LF of local text files; a lone CR stays.
  size_t nOut = 0;
  for (const char* p = pInto; p < pInto + nRead; ++p) {
    if (m_bPendingCr) {
      m_bPendingCr = false;
      if (*p == '\n') {
        m_buffer[nOut++] = '\n';
        continue;
      }
      m_buffer[nOut++] = '\r';
    }
    if (*p == '\r') {
      m_bPendingCr = true;
    } else {
      m_buffer[nOut++] = *p;
    }
  }
  m_nTail = nOut;
  return ERROR_SUCCESS;
}

uint32_t CFtpFile::Read(void* pBuffer, uint32_t nWanted, uint32_t& nRead) {
  nRead = 0;
  if (m_eState == EState::kFailed) return Failed();
  if (m_eState == EState::kDone || nWanted == 0) return ERROR_SUCCESS;
  // Data that keeps coming needs no wait, so the bound is looked at here too.
  if (Bound().HasPassed()) return Fail(ERROR_INTERNET_TIMEOUT);
  while (m_nHead == m_nTail && !m_bDataEnded) {
    if (const uint32_t nError = Fill()) return Fail(nError);
  }
  if (m_nHead < m_nTail) {
    nRead = static_cast<uint32_t>(std::min<size_t>(nWanted, m_nTail - m_nHead));
    std::memcpy(pBuffer, m_buffer.data() + m_nHead, nRead);
    m_nHead += nRead;
    return ERROR_SUCCESS;
  }
  // The end of the data: the server's final reply tells whether it was all of it.
  return Conclude(ERROR_SUCCESS);
}

uint32_t CFtpFile::SendAll(const char* pData, size_t nCount) {
  while (nCount > 0) {
    // Under TLS, after a wait the same bytes are offered again, as TLS requires.
    const CIoStep step = WriteData(pData, nCount);
    if (step.nBytes > 0) {
      pData += step.nBytes;
      nCount -= step.nBytes;
      continue;
    }
    if (IsClosed()) return ERROR_INTERNET_OPERATION_CANCELLED;
    if (step.nWait == 0) return step.nError ? step.nError : ERROR_INTERNET_CONNECTION_ABORTED;
    const CDeadline deadline = CDeadline::After(Timeout(INTERNET_OPTION_SEND_TIMEOUT));
    if (const uint32_t nError = WaitForData(step.nWait, deadline)) return nError;
  }
  return ERROR_SUCCESS;
}

uint32_t CFtpFile::Flush() {
  // A refusal or a 421 that came meanwhile stops the upload before more is sent.
  if (const uint32_t nError = WatchControl()) return nError;
  const size_t nCount = std::exchange(m_nTail, 0);
  return SendAll(m_buffer.data(), nCount);
}

uint32_t CFtpFile::Write(const void* pData, uint32_t nCount) {
  if (m_eState == EState::kFailed) return Failed();
  if (m_eState == EState::kDone) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  if (Bound().HasPassed()) return Fail(ERROR_INTERNET_TIMEOUT);
  const char* p = static_cast<const char*>(pData);
  if (!m_bAscii && m_nTail == 0 && nCount >= m_buffer.size()) {
    if (const uint32_t nError = WatchControl()) return Fail(nError);
    if (const uint32_t nError = SendAll(p, nCount)) return Fail(nError);
    return ERROR_SUCCESS;
  }
  for (const char* pEnd = p + nCount; p < pEnd;) {
    if (m_nTail + 2 > m_buffer.size()) {
      if (const uint32_t nError = Flush()) return Fail(nError);
    }
    if (m_bAscii) {
      // The LF line ends of local text become CR LF on the network.
      if (*p == '\n') m_buffer[m_nTail++] = '\r';
      m_buffer[m_nTail++] = *p++;
    } else {
      const size_t nTake = std::min<size_t>(pEnd - p, m_buffer.size() - m_nTail);
      std::memcpy(m_buffer.data() + m_nTail, p, nTake);
      m_nTail += nTake;
      p += nTake;
    }
  }
  if (m_nTail == m_buffer.size()) {
    if (const uint32_t nError = Flush()) return Fail(nError);
  }
  return ERROR_SUCCESS;
}

// --- the end of a transfer

uint32_t CFtpFile::Finish() {
  if (m_eState == EState::kFailed) return Failed();
  if (m_eState == EState::kDone) return ERROR_SUCCESS;
  if (m_bWrite && m_nTail > 0) {
    if (const uint32_t nError = Flush()) return Fail(nError);
  }
  return Conclude(ERROR_SUCCESS);
}

uint32_t CFtpFile::SendCloseNotify() {
  const CDeadline deadline = CDeadline::After(Timeout(INTERNET_OPTION_SEND_TIMEOUT));
  for (;;) {
    const CIoStep step = m_pDataTls->CloseNotify();
    if (step.nWait == 0) return IsClosed() ? ERROR_INTERNET_OPERATION_CANCELLED : step.nError;
    if (const uint32_t nError = WaitForData(step.nWait, deadline)) return nError;
  }
}

uint32_t CFtpFile::Conclude(uint32_t nDataError) {
  if (const uint32_t nError = Enter(EState::kConcluding)) return nError;
  // The data connection is closed first: for an upload that is what tells the server the file is
  // complete, and only then does it give its verdict. Under TLS close_notify says so first (a
  // connection that just ends might have been cut), and the socket of an upload stays open until
  // the verdict: TLS data the server sent (its session tickets) may lie unread in it, and closing
  // it then would reset the connection, which can cost the server the end of the file.
  if (m_pDataTls && nDataError == ERROR_SUCCESS) {
    // A download has what it came for: a peer that has gone meanwhile does not spoil it.
    const uint32_t nError = SendCloseNotify();
    if (m_bWrite || nError == ERROR_INTERNET_OPERATION_CANCELLED) nDataError = nError;
  }
  if (m_bWrite) m_data.ShutdownSend();
  if (!m_pDataTls || !m_bWrite) CloseData();
  if (!m_final) {
    CFtpReply reply;
    const uint32_t nError = Connection().Control().ReadFinal(reply, Cancel());
    // A cancel is what ended the call; otherwise the data's own fault says more than the silence
    // or the break after it.
    if (nError) {
      return Enter(EState::kFailed,
                   nError == ERROR_INTERNET_OPERATION_CANCELLED || nDataError == ERROR_SUCCESS ? nError : nDataError);
    }
    m_final = reply;
  }
  CloseData();  // the verdict is in: the data connection ends in order, whatever it says
  if (!m_final->IsPositive()) {
    SetLastResponse(*m_final);
    return Enter(EState::kFailed, ERROR_INTERNET_EXTENDED_ERROR);
  }
  return nDataError ? Enter(EState::kFailed, nDataError) : Enter(EState::kDone);
}

bool CFtpFile::MayHearVerdict(uint32_t nError) {
  // A refusal, a cancel or a time-out, or a control connection that is gone: no verdict will come.
  const bool bNoVerdict = nError == ERROR_INTERNET_EXTENDED_ERROR || nError == ERROR_INTERNET_OPERATION_CANCELLED ||
                          nError == ERROR_INTERNET_TIMEOUT || Connection().Control().IsBroken();
  return !bNoVerdict && m_data.IsOpen();
}

uint32_t CFtpFile::Fail(uint32_t nError) {
  // The data connection broke: the server's reply usually says why (552 on a full disk).
  if (m_eState == EState::kTransferring && MayHearVerdict(nError)) return Conclude(nError);
  return Enter(EState::kFailed, nError);
}

uint32_t CFtpFile::Enter(EState eTo, uint32_t nError) {
  const EState eFrom = m_eState;
  if (eFrom == EState::kFailed) return Failed();
  if (eFrom == EState::kDone) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  const bool bAllowed = eTo == EState::kFailed ||
                        (eFrom == EState::kOpening && eTo == EState::kTransferring) ||
                        (eFrom == EState::kTransferring && eTo == EState::kConcluding) ||
                        (eFrom == EState::kConcluding && eTo == EState::kDone);
  if (!bAllowed) {
    eTo = EState::kFailed;
    nError = ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  }
  m_eState = eTo;
  if (eTo == EState::kDone) CloseData();
  if (eTo != EState::kFailed) return ERROR_SUCCESS;
  m_nError = nError;
  // Every later call on the handle fails the same way, with the same reply.
  if (nError == ERROR_INTERNET_EXTENDED_ERROR) m_errorReply = GetLastResponse();
  m_data.ResetOnClose();
  CloseData();
  m_listen.Close();
  return nError;
}

uint32_t CFtpFile::Failed() const {
  if (m_nError == ERROR_INTERNET_EXTENDED_ERROR) SetLastResponse(m_errorReply);
  return m_nError;
}

}  // namespace corvisk::inet

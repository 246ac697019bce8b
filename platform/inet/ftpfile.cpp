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
  if (!Connection().IsPassive()) return AcceptActive();
  if (const uint32_t nError = control.Read(reply, Cancel())) return nError;
  if (reply.IsPreliminary()) return ERROR_SUCCESS;
  if (reply.IsPositive()) {
    m_final = reply;  // no 125 or 150 before it: the data may still be on its way
    return ERROR_SUCCESS;
  }
  return reply.IsNegative() ? ERROR_INTERNET_EXTENDED_ERROR : ERROR_HTTP_INVALID_SERVER_RESPONSE;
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
  for (;;) {
    pollfd fds[2] = {{m_listen.Fd(), POLLIN, 0}, {control.Socket().Fd(), POLLIN, 0}};
    if (const uint32_t nError = WaitForEvents(fds, m_final ? 1 : 2, Cancel(), deadline)) return nError;
    if (!m_final && fds[1].revents != 0) {
      CFtpReply reply;
      bool bGot = false;
      if (const uint32_t nError = control.Poll(reply, bGot, Cancel())) return nError;
      if (bGot && reply.IsNegative()) return ERROR_INTERNET_EXTENDED_ERROR;
      if (bGot && reply.IsIntermediate()) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
      if (bGot && reply.IsPositive()) m_final = reply;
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
      return ERROR_SUCCESS;
    }
    if (!IsRetryable(errno) && errno != ECONNABORTED) return SocketError(errno);
    // A server connects before it sends its verdict, so the connection would be queued by now:
    // the data went somewhere else, or nowhere.
    if (m_final) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
  }
}

// --- moving the data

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

uint32_t CFtpFile::WaitForData(short nEvents, uint32_t nTimeoutMs) {
  CFtpControl& control = Connection().Control();
  const CDeadline deadline = CDeadline::After(nTimeoutMs);
  for (;;) {
    pollfd fds[2] = {{m_data.Fd(), nEvents, 0}, {control.Socket().Fd(), POLLIN, 0}};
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
  if (const uint32_t nError = WaitForData(POLLIN, Timeout(INTERNET_OPTION_RECEIVE_TIMEOUT))) return nError;
  // In ASCII the block goes one byte in, since a CR held from the last block may come out first.
  char* pInto = m_buffer.data() + (m_bAscii ? 1 : 0);
  const ssize_t nRead = ::recv(m_data.Fd(), pInto, m_buffer.size() - (m_bAscii ? 1 : 0), MSG_DONTWAIT);
  if (nRead < 0 && IsRetryable(errno)) return ERROR_SUCCESS;
  // A read that ends because of a close is not the end of the data.
  if (IsClosed()) return ERROR_INTERNET_OPERATION_CANCELLED;
  if (nRead < 0) return SocketError(errno);
  if (nRead == 0) {
    m_bDataEnded = true;
    if (m_bPendingCr) {
      m_buffer[0] = '\r';
      m_nTail = 1;
      m_bPendingCr = false;
    }
    return ERROR_SUCCESS;
  }
  if (!m_bAscii) {
    m_nTail = static_cast<size_t>(nRead);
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
    const ssize_t nSent = ::send(m_data.Fd(), pData, nCount, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (nSent > 0) {
      pData += nSent;
      nCount -= static_cast<size_t>(nSent);
      continue;
    }
    if (IsClosed()) return ERROR_INTERNET_OPERATION_CANCELLED;
    if (nSent < 0 && !IsRetryable(errno)) return SocketError(errno);
    if (const uint32_t nError = WaitForData(POLLOUT, Timeout(INTERNET_OPTION_SEND_TIMEOUT))) return nError;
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

uint32_t CFtpFile::Conclude(uint32_t nDataError) {
  // The data connection is closed first: for an upload that is what tells the server the file is
  // complete, and only then does it give its verdict.
  if (m_bWrite) m_data.ShutdownSend();
  m_data.Close();
  if (!m_final) {
    CFtpReply reply;
    const uint32_t nError = Connection().Control().ReadFinal(reply, Cancel());
    if (nError) return Fail(nDataError ? nDataError : nError);
    m_final = reply;
  }
  if (!m_final->IsPositive()) {
    SetLastResponse(*m_final);
    return Fail(ERROR_INTERNET_EXTENDED_ERROR);
  }
  if (nDataError) return Fail(nDataError);
  m_eState = EState::kDone;
  return ERROR_SUCCESS;
}

uint32_t CFtpFile::Fail(uint32_t nError) {
  if (m_eState == EState::kFailed) return Failed();
  const bool bServerSide = nError == ERROR_INTERNET_EXTENDED_ERROR || nError == ERROR_INTERNET_OPERATION_CANCELLED ||
                           nError == ERROR_INTERNET_TIMEOUT || Connection().Control().IsBroken();
  if (!bServerSide && m_data.IsOpen()) {
    // The data connection broke: the server's reply usually says why (552 on a full disk).
    return Conclude(nError);
  }
  m_eState = EState::kFailed;
  m_nError = nError;
  // Every later call on the handle fails the same way, with the same reply.
  if (nError == ERROR_INTERNET_EXTENDED_ERROR) m_errorReply = GetLastResponse();
  m_data.ResetOnClose();
  m_data.Close();
  m_listen.Close();
  return nError;
}

uint32_t CFtpFile::Failed() const {
  if (m_nError == ERROR_INTERNET_EXTENDED_ERROR) SetLastResponse(m_errorReply);
  return m_nError;
}

}  // namespace corvisk::inet

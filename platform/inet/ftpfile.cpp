// The data side of a transfer: opening the data connection (passive or active), moving the bytes,
// and the server's final reply, which alone decides whether the transfer succeeded.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/inet/ftpobjects.h"
#include "platform/inet/ftptext.h"

namespace corvisk::inet {
namespace {

// Small writes are gathered up to this size, and reads are taken from the socket in blocks of it.
constexpr size_t kBufferBytes = 64 * 1024;
// Replies taken off the control connection in one look during a transfer.
constexpr int kMaxRepliesPerLook = 64;

}  // namespace

CFtpFile::CFtpFile(std::shared_ptr<CFtpConnection> pConnection, uintptr_t dwContext, bool bWrite, bool bAscii,
                   bool bDeleteIfAbandoned)
    : CInternetObject(EHandleType::kFile, pConnection, dwContext),
      m_pConnection(std::move(pConnection)),
      m_bWrite(bWrite),
      m_bAscii(bAscii),
      m_bDeleteIfAbandoned(bDeleteIfAbandoned && bWrite),
      m_sVerb(bWrite ? "STOR" : "RETR"),
      m_buffer(kBufferBytes) {}

void CFtpFile::OnClose() {
  // Closed before its end (after the end the data socket is closed already): the server must not
  // take a cut-off upload for a whole one.
  m_data.ResetOnClose();
  // A call running on the connection sees the close and abandons the upload itself, waiting for
  // the server's replies; with none running, this thread does, without waiting.
  CFtpConnection& connection = Connection();
  if (connection.CallMutex().TryLock()) {
    EnteredThrough(connection);
    Abandon(false);
    connection.CallMutex().Unlock();
  }
}

bool CFtpFile::IsAbandonable() const {
  return m_bWrite && m_bStored && !m_bAbandoned && m_eState != EState::kDone && m_eState != EState::kFailed;
}

void CFtpFile::Abandon(bool bWait) {
  if (!IsAbandonable()) return;
  m_bAbandoned = true;
  CFtpControl& control = Connection().Control();
  // The handles are closed, so their wakers would end every wait at once: each wait here ends at
  // its own short bound, or the transfer's; without waiting, at once.
  const uint32_t nReplyMs = std::max<uint32_t>(Timeout(INTERNET_OPTION_ABORT_TIMEOUT), 1);
  const auto bounded = [&] {
    return CCancel(-1, nullptr, CDeadline::Earlier(bWait ? CDeadline::After(nReplyMs) : CDeadline::Passed(), Bound()));
  };
  const bool bAborted = !control.SendAbort(bounded()).IsError();
  // The server answers for the transfer first (426, or 226 when it had it all already); until then
  // the data connection stays as it is, so that the server sees the abort before the data's end.
  if (bWait && bAborted && !m_final) (void)control.ReadFinal(bounded());
  m_data.ResetOnClose();
  CloseData();
  m_listen.Close();
  if (bWait && bAborted) (void)control.ReadFinal(bounded());  // ABOR's own reply
  if (m_bDeleteIfAbandoned && bAborted) {
    if (bWait) {
      (void)control.Exchange("DELE " + m_sPath, bounded());
    } else {
      (void)control.SendWithoutDraining("DELE " + m_sPath, bounded());
    }
  }
  // Without waiting, the replies will never be read: the connection takes no more commands.
  if (!bWait) control.Abandon();
  Connection().SetUploading(false);
}

// --- opening

CInetStatus CFtpFile::Start(const std::string& sPath) {
  CInetStatus opened = OpenTransfer(sPath);
  return opened.IsError() ? Enter(EState::kFailed, opened.ReleaseError()) : Enter(EState::kTransferring);
}

CInetStatus CFtpFile::OpenTransfer(const std::string& sPath) {
  CFtpControl& control = Connection().Control();
  // A restart marker holds for the transfer command right after it, so an accepted REST is
  // repeated just before RETR or STOR; it counts for this transfer only, whatever its outcome.
  const std::optional<uint64_t> nRestart = Connection().TakeRestart();
  // The FTP default type is ASCII, in which a server rewrites line ends: the type is always sent.
  const CFtpReply type = TRY(control.Exchange(m_bAscii ? "TYPE A" : "TYPE I", Cancel()));
  if (!type.IsPositive()) return Refusal(type);
  TRY(Connection().IsPassive() ? OpenPassive() : OfferActive());
  if (nRestart) {
    const CFtpReply rest = TRY(control.Exchange("REST " + std::to_string(*nRestart), Cancel()));
    if (rest.nCode != 350) return Refusal(rest);
  }
  m_sPath = sPath;
  TRY(control.Send(sPath.empty() ? m_sVerb : m_sVerb + " " + sPath, Cancel()));
  if (m_bWrite) {
    m_bStored = true;
    Connection().SetUploading(true);
  }
  TRY(Connection().IsPassive() ? AwaitOpenReply(false) : AcceptActive());
  if (!Connection().IsSecure()) return {};
  return SecureData();
}

CInetStatus CFtpFile::OpenPassive() {
  CFtpControl& control = Connection().Control();
  std::optional<uint16_t> nPort;
  if (!Connection().m_bNoEpsv) {
    const CFtpReply epsv = TRY(control.Exchange("EPSV", Cancel()));
    if (epsv.nCode == 229) {
      nPort = ParseEpsvReply(epsv);
      if (!nPort) return InetError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    } else if (epsv.IsNegative()) {
      Connection().m_bNoEpsv = true;
    } else {
      return InetError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    }
  }
  if (!nPort) {
    // PASV speaks only of IPv4.
    if (Connection().Peer().Family() != AF_INET) return InetError(ERROR_FTP_NO_PASSIVE_MODE);
    const CFtpReply pasvReply = TRY(control.Exchange("PASV", Cancel()));
    if (pasvReply.nCode != 227) {
      return InetError(pasvReply.IsNegative() ? ERROR_FTP_NO_PASSIVE_MODE : ERROR_HTTP_INVALID_SERVER_RESPONSE);
    }
    const std::optional<CPasvReply> pasv = ParsePasvReply(pasvReply);
    if (!pasv) return InetError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    nPort = pasv->nPort;
  }
  // The data goes to the host we are talking to, whatever address the reply names: a server (or
  // someone in between) cannot send our data elsewhere.
  CAddress target = Connection().Peer();
  target.SetPort(*nPort);
  return ConnectTcp(m_data, target, Cancel(), Timeout(INTERNET_OPTION_CONNECT_TIMEOUT));
}

CInetStatus CFtpFile::OfferActive() {
  CFtpControl& control = Connection().Control();
  const CAddress& local = Connection().Local();
  TRY(ListenTcp(m_listen, local));
  const std::optional<CAddress> listening = CAddress::OfSocket(m_listen.Fd(), false);
  if (!listening) return SystemError(errno);
  std::optional<CFtpReply> eprtRefusal;
  if (!Connection().m_bNoEprt) {
    const int nFamily = local.Family() == AF_INET ? 1 : 2;
    const std::string sCommand = "EPRT " + FormatEprtArgument(nFamily, local.HostText(), listening->Port());
    const CFtpReply eprt = TRY(control.Exchange(sCommand, Cancel()));
    if (eprt.IsPositive()) return {};
    if (!eprt.IsNegative()) return InetError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    Connection().m_bNoEprt = true;
    eprtRefusal = eprt;
  }
  uint8_t aHost[4];
  // PORT speaks only of IPv4: on IPv6 the refusal of EPRT is the last word.
  if (!local.GetIpv4(aHost)) return CInetError{ERROR_INTERNET_EXTENDED_ERROR, eprtRefusal};
  const CFtpReply port = TRY(control.Exchange("PORT " + FormatPortArgument(aHost, listening->Port()), Cancel()));
  if (!port.IsPositive()) return Refusal(port);
  return {};
}

CInetStatus CFtpFile::AcceptActive() {
  CFtpControl& control = Connection().Control();
  // The wait for the server's connection is bounded, and a refusal on the control connection
  // (425, 550, 421) ends it at once.
  const CDeadline deadline = CDeadline::After(Timeout(INTERNET_OPTION_CONNECT_TIMEOUT));
  bool bPreliminary = false;
  for (;;) {
    pollfd fds[2] = {{m_listen.Fd(), POLLIN, 0}, {control.Socket().Fd(), control.WaitEvents(), 0}};
    const bool bPending = ControlHasPendingInput();
    if (!bPending) TRY(WaitForEvents(fds, m_final ? 1 : 2, Cancel(), deadline));
    if (!m_final && (bPending || fds[1].revents != 0)) {
      if (const std::optional<CFtpReply> reply = TRY(control.Poll(Cancel()))) {
        if (reply->IsNegative()) return Refusal(*reply);
        if (reply->IsIntermediate()) return InetError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
        if (reply->IsPositive()) m_final = reply;
        if (reply->IsPreliminary()) bPreliminary = true;
      }
    }
    sockaddr_storage from{};
    socklen_t nSize = sizeof from;
    const int fd = ::accept4(m_listen.Fd(), reinterpret_cast<sockaddr*>(&from), &nSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // Only the server may deliver or take the data.
      if (!CAddress(reinterpret_cast<sockaddr*>(&from), nSize).SameHost(Connection().Peer())) {
        ::close(fd);
        continue;
      }
      m_data.Attach(fd);
      m_listen.Close();
      return AwaitOpenReply(bPreliminary);
    }
    if (!IsRetryable(errno) && errno != ECONNABORTED) return SystemError(errno);
    // A server connects before it sends its verdict, so the connection would be queued by now:
    // the data went somewhere else, or nowhere.
    if (m_final) return InetError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
  }
}

// A server may connect before it has looked at the file (pyftpdlib connects as soon as it gets
// EPRT or PORT), so the data connection alone does not open the file: in either mode the answer
// to RETR or STOR does, and a refusal such as 550 fails the open. A 2xx without a 125 or 150
// before it is the verdict already: the data may still be on its way.
CInetStatus CFtpFile::AwaitOpenReply(bool bPreliminary) {
  if (m_final || bPreliminary) return {};
  const CFtpReply reply = TRY(Connection().Control().Read(Cancel()));
  if (reply.IsPreliminary()) return {};
  if (reply.IsPositive()) {
    m_final = reply;
    return {};
  }
  if (reply.IsNegative()) return Refusal(reply);
  return InetError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
}

// FTPS: the data connection is under TLS as well. The server is the TLS server whichever side
// opened the connection; its handshake starts once it has accepted the transfer (the 150 came),
// and it refuses a data connection that does not resume the control connection's session (as
// vsftpd does), which CTlsChannel offers. A refusal on the control connection ends the wait.
CInetStatus CFtpFile::SecureData() {
  m_pDataTls = TRY(CTlsChannel::Create(Connection().Tls(), m_data.Fd(), false));
  m_bDataSecure = true;
  const CDeadline deadline = CDeadline::After(Timeout(INTERNET_OPTION_CONNECT_TIMEOUT));
  for (;;) {
    const CIoStep step = m_pDataTls->Handshake();
    if (step.nWait == 0) {
      if (IsClosed()) return InetError(ERROR_INTERNET_OPERATION_CANCELLED);
      if (step.nError != 0 || step.bEnd) {
        return InetError(step.nError ? step.nError : ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
      }
      m_bDataResumed = m_pDataTls->IsResumed();
      return {};
    }
    TRY(WaitForDataUntil(step.nWait, deadline));
  }
}

uint32_t CFtpFile::SecurityFlags() const {
  return (m_bDataSecure ? SECURITY_FLAG_SECURE : 0) | (m_bDataResumed ? SECURITY_FLAG_TLS_RESUMED : 0);
}

CInetResult<CFtpFile::CUnacknowledged> CFtpFile::Unacknowledged() const {
  CUnacknowledged unacknowledged;
  unacknowledged.nGathered = m_bWrite ? m_nTail : 0;
  if (m_data.Fd() >= 0) {
    int nQueued = 0;
    if (::ioctl(m_data.Fd(), SIOCOUTQ, &nQueued) != 0) return SystemError(errno);
    unacknowledged.nQueued = static_cast<uint64_t>(std::max(nQueued, 0));
  }
  return unacknowledged;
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

bool CFtpFile::ControlHasPendingInput() const { return !m_final && Connection().Control().HasPendingInput(); }

CInetStatus CFtpFile::WatchControl() {
  CFtpControl& control = Connection().Control();
  for (int i = 0; i < kMaxRepliesPerLook && !m_final; ++i) {
    const std::optional<CFtpReply> reply = TRY(control.Poll(Cancel()));
    if (!reply) break;
    if (reply->IsPreliminary()) continue;
    m_final = reply;
    // A refusal in the middle of the transfer (552, 451, 426) ends it: nothing more is sent.
    if (!reply->IsPositive()) return Refusal(*reply);
  }
  return {};
}

CInetStatus CFtpFile::WaitForDataUntil(short nEvents, const CDeadline& deadline) {
  CFtpControl& control = Connection().Control();
  for (;;) {
    // Replies that TLS has decrypted already show in no poll.
    if (ControlHasPendingInput()) TRY(WatchControl());
    pollfd fds[2] = {{m_data.Fd(), nEvents, 0}, {control.Socket().Fd(), control.WaitEvents(), 0}};
    const size_t nFds = m_final ? 1 : 2;
    TRY(WaitForEvents(fds, nFds, Cancel(), deadline));
    if (nFds == 2 && fds[1].revents != 0) TRY(WatchControl());
    if (fds[0].revents != 0) return {};
  }
}

// --- the low-speed rule

void CFtpFile::StartSpeedWatch() {
  // The rule of the options, or else the time-out that says how long the data may stand still.
  const uint32_t nTime = Timeout(INTERNET_OPTION_LOW_SPEED_TIME);
  const uint32_t nStill = Timeout(m_bWrite ? INTERNET_OPTION_SEND_TIMEOUT : INTERNET_OPTION_RECEIVE_TIMEOUT);
  const auto now = std::chrono::steady_clock::now();
  m_speed = nTime != 0 ? CSpeedWatch(Timeout(INTERNET_OPTION_LOW_SPEED_LIMIT), nTime, now) : CSpeedWatch(0, nStill, now);
  m_nextSpeedCheck = now + m_speed.CheckInterval();
}

uint64_t CFtpFile::MovedBytes() const {
  if (!m_bWrite) return m_nReceived;
  // What the server has not acknowledged yet is still in the send queue.
  const auto nQueued = static_cast<uint64_t>(std::max(QueuedBytes(), 0));
  return m_nSent - std::min(m_nSent, nQueued);
}

CDeadline CFtpFile::NextSpeedCheck() const {
  if (!m_speed.IsOn()) return {};
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_nextSpeedCheck - std::chrono::steady_clock::now());
  return CDeadline::After(static_cast<uint32_t>(std::max<int64_t>(left.count(), 1)));
}

CInetStatus CFtpFile::CheckSpeed() {
  const auto now = std::chrono::steady_clock::now();
  if (!m_speed.IsOn() || now < m_nextSpeedCheck) return {};
  m_nextSpeedCheck = now + m_speed.CheckInterval();
  m_speed.Record(MovedBytes(), now);
  if (m_speed.IsTooSlow(now)) return InetError(ERROR_INTERNET_TIMEOUT);
  return {};
}

CInetStatus CFtpFile::WaitForData(short nEvents) {
  CFtpControl& control = Connection().Control();
  for (;;) {
    if (ControlHasPendingInput()) TRY(WatchControl());
    pollfd fds[2] = {{m_data.Fd(), nEvents, 0}, {control.Socket().Fd(), control.WaitEvents(), 0}};
    const size_t nFds = m_final ? 1 : 2;
    CInetStatus waited = WaitForEvents(fds, nFds, Cancel(), NextSpeedCheck());
    // A time-out before the bound is the speed check's turn.
    if (waited.IsError() && (ErrorCode(waited) != ERROR_INTERNET_TIMEOUT || Bound().HasPassed())) return waited;
    TRY(CheckSpeed());
    if (waited.IsError()) continue;
    if (nFds == 2 && fds[1].revents != 0) TRY(WatchControl());
    if (fds[0].revents != 0) return {};
  }
}

CInetStatus CFtpFile::Pause(const CDeadline& until, bool bWatchData) {
  CFtpControl& control = Connection().Control();
  if (ControlHasPendingInput()) TRY(WatchControl());
  // The data connection is polled for nothing: only its errors show (a reset). The control
  // connection is left out once the verdict is in.
  pollfd fds[2] = {{bWatchData ? m_data.Fd() : -1, 0, 0}, {m_final ? -1 : control.Socket().Fd(), control.WaitEvents(), 0}};
  CInetStatus waited = WaitForEvents(fds, 2, Cancel(), CDeadline::Earlier(until, NextSpeedCheck()));
  if (waited.IsError() && (ErrorCode(waited) != ERROR_INTERNET_TIMEOUT || Bound().HasPassed())) return waited;
  TRY(CheckSpeed());
  if (waited.IsError()) return {};
  if (fds[1].revents != 0) TRY(WatchControl());
  if (fds[0].revents & POLLERR) {
    int nError = 0;
    socklen_t nSize = sizeof nError;
    ::getsockopt(m_data.Fd(), SOL_SOCKET, SO_ERROR, &nError, &nSize);
    return InetError(nError != 0 ? SocketError(nError) : ERROR_INTERNET_CONNECTION_ABORTED);
  }
  return {};
}

int CFtpFile::QueuedBytes() const {
  int nQueued = 0;
  if (m_data.Fd() < 0 || ::ioctl(m_data.Fd(), SIOCOUTQ, &nQueued) != 0) return 0;
  return nQueued;
}

CInetStatus CFtpFile::AwaitSent() {
  uint32_t nPause = 1;
  while (!m_final && QueuedBytes() > 0) {
    TRY(Pause(CDeadline::After(nPause), false));
    nPause = std::min<uint32_t>(nPause * 2, 50);
  }
  return {};
}

CInetResult<CFtpFile::CUnacknowledged> CFtpFile::AwaitAcknowledgement(uint32_t nMaxWaitMs) {
  if (nMaxWaitMs == 0) return Unacknowledged();
  if (m_eState == EState::kFailed) return Failed();
  if (m_eState != EState::kTransferring) return Unacknowledged();
  const CDeadline until = CDeadline::After(nMaxWaitMs);
  std::optional<uint64_t> nStart;
  // On a fast line the queue is empty within a millisecond: asked often at first, then every 50 ms.
  uint32_t nPause = 1;
  for (;;) {
    CInetResult<CUnacknowledged> counted = Unacknowledged();
    if (counted.IsError()) return Fail(counted.ReleaseError());
    const CUnacknowledged now = counted.ReleaseValue();
    if (!nStart) nStart = now.nQueued;
    if (now.nQueued == 0 || now.nQueued < *nStart || until.HasPassed()) return now;
    TRY(FailOn(Pause(CDeadline::Earlier(until, CDeadline::After(nPause)), true)));
    nPause = std::min<uint32_t>(nPause * 2, 50);
  }
}

CInetStatus CFtpFile::Fill() {
  m_nHead = m_nTail = 0;
  // Bytes TLS has decrypted already are taken without a wait: no poll would show them.
  if (!m_pDataTls || !m_pDataTls->HasPending()) TRY(WaitForData(m_nReadWait));
  // In ASCII the block goes one byte in, since a CR held from the last block may come out first.
  char* pInto = m_buffer.data() + (m_bAscii ? 1 : 0);
  const CIoStep step = ReadData(pInto, m_buffer.size() - (m_bAscii ? 1 : 0));
  m_nReadWait = step.nWait ? step.nWait : POLLIN;
  if (step.nWait) return {};
  // A read that ends because of a close is not the end of the data.
  if (IsClosed()) return InetError(ERROR_INTERNET_OPERATION_CANCELLED);
  if (step.nError) return InetError(step.nError);
  const size_t nRead = step.nBytes;
  m_nReceived += nRead;
  if (step.bEnd) {
    m_bDataEnded = true;
    if (m_bPendingCr) {
      m_buffer[0] = '\r';
      m_nTail = 1;
      m_bPendingCr = false;
    }
    return {};
  }
  if (!m_bAscii) {
    m_nTail = nRead;
    return {};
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
  return {};
}

CInetResult<uint32_t> CFtpFile::Read(void* pBuffer, uint32_t nWanted) {
  if (m_eState == EState::kFailed) return Failed();
  if (m_eState == EState::kDone || nWanted == 0) return 0u;
  // Data that keeps coming needs no wait, so the bound is looked at here too.
  if (Bound().HasPassed()) return Fail(InetError(ERROR_INTERNET_TIMEOUT));
  while (m_nHead == m_nTail && !m_bDataEnded) {
    CInetStatus filled = Fill();
    if (filled.IsError()) return Fail(filled.ReleaseError());
  }
  if (m_nHead < m_nTail) {
    const uint32_t nRead = static_cast<uint32_t>(std::min<size_t>(nWanted, m_nTail - m_nHead));
    std::memcpy(pBuffer, m_buffer.data() + m_nHead, nRead);
    m_nHead += nRead;
    return nRead;
  }
  // The end of the data: the server's final reply tells whether it was all of it.
  TRY(Conclude({}));
  return 0u;
}

CInetStatus CFtpFile::SendAll(const char* pData, size_t nCount) {
  while (nCount > 0) {
    // Under TLS, after a wait the same bytes are offered again, as TLS requires.
    const CIoStep step = WriteData(pData, nCount);
    if (step.nBytes > 0) {
      pData += step.nBytes;
      nCount -= step.nBytes;
      m_nSent += step.nBytes;
      continue;
    }
    if (IsClosed()) return InetError(ERROR_INTERNET_OPERATION_CANCELLED);
    if (step.nWait == 0) return InetError(step.nError ? step.nError : ERROR_INTERNET_CONNECTION_ABORTED);
    TRY(WaitForData(step.nWait));
  }
  return {};
}

CInetStatus CFtpFile::Flush() {
  // A refusal or a 421 that came meanwhile stops the upload before more is sent.
  TRY(WatchControl());
  const size_t nCount = std::exchange(m_nTail, 0);
  return SendAll(m_buffer.data(), nCount);
}

CInetStatus CFtpFile::FailOn(CInetStatus status) {
  if (!status.IsError()) return status;
  return Fail(status.ReleaseError());
}

CInetStatus CFtpFile::Write(const void* pData, uint32_t nCount) {
  if (m_eState == EState::kFailed) return Failed();
  if (m_eState == EState::kDone) return InetError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (Bound().HasPassed()) return Fail(InetError(ERROR_INTERNET_TIMEOUT));
  const char* p = static_cast<const char*>(pData);
  if (!m_bAscii && m_nTail == 0 && nCount >= m_buffer.size()) {
    TRY(FailOn(WatchControl()));
    return FailOn(SendAll(p, nCount));
  }
  for (const char* pEnd = p + nCount; p < pEnd;) {
    if (m_nTail + 2 > m_buffer.size()) TRY(FailOn(Flush()));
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
  if (m_nTail == m_buffer.size()) TRY(FailOn(Flush()));
  return {};
}

// --- the end of a transfer

CInetStatus CFtpFile::Finish() {
  if (m_eState == EState::kFailed) return Failed();
  if (m_eState == EState::kDone) return {};
  if (m_bWrite && m_nTail > 0) TRY(FailOn(Flush()));
  return Conclude({});
}

CInetStatus CFtpFile::SendCloseNotify() {
  const CDeadline deadline = CDeadline::After(Timeout(INTERNET_OPTION_SEND_TIMEOUT));
  for (;;) {
    const CIoStep step = m_pDataTls->CloseNotify();
    if (step.nWait == 0) {
      if (IsClosed()) return InetError(ERROR_INTERNET_OPERATION_CANCELLED);
      if (step.nError) return InetError(step.nError);
      return {};
    }
    TRY(WaitForDataUntil(step.nWait, deadline));
  }
}

CInetStatus CFtpFile::Conclude(CInetStatus dataStatus) {
  TRY(Enter(EState::kConcluding));
  // The data connection is closed first: for an upload that is what tells the server the file is
  // complete, and only then does it give its verdict. Under TLS close_notify says so first (a
  // connection that just ends might have been cut). The socket of an upload stays open until the
  // verdict: its send queue may still hold data, whose progress the low-speed rule watches (and
  // which an abort must be able to reset), and under TLS data the server sent (its session
  // tickets) may lie unread in it, and closing it then would reset the connection, which can cost
  // the server the end of the file.
  if (m_pDataTls && !dataStatus.IsError()) {
    // A download has what it came for: a peer that has gone meanwhile does not spoil it.
    CInetStatus notified = SendCloseNotify();
    if (m_bWrite || ErrorCode(notified) == ERROR_INTERNET_OPERATION_CANCELLED) dataStatus = std::move(notified);
  }
  if (m_bWrite) m_data.ShutdownSend();
  if (!m_bWrite) CloseData();
  // On a slow line the queue may take far longer to drain than any time-out for a reply: until the
  // server has every byte (or says something first) the low-speed rule holds, and the verdict's
  // time-out runs from then.
  if (m_bWrite && !dataStatus.IsError()) {
    CInetStatus sent = AwaitSent();
    if (sent.IsError() && !m_final) return Enter(EState::kFailed, sent.ReleaseError());
  }
  if (!m_final) {
    CInetResult<CFtpReply> verdict = Connection().Control().ReadFinal(Cancel());
    if (verdict.IsError()) {
      // A cancel is what ended the call; otherwise the data's own fault says more than the silence
      // or the break after it.
      const bool bCancelled = verdict.Error().nCode == ERROR_INTERNET_OPERATION_CANCELLED;
      return Enter(EState::kFailed, bCancelled || !dataStatus.IsError() ? verdict.ReleaseError() : dataStatus.ReleaseError());
    }
    m_final = verdict.ReleaseValue();
  }
  CloseData();  // the verdict is in: the data connection ends in order, whatever it says
  if (!m_final->IsPositive()) return Enter(EState::kFailed, Refusal(*m_final));
  if (dataStatus.IsError()) return Enter(EState::kFailed, dataStatus.ReleaseError());
  return Enter(EState::kDone);
}

bool CFtpFile::MayHearVerdict(const CInetError& error) {
  // A refusal, a cancel or a time-out, or a control connection that is gone: no verdict will come.
  const bool bNoVerdict = error.nCode == ERROR_INTERNET_EXTENDED_ERROR ||
                          error.nCode == ERROR_INTERNET_OPERATION_CANCELLED || error.nCode == ERROR_INTERNET_TIMEOUT ||
                          Connection().Control().IsBroken();
  return !bNoVerdict && m_data.IsOpen();
}

CInetError CFtpFile::Fail(CInetError error) {
  // The data connection broke: the server's reply usually says why (552 on a full disk). With the
  // data's own fault the conclusion fails as well.
  if (m_eState == EState::kTransferring && MayHearVerdict(error)) {
    CInetStatus concluded = Conclude(error);
    return concluded.IsError() ? concluded.ReleaseError() : error;
  }
  return Enter(EState::kFailed, std::move(error)).ReleaseError();
}

CInetStatus CFtpFile::Enter(EState eTo, CInetError failure) {
  const EState eFrom = m_eState;
  if (eFrom == EState::kFailed) return Failed();
  if (eFrom == EState::kDone) return InetError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  const bool bAllowed = eTo == EState::kFailed ||
                        (eFrom == EState::kOpening && eTo == EState::kTransferring) ||
                        (eFrom == EState::kTransferring && eTo == EState::kConcluding) ||
                        (eFrom == EState::kConcluding && eTo == EState::kDone);
  if (!bAllowed) {
    eTo = EState::kFailed;
    failure = InetError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  }
  // A close that ended the call: the upload is aborted before its data connection goes.
  if (eTo == EState::kFailed && failure.nCode == ERROR_INTERNET_OPERATION_CANCELLED && IsClosed()) Abandon(true);
  m_eState = eTo;
  if (eTo == EState::kTransferring) StartSpeedWatch();
  if (eTo == EState::kDone || eTo == EState::kFailed) Connection().SetUploading(false);
  if (eTo == EState::kDone) CloseData();
  if (eTo != EState::kFailed) return {};
  // Every later call on the handle fails the same way, with the same reply.
  m_failure = std::move(failure);
  m_data.ResetOnClose();
  CloseData();
  m_listen.Close();
  return m_failure;
}

CInetError CFtpFile::Failed() const { return m_failure; }

}  // namespace corvisk::inet

// CSftpSession: its state and the one place that changes it, the connection (resolving, the TCP
// connection, libssh's session over it, the SFTP channel), the results and failures every part
// reports with, and Disconnect. The host key, the login and the file operations have files of their
// own (sftpsessionimpl.h).
#include "sftp/sftpsession.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/inet/ftptext.h"
#include "platform/inet/inet.h"
#include "sftp/sftppacket.h"
#include "sftp/sftpsessionimpl.h"

namespace corvisk {
namespace {

using sftp_detail::InitLibrary;
using sftp_detail::kDefaultChunk;
using sftp_detail::kLimits;
using sftp_detail::kPosixRename;
using sftp_detail::Seconds;

constexpr uint32_t kLargestChunk = 256 * 1024;
constexpr const char* kNoKnownHosts = "/dev/null";  // for libssh's known-hosts files, which it never reads
constexpr long kLibraryTimeoutMargin = 5;           // s that libssh's own time-out comes after the deadline
constexpr long kNoLimitSeconds = 86400;             // libssh's time-out when the session has no deadline
constexpr int kNonBlockingPollMs = 100;

// With AES instructions in the processor, AES-GCM is the fastest cipher both ends have (x86-64 and
// most 64-bit ARM boards); without them (a Raspberry Pi 4) ChaCha20-Poly1305, libssh's own first
// choice, is faster, and libssh's order stays.
const char* PreferredCiphers() {
#if defined(__x86_64__) || defined(__i386__)
  const bool bAes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
  const unsigned long nCaps = ::getauxval(AT_HWCAP);
  const bool bAes = (nCaps & HWCAP_AES) != 0 && (nCaps & HWCAP_PMULL) != 0;
#else
  const bool bAes = false;
#endif
  return bAes ? "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,"
                "aes128-ctr"
              : nullptr;
}

// Whether fd is open and names the file that id was read from.
bool IsSameSocket(int fd, const struct stat& id) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == id.st_dev && now.st_ino == id.st_ino;
}

bool HasControlCharacter(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

namespace sftp_detail {

void InitLibrary() {
  static std::once_flag s_once;
  std::call_once(s_once, [] { ssh_init(); });
}

std::string Seconds(uint32_t dwMs) {
  char szText[32];
  std::snprintf(szText, sizeof szText, "%g", dwMs / 1000.0);
  return std::string(szText) + (dwMs == 1000 ? " second" : " seconds");
}

CSysResult<> CLibraryFdCopy::Make(int fd) {
  CloseIfStillOpen();
  CUniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.IsValid() || ::fstat(copy.Get(), &m_id) != 0) return CSysError::FromErrno();
  m_fd = std::move(copy);
  return {};
}

void CLibraryFdCopy::CloseIfStillOpen() {
  if (m_fd.IsValid() && IsSameSocket(m_fd.Get(), m_id)) {
    m_fd.Close();
  } else {
    m_fd.Release();  // libssh has closed it, and the number may name another file by now
  }
}

}  // namespace sftp_detail

// --- the session's life -----------------------------------------------------------------------------

CSftpSession::CImpl::CImpl(CSftpSession& owner, CSftpNotify* pNotify)
    : m_owner(owner), m_pNotify(pNotify), m_watchdog([this] { OnExpiry(); }, [this] { return Traffic(); }) {}

void CSftpSession::CImpl::Enter(EState eTo) {
  const EState eFrom = m_eState;
  const bool bStep = (eFrom == EState::New && eTo == EState::Connecting) ||
                     (eFrom == EState::Connecting && (eTo == EState::Connected || eTo == EState::Broken)) ||
                     (eFrom == EState::Connected && eTo == EState::Broken) ||
                     (eFrom != EState::New && eFrom != EState::Closed && eTo == EState::Closed);
  if (bStep) m_eState = eTo;
}

void CSftpSession::CImpl::Abort() {
  m_bAbort.store(true);
  m_waker.Signal();
  m_agentSocket.Shutdown();
  // While a temporary file is on the server, the request in progress may still finish, so that
  // the file can be removed on the same connection; the watchdog ends it after the grace.
  if (m_bHoldsTemporary.load()) {
    m_watchdog.Abort(kAbortGraceMs);
  } else {
    m_socket.Shutdown();
  }
}

void CSftpSession::CImpl::OnExpiry() {
  m_bAgentBlamed.store(m_bInAgentStep.load());
  m_agentSocket.Shutdown();
  m_socket.Shutdown();
}

// --- results ------------------------------------------------------------------------------------

CSftpResult CSftpSession::CImpl::Fail(ESftpError eError, const std::string& sMessage, const std::string& sServerText,
                                      uint32_t nStatus, int nOsError) const {
  CSftpResult result = CSftpResult::Failure(eError, sMessage);
  result.sServerText = sServerText;
  result.nStatus = nStatus;
  result.nOsError = nOsError;
  return result;
}

std::string CSftpSession::CImpl::Outside(std::string_view sText) const {
  // A server may echo what it was sent: the password never reaches a message.
  return inet::MaskSecret(PrintableServerText(sText), m_server.sPassword);
}

CSftpResult CSftpSession::CImpl::Cancelled() const {
  return Fail(ESftpError::Cancelled, "The SFTP session was cancelled.");
}

std::optional<CSftpResult> CSftpSession::CImpl::TimeoutOrAbort(const std::string& sWhile) {
  if (IsAborting()) {
    MarkBroken();
    return Cancelled();
  }
  const CSftpWatchdog::EExpiry eExpiry = m_watchdog.Expiry();
  if (eExpiry == CSftpWatchdog::EExpiry::None) return std::nullopt;
  MarkBroken();
  const bool bAgent = m_bAgentBlamed.load();
  const std::string sDoing = bAgent ? "waiting for the ssh-agent at " + m_sAgentSocket : sWhile;
  switch (eExpiry) {
    case CSftpWatchdog::EExpiry::Silence:
      if (bAgent) {
        return Fail(ESftpError::TimedOut, AgentName() + " did not answer for " + Seconds(m_owner.m_dwSilenceTimeout) +
                                              " while logging in to " + ServerName() + ".");
      }
      return Fail(ESftpError::TimedOut, "The server " + ServerName() + " sent nothing for " +
                                            Seconds(m_owner.m_dwSilenceTimeout) + " while " + sWhile + ".");
    case CSftpWatchdog::EExpiry::LowSpeed:
      return Fail(ESftpError::TimedOut, "The data to " + ServerName() + " moved at less than " +
                                            std::to_string(m_owner.m_nLowSpeedLimit) + " bytes a second for " +
                                            Seconds(m_owner.m_dwLowSpeedTime) + " while " + sWhile + ".");
    case CSftpWatchdog::EExpiry::Deadline:
      return Fail(ESftpError::TimedOut, "The SFTP session with " + ServerName() + " did not finish within the " +
                                            Seconds(m_owner.m_dwDeadline) + " allowed (it was " + sDoing + ").");
    case CSftpWatchdog::EExpiry::Abort:  // IsAborting holds already
    case CSftpWatchdog::EExpiry::None:
      break;
  }
  return Cancelled();
}

// A failure of the SSH connection itself: it cannot be used any more.
CSftpResult CSftpSession::CImpl::SessionFailure(const std::string& sWhile) {
  if (auto result = TimeoutOrAbort(sWhile)) return *result;
  MarkBroken();
  ssh_session pSsh = m_pSsh.get();
  const std::string sError = pSsh ? Outside(ssh_get_error(pSsh)) : std::string();
  const char* pszDisconnect = pSsh ? ssh_get_disconnect_message(pSsh) : nullptr;
  const std::string sServerText = pszDisconnect ? Outside(pszDisconnect) : std::string();
  const bool bClosed = pSsh && (ssh_get_status(pSsh) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  std::string sMessage = (bClosed ? "The connection to " + ServerName() + " was lost while "
                                  : "The SSH exchange with " + ServerName() + " failed while ") +
                         sWhile + (sError.empty() ? "." : ": " + sError + ".");
  if (!sServerText.empty()) sMessage += " The server said: " + sServerText;
  return Fail(bClosed ? ESftpError::ConnectionLost : ESftpError::Protocol, sMessage, sServerText);
}

// A failed SFTP request: the server's refusal with its status and text, or a failed connection.
CSftpResult CSftpSession::CImpl::RequestFailure(const std::string& sVerb, const std::string& sDoing,
                                                const std::string& sPath) {
  const std::string sWhile = sDoing + " " + sPath;
  if (auto result = TimeoutOrAbort(sWhile)) return *result;
  if (m_pSsh && m_pSftp && ssh_get_error_code(m_pSsh.get()) == SSH_REQUEST_DENIED) {
    const int nStatus = sftp_get_error(m_pSftp.get());
    std::string_view sRaw = ssh_get_error(m_pSsh.get());
    constexpr std::string_view kLibraryPrefix = "SFTP server: ";
    if (sRaw.starts_with(kLibraryPrefix)) sRaw.remove_prefix(kLibraryPrefix.size());
    const std::string sText = Outside(sRaw);
    return Fail(ESftpError::ServerRefused,
                "The server refused to " + sVerb + " " + sPath + ": " + sText + " (SFTP status " +
                    std::to_string(nStatus) + ").",
                sText, nStatus > 0 ? static_cast<uint32_t>(nStatus) : 0);
  }
  return SessionFailure(sWhile);
}

// --- connecting -------------------------------------------------------------------------------------

CSftpResult CSftpSession::CImpl::Connect(const CSftpServer& server) {
  if (m_eState != EState::New) return Fail(ESftpError::InvalidArgument, "The SFTP session has been connected before.");
  Enter(EState::Connecting);
  CSftpResult result = ConnectSteps(server);
  Enter(result.IsOk() ? EState::Connected : EState::Broken);
  return result;
}

CSftpResult CSftpSession::CImpl::ConnectSteps(const CSftpServer& server) {
  m_server = server;
  m_server.sHost = inet::WithoutBrackets(m_server.sHost);
  if (IsAborting()) return Cancelled();
  m_watchdog.Start(
      {m_owner.m_dwSilenceTimeout, m_owner.m_dwDeadline, m_owner.m_nLowSpeedLimit, m_owner.m_dwLowSpeedTime});
  if (auto result = CheckServer(); !result.IsOk()) return result;
  if (auto result = CheckCredentials(); !result.IsOk()) return result;
  if (auto result = CheckHostKeySettings(); !result.IsOk()) return result;
  if (auto result = ReadKnownHosts(); !result.IsOk()) return result;
  if (auto result = LoadIdentity(); !result.IsOk()) return result;
  if (auto result = Resolve(); !result.IsOk()) return result;
  if (auto result = OpenVerifiedTransport(); !result.IsOk()) return result;
  if (auto result = Authenticate(); !result.IsOk()) return result;
  return OpenSftp();
}

CSftpResult CSftpSession::CImpl::CheckServer() {
  // libssh would read "user@host" as a user name, and a control character has no place in either.
  if (m_server.sHost.empty() || m_server.sHost.find_first_of("@ \t") != std::string::npos ||
      HasControlCharacter(m_server.sHost)) {
    return Fail(ESftpError::InvalidArgument,
                "The server name \"" + PrintableServerText(m_server.sHost) + "\" cannot be used for SFTP.");
  }
  if (m_server.sUser.empty() || HasControlCharacter(m_server.sUser)) {
    return Fail(ESftpError::InvalidArgument, "SFTP needs a user name without control characters.");
  }
  if (m_server.nPort == 0) return Fail(ESftpError::InvalidArgument, "The SFTP port 0 cannot be used.");
  return CSftpResult::Ok();
}

CSftpResult CSftpSession::CImpl::Resolve() {
  Notify(ESftpPhase::Resolving, m_server.sHost);
  const inet::CCancel cancel = AbortCancel();
  const uint32_t nError =
      inet::ErrorCode(inet::ResolveHost(m_server.sHost, m_server.nPort, m_addresses, cancel, m_watchdog.StepTimeout()));
  if (nError == inet::ERROR_SUCCESS) return CSftpResult::Ok();
  if (nError == inet::ERROR_INTERNET_OPERATION_CANCELLED) return Cancelled();
  if (nError == inet::ERROR_INTERNET_TIMEOUT) {
    return Fail(ESftpError::TimedOut, "The name " + m_server.sHost + " was not resolved in time.");
  }
  return Fail(ESftpError::NameNotResolved, "The server name " + m_server.sHost + " could not be resolved.", {}, 0,
              static_cast<int>(nError));
}

CSftpResult CSftpSession::CImpl::OpenTransport(const std::string& sHostKeyAlgorithms) {
  CloseTransport();
  Notify(ESftpPhase::Connecting, ServerName());
  const inet::CCancel cancel = AbortCancel();
  uint32_t nError = inet::ERROR_INTERNET_CANNOT_CONNECT;
  for (const inet::CAddress& address : m_addresses) {
    nError = inet::ErrorCode(inet::ConnectTcp(m_socket, address, cancel, m_watchdog.StepTimeout()));
    if (nError == inet::ERROR_SUCCESS || nError == inet::ERROR_INTERNET_OPERATION_CANCELLED) break;
    m_socket.Close();
  }
  if (IsAborting() || nError == inet::ERROR_INTERNET_OPERATION_CANCELLED) return Cancelled();
  if (nError == inet::ERROR_INTERNET_TIMEOUT) {
    return Fail(ESftpError::TimedOut, "The connection to " + ServerName() + " was not made in time.");
  }
  if (nError != inet::ERROR_SUCCESS) {
    return Fail(ESftpError::CannotConnect, "Cannot connect to " + ServerName() + ": " + inet::GetInetErrorText(nError),
                {}, 0, static_cast<int>(nError));
  }
  // Each SFTP write waits for its answer: small packets must not wait for the peer's delayed ACK.
  const int nOne = 1;
  ::setsockopt(m_socket.Fd(), IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
  {
    CMutexLocker lock(m_csQueryFd);
    m_nQueryFd = m_socket.Fd();
  }
  if (auto result = ConfigureSsh(sHostKeyAlgorithms); !result.IsOk()) return result;
  ssh_set_blocking(m_pSsh.get(), 0);
  const int rc = DriveNonBlocking([&] { return ssh_connect(m_pSsh.get()); }, SSH_AGAIN);
  if (rc != SSH_OK) return SessionFailure("making the SSH handshake");
  return CSftpResult::Ok();
}

CSftpResult CSftpSession::CImpl::ConfigureSsh(const std::string& sHostKeyAlgorithms) {
  InitLibrary();
  m_pSsh.reset(ssh_new());
  ssh_session pSsh = m_pSsh.get();
  if (!pSsh) return Fail(ESftpError::Protocol, "The SSH library could not make a session.");
  // libssh closes the descriptor it was given when the connection fails, but not otherwise: it gets
  // a copy of its own, so that ours (which Abort and the watchdog shut down) stays ours to close.
  if (auto made = m_libraryFd.Make(m_socket.Fd()); made.IsError()) {
    const int nErrno = made.Error().nErrno;
    return Fail(ESftpError::CannotConnect, "Cannot connect to " + ServerName() + ": " + std::strerror(nErrno), {}, 0,
                nErrno);
  }
  int nLibraryFd = m_libraryFd.Fd();
  if (ssh_options_set(pSsh, SSH_OPTIONS_FD, &nLibraryFd) != SSH_OK) {
    m_libraryFd.CloseIfStillOpen();
    return Fail(ESftpError::InvalidArgument, "The SSH library did not take the connection to " + ServerName() + ".");
  }
  const unsigned int nPort = m_server.nPort;
  const bool bNo = false;
  const int nLogLevel = SSH_LOG_NOLOG;
  // libssh gives up on its own after 10 s without a packet by default; the watchdog's limits decide
  // instead (a long write on a slow line brings no packet for a while, yet moves), so libssh's own
  // comes only after the deadline, or not at all.
  const uint32_t dwDeadline = m_owner.m_dwDeadline;
  const long nLibraryTimeout =
      dwDeadline == 0 ? kNoLimitSeconds : static_cast<long>(dwDeadline / 1000) + kLibraryTimeoutMargin;
  // Only what is set here counts: no ~/.ssh/config, no keys found on the side, and no known-hosts
  // file opened by libssh (they are read and checked here).
  bool bOk = ssh_options_set(pSsh, SSH_OPTIONS_LOG_VERBOSITY, &nLogLevel) == SSH_OK &&
             ssh_options_set(pSsh, SSH_OPTIONS_PROCESS_CONFIG, &bNo) == SSH_OK &&
             ssh_options_set(pSsh, SSH_OPTIONS_HOST, m_server.sHost.c_str()) == SSH_OK &&
             ssh_options_set(pSsh, SSH_OPTIONS_PORT, &nPort) == SSH_OK &&
             ssh_options_set(pSsh, SSH_OPTIONS_USER, m_server.sUser.c_str()) == SSH_OK &&
             ssh_options_set(pSsh, SSH_OPTIONS_KNOWNHOSTS, kNoKnownHosts) == SSH_OK &&
             ssh_options_set(pSsh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNoKnownHosts) == SSH_OK &&
             ssh_options_set(pSsh, SSH_OPTIONS_TIMEOUT, &nLibraryTimeout) == SSH_OK;
  if (bOk && !sHostKeyAlgorithms.empty()) {
    bOk = ssh_options_set(pSsh, SSH_OPTIONS_HOSTKEYS, sHostKeyAlgorithms.c_str()) == SSH_OK;
  }
  if (const char* pszCiphers = PreferredCiphers(); bOk && pszCiphers) {
    bOk = ssh_options_set(pSsh, SSH_OPTIONS_CIPHERS_C_S, pszCiphers) == SSH_OK &&
          ssh_options_set(pSsh, SSH_OPTIONS_CIPHERS_S_C, pszCiphers) == SSH_OK;
  }
  if (!bOk) {
    return Fail(ESftpError::InvalidArgument,
                "The SSH library refused the settings for " + ServerName() + ": " + Outside(ssh_get_error(pSsh)));
  }
  return CSftpResult::Ok();
}

void CSftpSession::CImpl::CloseTransport() {
  m_pSftp.reset();
  m_pSsh.reset();
  m_libraryFd.CloseIfStillOpen();
  m_libraryAgentFd.CloseIfStillOpen();
  {
    CMutexLocker lock(m_csQueryFd);
    m_nQueryFd = -1;
  }
  m_socket.Close();
  m_agentSocket.Close();
}

std::optional<CTcpTraffic> CSftpSession::CImpl::Traffic() {
  CMutexLocker lock(m_csQueryFd);
  return ReadTcpTraffic(m_nQueryFd);
}

// The handshake and the login run in libssh's nonblocking mode, driven from here: each step is called
// again while it asks for it, and in between the wait is for the socket or for Abort. (libssh's own
// waits in blocking mode can go on after it has closed a connection that Abort shut down.) Only its
// talk with an ssh-agent blocks inside a step (bAgentStep): the watchdog and Abort end that by
// shutting the agent's socket down.
int CSftpSession::CImpl::DriveNonBlocking(const std::function<int()>& fnStep, int nAgain, bool bAgentStep) {
  CSftpWaitScope wait(m_watchdog);
  for (;;) {
    m_bInAgentStep.store(bAgentStep);
    const int rc = fnStep();
    m_bInAgentStep.store(false);
    if (rc != nAgain) return rc;
    // The watchdog shuts the socket down on a time-out, which wakes the poll below.
    if (IsAborting() || m_watchdog.Expiry() != CSftpWatchdog::EExpiry::None) return SSH_ERROR;
    const bool bWrite = (ssh_get_poll_flags(m_pSsh.get()) & SSH_WRITE_PENDING) != 0;
    pollfd fds[2] = {{m_socket.Fd(), static_cast<short>(POLLIN | (bWrite ? POLLOUT : 0)), 0},
                     {m_waker.Fd(), POLLIN, 0}};
    // Bounded, so that a step libssh could go on with from what it has read already is not left waiting.
    ::poll(fds, 2, kNonBlockingPollMs);
  }
}

CSftpResult CSftpSession::CImpl::OpenSftp() {
  if (IsAborting()) return Cancelled();
  // libssh's SFTP calls wait for their replies themselves.
  ssh_set_blocking(m_pSsh.get(), 1);
  {
    CSftpWaitScope wait(m_watchdog);
    m_pSftp.reset(sftp_new(m_pSsh.get()));
  }
  if (!m_pSftp) return SessionFailure("opening the SFTP channel");
  int rc = SSH_ERROR;
  {
    CSftpWaitScope wait(m_watchdog);
    rc = sftp_init(m_pSftp.get());
  }
  if (rc != SSH_OK) return SessionFailure("starting SFTP");
  m_bPosixRename = sftp_extension_supported(m_pSftp.get(), kPosixRename, "1") != 0;
  ReadServerLimits();
  return CSftpResult::Ok();
}

void CSftpSession::CImpl::ReadServerLimits() {
  uint64_t nLargest = kDefaultChunk;
  if (sftp_extension_supported(m_pSftp.get(), kLimits, "1") != 0) {
    const uint32_t nId = m_nNextOwnId++;
    std::string sReply;
    CSftpLimits limits;
    if (ExchangeOwnPacket(EncodeExtendedRequest(nId, kLimits, {}), sReply, "asking for the server's limits").IsOk() &&
        ParseLimitsReply(sReply, nId, limits) && limits.nMaxWrite != 0) {
      nLargest = std::min<uint64_t>(limits.nMaxWrite, kLargestChunk);
    }
  }
  const uint64_t nWanted = m_owner.m_nChunkSize != 0 ? m_owner.m_nChunkSize : nLargest;
  m_nChunk = static_cast<uint32_t>(std::max<uint64_t>(1, std::min(nWanted, nLargest)));
}

void CSftpSession::CImpl::Disconnect() {
  if (m_eState == EState::Connected && !IsAborting()) {
    CSftpWaitScope wait(m_watchdog);
    m_pSftp.reset();
    ssh_disconnect(m_pSsh.get());
  }
  CloseTransport();
  Enter(EState::Closed);
}

// ---------------------------------------------------------------------------------------------------

CSftpSession::CSftpSession(CSftpNotify* pNotify) : m_pImpl(std::make_unique<CImpl>(*this, pNotify)) {}
CSftpSession::~CSftpSession() = default;

CSftpResult CSftpSession::Connect(const CSftpServer& server) { return m_pImpl->Connect(server); }
CSftpResult CSftpSession::Put(const std::string& sLocalFile, const std::string& sRemoteFile) {
  return m_pImpl->Put(sLocalFile, sRemoteFile);
}
CSftpResult CSftpSession::Rename(const std::string& sFrom, const std::string& sTo) {
  return m_pImpl->Rename(sFrom, sTo);
}
CSftpResult CSftpSession::Remove(const std::string& sRemoteFile) { return m_pImpl->Remove(sRemoteFile); }
CSftpResult CSftpSession::Upload(const std::string& sLocalFile, const std::string& sRemoteFile, bool bAtomic) {
  return m_pImpl->Upload(sLocalFile, sRemoteFile, bAtomic);
}
void CSftpSession::Disconnect() { m_pImpl->Disconnect(); }
void CSftpSession::Abort() { m_pImpl->Abort(); }
bool CSftpSession::IsAborting() const { return m_pImpl->IsAborting(); }
bool CSftpSession::HasPosixRename() const { return m_pImpl->m_bPosixRename; }
uint32_t CSftpSession::ChunkSize() const { return m_pImpl->m_nChunk; }
const CShownHostKey& CSftpSession::ServerHostKey() const { return m_pImpl->m_hostKey; }

const char* SftpErrorName(ESftpError eError) {
  switch (eError) {
    case ESftpError::None:
      return "none";
    case ESftpError::Cancelled:
      return "cancelled";
    case ESftpError::TimedOut:
      return "timed out";
    case ESftpError::InvalidArgument:
      return "invalid argument";
    case ESftpError::NotConnected:
      return "not connected";
    case ESftpError::NameNotResolved:
      return "name not resolved";
    case ESftpError::CannotConnect:
      return "cannot connect";
    case ESftpError::ConnectionLost:
      return "connection lost";
    case ESftpError::Protocol:
      return "protocol error";
    case ESftpError::HostKeyUnknown:
      return "host key unknown";
    case ESftpError::HostKeyChanged:
      return "host key changed";
    case ESftpError::HostKeyRevoked:
      return "host key revoked";
    case ESftpError::HostKeyNotPinned:
      return "host key not the pinned one";
    case ESftpError::BadHostKeyPin:
      return "bad host key pin";
    case ESftpError::KnownHostsUnreadable:
      return "known-hosts file unreadable";
    case ESftpError::IdentityFileUnusable:
      return "identity file unusable";
    case ESftpError::NoCredentials:
      return "no credentials";
    case ESftpError::AuthenticationFailed:
      return "authentication failed";
    case ESftpError::LocalFile:
      return "local file";
    case ESftpError::ServerRefused:
      return "server refused";
    case ESftpError::SizeMismatch:
      return "size mismatch";
  }
  return "unknown";
}

}  // namespace corvisk

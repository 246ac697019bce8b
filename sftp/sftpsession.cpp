#include "sftp/sftpsession.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/inet/ftptext.h"
#include "platform/inet/inet.h"
#include "platform/inet/socket.h"
#include "sftp/knownhosts.h"
#include "sftp/settingfile.h"
#include "sftp/sftppacket.h"
#include "sftp/watchdog.h"
#include "transfer/transfer.h"

namespace corvisk {
namespace {

constexpr uint32_t kDefaultChunk = 32 * 1024;  // the write every SFTP server takes
constexpr uint32_t kLargestChunk = 256 * 1024;
constexpr const char* kSystemKnownHosts = "/etc/ssh/ssh_known_hosts";
constexpr const char* kNoKnownHosts = "/dev/null";  // for libssh's known-hosts files, which it never reads
constexpr const char* kPosixRename = "posix-rename@openssh.com";
constexpr const char* kLimits = "limits@openssh.com";
constexpr int kMaxKeyboardInteractiveRounds = 4;
constexpr long kLibraryTimeoutMargin = 5;  // s that libssh's own time-out comes after the deadline
constexpr long kNoLimitSeconds = 86400;    // libssh's time-out when the session has no deadline
constexpr int kNonBlockingPollMs = 100;
constexpr int kAgentRetryMs = 50;           // between connects to an agent whose queue is full
constexpr size_t kMaxIdentityBytes = 1024 * 1024;

struct CSshFree {
  void operator()(ssh_session p) const { ssh_free(p); }
};
struct CSftpFree {
  void operator()(sftp_session p) const { sftp_free(p); }
};
struct CKeyFree {
  void operator()(ssh_key p) const { ssh_key_free(p); }
};
struct CLibCharFree {
  void operator()(char* p) const { ssh_string_free_char(p); }
};
using CSshPtr = std::unique_ptr<ssh_session_struct, CSshFree>;
using CSftpPtr = std::unique_ptr<sftp_session_struct, CSftpFree>;
using CKeyPtr = std::unique_ptr<ssh_key_struct, CKeyFree>;
using CLibCharPtr = std::unique_ptr<char, CLibCharFree>;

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

void InitLibrary() {
  static std::once_flag s_once;
  std::call_once(s_once, [] { ssh_init(); });
}

std::string Seconds(uint32_t dwMs) {
  char szText[32];
  std::snprintf(szText, sizeof szText, "%g", dwMs / 1000.0);
  return std::string(szText) + (dwMs == 1000 ? " second" : " seconds");
}

std::string HomeFolder() {
  if (const char* pszHome = std::getenv("HOME"); pszHome && *pszHome) return pszHome;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* pFound = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &pFound) == 0 && pFound && pFound->pw_dir) {
    return pFound->pw_dir;
  }
  return {};
}

// Whether fd is open and names the file that id was read from.
bool IsSameSocket(int fd, const struct stat& id) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == id.st_dev && now.st_ino == id.st_ino;
}

// A copy of one of our sockets for libssh, which closes a descriptor it was given on some paths and
// not on others: ours stays ours (Abort and the watchdog shut it down), and the copy is closed here
// only while its number still names that socket.
class CLibraryFdCopy {
 public:
  CLibraryFdCopy() = default;
  ~CLibraryFdCopy() { CloseIfStillOpen(); }
  CLibraryFdCopy(const CLibraryFdCopy&) = delete;
  CLibraryFdCopy& operator=(const CLibraryFdCopy&) = delete;

  // false with errno set.
  bool Make(int fd) {
    CloseIfStillOpen();
    m_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (m_fd >= 0 && ::fstat(m_fd, &m_id) != 0) {
      const int nErrno = errno;
      ::close(m_fd);
      m_fd = -1;
      errno = nErrno;
    }
    return m_fd >= 0;
  }
  int Fd() const { return m_fd; }
  // Once libssh is done with it.
  void CloseIfStillOpen() {
    if (m_fd >= 0 && IsSameSocket(m_fd, m_id)) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
  struct stat m_id {};  // the socket it named when it was made
};

// The folder part of a remote path, with its slash ("/up/" of "/up/cam.jpg"); empty for a bare name.
std::string FolderPrefix(const std::string& sRemoteFile) {
  const size_t nSlash = sRemoteFile.rfind('/');
  return nSlash == std::string::npos ? std::string() : sRemoteFile.substr(0, nSlash + 1);
}

// The folder to list for that prefix.
std::string FolderToList(const std::string& sPrefix) {
  if (sPrefix.empty()) return ".";
  return sPrefix.size() == 1 ? sPrefix : sPrefix.substr(0, sPrefix.size() - 1);
}

struct CAttributesFree {
  void operator()(sftp_attributes p) const { sftp_attributes_free(p); }
};
using CAttributesPtr = std::unique_ptr<sftp_attributes_struct, CAttributesFree>;

// The modification time the server gave (s since 1970), when it gave one.
std::optional<int64_t> ModifiedTime(const sftp_attributes_struct& attributes) {
  if ((attributes.flags & SSH_FILEXFER_ATTR_MODIFYTIME) != 0) return static_cast<int64_t>(attributes.mtime64);
  if ((attributes.flags & SSH_FILEXFER_ATTR_ACMODTIME) != 0) return static_cast<int64_t>(attributes.mtime);
  return std::nullopt;
}

bool IsRegularFile(const sftp_attributes_struct& attributes) {
  if ((attributes.flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0) return (attributes.permissions & S_IFMT) == S_IFREG;
  return attributes.type == SSH_FILEXFER_TYPE_REGULAR;
}

bool HasControlCharacter(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string JoinList(const std::vector<std::string>& vsItems) {
  std::string sList;
  for (size_t i = 0; i < vsItems.size(); ++i) {
    if (i > 0) sList += i + 1 == vsItems.size() ? ", then " : ", ";
    sList += vsItems[i];
  }
  return sList;
}

// libssh asks this when a key file is protected by a passphrase: there is no one to ask, so the key
// is not used, and the session says why.
int RefusePassphrase(const char* /*pszPrompt*/, char* /*pszBuffer*/, size_t /*nLength*/, int /*nEcho*/, int /*nVerify*/,
                     void* pUserData) {
  *static_cast<bool*>(pUserData) = true;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

class CSftpSession::CImpl {
 public:
  CImpl(CSftpSession& owner, CSftpNotify* pNotify)
      : m_owner(owner),
        m_pNotify(pNotify),
        m_watchdog([this] { OnExpiry(); }, [this] { return Traffic(); }) {}
  ~CImpl() { Disconnect(); }

  CSftpResult Connect(const CSftpServer& server);
  CSftpResult Put(const std::string& sLocalFile, const std::string& sRemoteFile);
  CSftpResult Rename(const std::string& sFrom, const std::string& sTo);
  CSftpResult Remove(const std::string& sRemoteFile);
  CSftpResult Upload(const std::string& sLocalFile, const std::string& sRemoteFile, bool bAtomic);
  void Disconnect();

  void Abort() {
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
  bool IsAborting() const { return m_bAbort.load(); }

  bool m_bPosixRename = false;
  uint32_t m_nChunk = kDefaultChunk;
  CShownHostKey m_hostKey;

 private:
  enum class EState { New, Connected, Broken, Closed };
  // What Put does between opening the remote file and sending the data.
  using FAfterOpen = std::function<CSftpResult(sftp_file)>;

  // Settings and preparation.
  CSftpResult CheckSettings();
  CSftpResult ReadKnownHosts();
  CSftpResult LoadIdentity();
  // The connection.
  CSftpResult Resolve();
  CSftpResult OpenVerifiedTransport();
  CSftpResult OpenTransport(const std::string& sHostKeyAlgorithms);
  CSftpResult ConfigureSsh(const std::string& sHostKeyAlgorithms);
  CShownHostKey ReadServerKey();
  CSftpResult CheckKnownHost();
  CSftpResult CheckNotRevoked(ssh_key pServerKey);
  void CloseTransport();
  CSftpResult Authenticate();
  // Connects to the ssh-agent of SSH_AUTH_SOCK and hands libssh the connection; a failure is a
  // note for the login's message, or the end of the session (a time-out, Abort).
  CSftpResult ConnectAgent(std::string& sNote);
  int AuthenticateByKeyboard();
  int DriveNonBlocking(const std::function<int()>& fnStep, int nAgain, bool bAgentStep = false);
  CSftpResult OpenSftp();
  void ReadServerLimits();
  // Operations.
  CSftpResult CheckUsable(const std::vector<std::string>& vsPaths) const;
  CSftpResult PutFile(const std::string& sLocalFile, const std::string& sRemoteFile, const FAfterOpen& fnAfterOpen);
  // nDone: the bytes the server confirmed.
  CSftpResult SendContents(CFile& local, sftp_file pFile, uint64_t nTotal, uint64_t& nDone,
                           const std::string& sLocalFile, const std::string& sRemoteFile);
  CSftpResult WriteAll(sftp_file file, const char* pData, size_t nCount, const std::string& sRemoteFile);
  CSftpResult CloseRemoteFile(sftp_file file, const std::string& sRemoteFile);
  CSftpResult CheckStoredSize(const std::string& sRemoteFile, uint64_t nWritten);
  CSftpResult PosixRename(const std::string& sFrom, const std::string& sTo);
  CSftpResult PlainRename(const std::string& sFrom, const std::string& sTo);
  CSftpResult ExchangeOwnPacket(const std::string& sPacket, std::string& sReply, const std::string& sWhile);
  bool ReadChannel(void* pBuffer, uint32_t nCount);
  std::optional<int64_t> ServerNow(sftp_file pOpen, const std::string& sRemoteFile);
  CSftpResult RemoveLeftovers(const std::string& sRemoteFile, const std::string& sTemporary, int64_t nServerNow);
  bool IsStillUsable() const;
  void DiscardTemporary(const std::string& sTemporary);
  // Results.
  CSftpResult Fail(ESftpError eError, const std::string& sMessage, const std::string& sServerText = {},
                   uint32_t nStatus = 0, int nOsError = 0) const;
  // Text from outside (the server's words, the library's) as a message may show it: printable, and
  // the password masked. The session's own words are never masked.
  std::string Outside(std::string_view sText) const;
  CSftpResult Cancelled() const;
  std::optional<CSftpResult> TimeoutOrAbort(const std::string& sWhile);
  CSftpResult SessionFailure(const std::string& sWhile);
  // sVerb is the request as "open" or "rename /a to", sDoing the same as "opening".
  CSftpResult RequestFailure(const std::string& sVerb, const std::string& sDoing, const std::string& sPath);
  void Notify(ESftpPhase ePhase, const std::string& sDetail) {
    if (m_pNotify) m_pNotify->OnPhase(ePhase, sDetail);
  }
  // The watchdog's: a limit has run out.
  void OnExpiry() {
    m_bAgentBlamed.store(m_bInAgentStep.load());
    m_agentSocket.Shutdown();
    m_socket.Shutdown();
  }
  std::optional<CTcpTraffic> Traffic();
  // What makes a wait of the socket layer give up: Abort (its time comes from the watchdog's limits).
  inet::CCancel AbortCancel() const { return inet::CCancel(m_waker.Fd(), &m_bAbort); }
  std::string PassphraseNote() const {
    return "The identity file " + m_server.sIdentityFile +
           " is protected by a passphrase, which cannot be asked for: add the key to an ssh-agent instead.";
  }
  std::string ServerName() const { return m_server.sHost + " port " + std::to_string(m_server.nPort); }
  std::string AgentName() const { return "The ssh-agent at " + m_sAgentSocket; }

  CSftpSession& m_owner;
  CSftpNotify* m_pNotify;
  std::atomic<bool> m_bAbort{false};
  std::atomic<bool> m_bHoldsTemporary{false};  // an atomic upload's temporary file may be on the server
  std::atomic<bool> m_bInAgentStep{false};     // libssh may be waiting for the agent's answer
  std::atomic<bool> m_bAgentBlamed{false};     // a limit ran out while it was
  inet::CWaker m_waker;
  inet::CSocket m_socket;       // shut down by Abort and the watchdog from their threads
  inet::CSocket m_agentSocket;  // likewise
  CMutex m_csQueryFd;
  int m_nQueryFd GUARDED_BY(m_csQueryFd) = -1;  // m_socket's descriptor while the watchdog may ask it for its traffic
  CSftpWatchdog m_watchdog;  // after the sockets: it is stopped before they go
  EState m_eState = EState::New;
  CSftpServer m_server;
  CHostKeyPin m_pin;
  std::vector<std::string> m_vsKnownHosts;      // the files looked in: the user's, then the system's
  std::vector<CKnownHostsFile> m_knownHostsFiles;  // what they hold
  bool m_bUseAgent = false;
  std::string m_sAgentSocket;
  CKeyPtr m_pIdentity;
  bool m_bIdentityNeedsPassphrase = false;
  std::vector<inet::CAddress> m_addresses;
  CLibraryFdCopy m_libraryFd;       // libssh's copy of m_socket
  CLibraryFdCopy m_libraryAgentFd;  // and of m_agentSocket
  CSshPtr m_pSsh;                   // after the copies: freed before them
  CSftpPtr m_pSftp;
  uint32_t m_nNextOwnId = 0xC0000000u;  // ids of our own requests, far from libssh's
};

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
    m_eState = EState::Broken;
    return Cancelled();
  }
  const CSftpWatchdog::EExpiry eExpiry = m_watchdog.Expiry();
  if (eExpiry == CSftpWatchdog::EExpiry::None) return std::nullopt;
  m_eState = EState::Broken;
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
  m_eState = EState::Broken;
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
  m_eState = EState::Broken;  // until everything below has worked
  m_server = server;
  m_server.sHost = inet::WithoutBrackets(m_server.sHost);
  if (IsAborting()) return Cancelled();
  m_watchdog.Start({m_owner.m_dwSilenceTimeout, m_owner.m_dwDeadline, m_owner.m_nLowSpeedLimit,
                    m_owner.m_dwLowSpeedTime});
  if (auto result = CheckSettings(); !result.IsOk()) return result;
  if (auto result = ReadKnownHosts(); !result.IsOk()) return result;
  if (auto result = LoadIdentity(); !result.IsOk()) return result;
  if (auto result = Resolve(); !result.IsOk()) return result;
  if (auto result = OpenVerifiedTransport(); !result.IsOk()) return result;
  if (auto result = Authenticate(); !result.IsOk()) return result;
  if (auto result = OpenSftp(); !result.IsOk()) return result;
  m_eState = EState::Connected;
  return CSftpResult::Ok();
}

CSftpResult CSftpSession::CImpl::CheckSettings() {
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

  const char* pszAgent = std::getenv("SSH_AUTH_SOCK");
  m_bUseAgent = m_server.bUseAgent && pszAgent && *pszAgent;
  if (m_bUseAgent) m_sAgentSocket = pszAgent;
  if (!m_bUseAgent && m_server.sIdentityFile.empty() && m_server.sPassword.empty()) {
    return Fail(ESftpError::NoCredentials,
                "There is nothing to log in to " + ServerName() +
                    " with: no ssh-agent (SSH_AUTH_SOCK is not set), no identity file and no password.");
  }

  if (!m_server.sHostKey.empty()) {
    if (!ParseHostKeyPin(m_server.sHostKey, m_pin)) {
      return Fail(ESftpError::BadHostKeyPin,
                  "The pinned host key \"" + PrintableServerText(m_server.sHostKey) +
                      "\" is not a SHA256 fingerprint as ssh-keygen -l prints it (SHA256:<43 characters>).");
    }
    return CSftpResult::Ok();
  }
  if (m_server.vsKnownHostsFiles.size() > 2) {
    return Fail(ESftpError::InvalidArgument, "At most two known-hosts files can be used.");
  }
  return CSftpResult::Ok();
}

// With a pin no file is read. Files named on purpose must be there: a typo must not look like an
// unknown host.
CSftpResult CSftpSession::CImpl::ReadKnownHosts() {
  if (!m_pin.sFingerprint.empty()) return CSftpResult::Ok();
  const bool bNamed = !m_server.vsKnownHostsFiles.empty();
  m_vsKnownHosts = m_server.vsKnownHostsFiles;
  if (!bNamed) {
    const std::string sHome = HomeFolder();
    if (!sHome.empty()) m_vsKnownHosts.push_back(sHome + "/.ssh/known_hosts");
    m_vsKnownHosts.push_back(kSystemKnownHosts);
  }
  for (const std::string& sFile : m_vsKnownHosts) {
    auto file = ReadKnownHostsFile(sFile, bNamed);
    if (file.IsError()) {
      return Fail(ESftpError::KnownHostsUnreadable, "The known-hosts file " + sFile + " cannot be read: " +
                                                        file.Error() + ".");
    }
    m_knownHostsFiles.push_back(file.ReleaseValue());
  }
  return CSftpResult::Ok();
}

// The key is read here once and handed to libssh as text, so that libssh never opens the file.
CSftpResult CSftpSession::CImpl::LoadIdentity() {
  if (m_server.sIdentityFile.empty()) return CSftpResult::Ok();
  auto text = ReadSettingFile(m_server.sIdentityFile, kMaxIdentityBytes);
  if (text.IsError()) {
    const CSettingFileError& error = text.Error();
    return Fail(ESftpError::IdentityFileUnusable,
                "The identity file " + m_server.sIdentityFile + " cannot be read: " + error.Text() + ".", {}, 0,
                error.nErrno);
  }
  std::string sKey = text.ReleaseValue();
  InitLibrary();
  ssh_key pKey = nullptr;
  const int rc =
      ssh_pki_import_privkey_base64(sKey.c_str(), nullptr, &RefusePassphrase, &m_bIdentityNeedsPassphrase, &pKey);
  WipeSecret(sKey);
  m_pIdentity.reset(pKey);
  if (rc == SSH_OK) return CSftpResult::Ok();
  m_pIdentity.reset();
  // A key under a passphrase may still be offered by the agent, which is asked first.
  if (m_bIdentityNeedsPassphrase && (m_bUseAgent || !m_server.sPassword.empty())) return CSftpResult::Ok();
  if (m_bIdentityNeedsPassphrase) return Fail(ESftpError::IdentityFileUnusable, PassphraseNote());
  return Fail(ESftpError::IdentityFileUnusable,
              "The identity file " + m_server.sIdentityFile + " does not hold a private key that can be used.");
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

CSftpResult CSftpSession::CImpl::OpenVerifiedTransport() {
  if (m_pin.sFingerprint.empty()) {
    const std::string sAlgorithms =
        KnownHostKeyAlgorithms(m_knownHostsFiles, KnownHostsName(m_server.sHost, m_server.nPort));
    if (auto result = OpenTransport(sAlgorithms); !result.IsOk()) return result;
    return CheckKnownHost();
  }
  // A server has keys of several types and shows one of them; the pin may be of another. Without
  // the type named in the pin, each type the server may have is asked for in turn.
  std::vector<std::string> vsTypes;
  if (m_pin.sKeyType.empty()) vsTypes.emplace_back();
  for (const std::string& sType : PinnableKeyTypes()) {
    if (m_pin.sKeyType.empty() || m_pin.sKeyType == sType) vsTypes.push_back(sType);
  }
  std::vector<CShownHostKey> vShown;
  for (size_t i = 0; i < vsTypes.size(); ++i) {
    const std::string& sType = vsTypes[i];
    const bool bSeen =
        std::any_of(vShown.begin(), vShown.end(), [&](const CShownHostKey& key) { return key.sKeyType == sType; });
    if (bSeen) continue;
    CSftpResult result = OpenTransport(HostKeyAlgorithmsFor(sType));
    if (!result.IsOk()) {
      // A later probe fails when the server has no key of that type; anything else ends the search.
      const bool bProbeRefused =
          i > 0 && (result.eError == ESftpError::Protocol || result.eError == ESftpError::ConnectionLost);
      if (!bProbeRefused) return result;
      continue;
    }
    Notify(ESftpPhase::CheckingHostKey, m_server.sHost);
    m_hostKey = ReadServerKey();
    if (m_hostKey.sFingerprint == m_pin.sFingerprint) return CSftpResult::Ok();
    if (!m_hostKey.sFingerprint.empty()) vShown.push_back(m_hostKey);
  }
  CloseTransport();
  m_eState = EState::Broken;
  return Fail(ESftpError::HostKeyNotPinned, PinMismatchMessage(m_server.sHost, m_server.nPort, m_pin, vShown));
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
  if (!m_libraryFd.Make(m_socket.Fd())) {
    const int nErrno = errno;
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

CShownHostKey CSftpSession::CImpl::ReadServerKey() {
  ssh_key pRaw = nullptr;
  if (ssh_get_server_publickey(m_pSsh.get(), &pRaw) != SSH_OK) return {};
  CKeyPtr pKey(pRaw);
  unsigned char* pHash = nullptr;
  size_t nHash = 0;
  if (ssh_get_publickey_hash(pKey.get(), SSH_PUBLICKEY_HASH_SHA256, &pHash, &nHash) != SSH_OK) return {};
  CLibCharPtr pText(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, pHash, nHash));
  ssh_clean_pubkey_hash(&pHash);
  if (!pText) return {};
  const char* pszType = ssh_key_type_to_char(ssh_key_type(pKey.get()));
  return CShownHostKey{KeygenTypeName(pszType ? pszType : "unknown"), pText.get()};
}

CSftpResult CSftpSession::CImpl::CheckKnownHost() {
  Notify(ESftpPhase::CheckingHostKey, m_server.sHost);
  m_hostKey = ReadServerKey();
  ssh_key pRaw = nullptr;
  if (m_hostKey.sFingerprint.empty() || ssh_get_server_publickey(m_pSsh.get(), &pRaw) != SSH_OK) {
    CloseTransport();
    return Fail(ESftpError::Protocol, "The host key of " + ServerName() + " could not be read.");
  }
  const CKeyPtr pServerKey(pRaw);
  if (auto result = CheckNotRevoked(pServerKey.get()); !result.IsOk()) {
    CloseTransport();
    return result;
  }
  const EKnownHost eKnown =
      ::corvisk::CheckKnownHost(m_knownHostsFiles, KnownHostsName(m_server.sHost, m_server.nPort), pServerKey.get());
  if (eKnown == EKnownHost::Known) return CSftpResult::Ok();
  CloseTransport();
  m_eState = EState::Broken;
  if (eKnown == EKnownHost::Unknown) {
    return Fail(ESftpError::HostKeyUnknown,
                UnknownHostMessage(m_server.sHost, m_server.nPort, m_hostKey, m_vsKnownHosts));
  }
  // A key of another type only is known: the old key is gone as well.
  return Fail(ESftpError::HostKeyChanged,
              ChangedHostKeyMessage(m_server.sHost, m_server.nPort, m_hostKey, m_vsKnownHosts));
}

CSftpResult CSftpSession::CImpl::CheckNotRevoked(ssh_key pServerKey) {
  char* pszBase64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pServerKey, &pszBase64) != SSH_OK || !pszBase64) {
    return Fail(ESftpError::Protocol, "The host key of " + ServerName() + " could not be read.");
  }
  const CLibCharPtr pBase64(pszBase64);
  for (const CKnownHostsFile& file : m_knownHostsFiles) {
    if (IsRevokedInKnownHosts(file.sText, pBase64.get())) {
      m_eState = EState::Broken;
      return Fail(ESftpError::HostKeyRevoked,
                  RevokedHostKeyMessage(m_server.sHost, m_server.nPort, m_hostKey, file.sPath));
    }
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

CSftpResult CSftpSession::CImpl::Authenticate() {
  Notify(ESftpPhase::Authenticating, m_server.sUser);
  ssh_session pSsh = m_pSsh.get();
  std::vector<std::string> vsTried;
  std::string sNotes;
  int rc = SSH_AUTH_DENIED;
  // One way of logging in; false when the session failed and the login cannot go on.
  const auto Attempt = [&](const std::string& sWay, const auto& fnCall, bool bDrive = true, bool bAgent = false) {
    if (IsAborting()) return false;
    rc = bDrive ? DriveNonBlocking(fnCall, SSH_AUTH_AGAIN, bAgent) : fnCall();
    vsTried.push_back(sWay);
    // A limit that ran out, or Abort, shut the agent's socket down, which libssh takes for an agent
    // without keys.
    if (IsAborting() || m_watchdog.Expiry() != CSftpWatchdog::EExpiry::None) return false;
    if (rc != SSH_AUTH_ERROR) return true;
    if ((ssh_get_status(pSsh) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) return false;
    // The session is still there: this way did not work out.
    sNotes += " (" + sWay + ": " + Outside(ssh_get_error(pSsh)) + ")";
    rc = SSH_AUTH_DENIED;
    return true;
  };
  if (m_bUseAgent) {
    const std::string sWay = "the keys of the ssh-agent";
    std::string sNote;
    if (auto result = ConnectAgent(sNote); !result.IsOk()) return result;
    if (!sNote.empty()) {
      vsTried.push_back(sWay);
      sNotes += " (" + sWay + ": " + sNote + ")";
    } else if (!Attempt(
                   sWay, [&] { return ssh_userauth_agent(pSsh, nullptr); }, true, true)) {
      return SessionFailure("logging in");
    }
  }
  if (rc != SSH_AUTH_SUCCESS && m_pIdentity && !Attempt("the key in " + m_server.sIdentityFile, [&] {
        return ssh_userauth_publickey(pSsh, nullptr, m_pIdentity.get());
      })) {
    return SessionFailure("logging in");
  }
  if (rc != SSH_AUTH_SUCCESS && !m_server.sPassword.empty()) {
    if (!Attempt("the password", [&] { return ssh_userauth_password(pSsh, nullptr, m_server.sPassword.c_str()); })) {
      return SessionFailure("logging in");
    }
    // Servers that check passwords through PAM often ask for them only by keyboard-interactive.
    if (rc == SSH_AUTH_DENIED && (ssh_userauth_list(pSsh, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) != 0 &&
        !Attempt(
            "the password by keyboard-interactive", [&] { return AuthenticateByKeyboard(); }, false)) {
      return SessionFailure("logging in");
    }
  }
  if (rc == SSH_AUTH_SUCCESS) return CSftpResult::Ok();
  if (IsAborting()) return Cancelled();
  if (m_bIdentityNeedsPassphrase) sNotes += " " + PassphraseNote();
  m_eState = EState::Broken;
  const std::string sTried = vsTried.empty() ? "nothing could be tried" : "tried " + JoinList(vsTried);
  return Fail(ESftpError::AuthenticationFailed,
              "The server " + ServerName() + " refused the login of user " + m_server.sUser + " (" + sTried + ")." +
                  (rc == SSH_AUTH_PARTIAL ? " It asks for more than one way of logging in." : "") + sNotes);
}

CSftpResult CSftpSession::CImpl::ConnectAgent(std::string& sNote) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (m_sAgentSocket.size() >= sizeof address.sun_path) {
    sNote = AgentName() + " cannot be reached: " + std::strerror(ENAMETOOLONG);
    return CSftpResult::Ok();
  }
  std::memcpy(address.sun_path, m_sAgentSocket.data(), m_sAgentSocket.size());
  m_agentSocket.Attach(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const inet::CDeadline deadline = inet::CDeadline::After(m_watchdog.StepTimeout());
  for (;;) {
    if (m_agentSocket.Fd() >= 0 &&
        ::connect(m_agentSocket.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      break;
    }
    const int nErrno = m_agentSocket.Fd() >= 0 ? errno : EBADF;
    if (nErrno == EINTR) continue;
    if (IsAborting()) return Cancelled();
    // A unix socket whose listener has a full queue refuses for now, instead of waiting.
    if (nErrno != EAGAIN) {
      sNote = AgentName() + " cannot be reached: " + std::strerror(nErrno);
      m_agentSocket.Close();
      return CSftpResult::Ok();
    }
    if (deadline.HasPassed()) {
      m_eState = EState::Broken;
      return Fail(ESftpError::TimedOut, AgentName() + " did not take a connection within " +
                                            Seconds(m_watchdog.StepTimeout()) + ".");
    }
    pollfd wake = {m_waker.Fd(), POLLIN, 0};
    const int nPoll = deadline.PollTimeout();
    ::poll(&wake, 1, nPoll < 0 ? kAgentRetryMs : std::min(nPoll, kAgentRetryMs));
    if (IsAborting()) return Cancelled();
  }
  // libssh closes the agent's descriptor with the session: it gets a copy, as of the server's.
  if (!m_libraryAgentFd.Make(m_agentSocket.Fd()) ||
      ssh_set_agent_socket(m_pSsh.get(), m_libraryAgentFd.Fd()) != SSH_OK) {
    sNote = AgentName() + " cannot be used: " + Outside(ssh_get_error(m_pSsh.get()));
    m_libraryAgentFd.CloseIfStillOpen();
    m_agentSocket.Close();
  }
  return CSftpResult::Ok();
}

// Answers the server's prompts with the password, as long as each round asks exactly one hidden
// question (a password prompt); anything else is refused rather than guessed at.
int CSftpSession::CImpl::AuthenticateByKeyboard() {
  ssh_session pSsh = m_pSsh.get();
  const auto Ask = [&] {
    return DriveNonBlocking([&] { return ssh_userauth_kbdint(pSsh, nullptr, nullptr); }, SSH_AUTH_AGAIN);
  };
  int rc = Ask();
  for (int nRound = 0; rc == SSH_AUTH_INFO && nRound < kMaxKeyboardInteractiveRounds; ++nRound) {
    const int nPrompts = ssh_userauth_kbdint_getnprompts(pSsh);
    if (nPrompts > 1) return SSH_AUTH_DENIED;
    if (nPrompts == 1) {
      char cEcho = 0;
      ssh_userauth_kbdint_getprompt(pSsh, 0, &cEcho);
      if (cEcho != 0) return SSH_AUTH_DENIED;
      if (ssh_userauth_kbdint_setanswer(pSsh, 0, m_server.sPassword.c_str()) < 0) return SSH_AUTH_ERROR;
    }
    rc = Ask();
  }
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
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

// --- our own requests -------------------------------------------------------------------------------

bool CSftpSession::CImpl::ReadChannel(void* pBuffer, uint32_t nCount) {
  auto* pBytes = static_cast<char*>(pBuffer);
  for (uint32_t nDone = 0; nDone < nCount;) {
    const int n = ssh_channel_read(m_pSftp->channel, pBytes + nDone, nCount - nDone, 0);
    if (n <= 0) return false;
    nDone += static_cast<uint32_t>(n);
  }
  return true;
}

// Sends a whole packet on the SFTP channel and reads one reply. libssh's SFTP calls wait for their own
// replies, so between them the channel carries nothing else and the reply is ours.
CSftpResult CSftpSession::CImpl::ExchangeOwnPacket(const std::string& sPacket, std::string& sReply,
                                                   const std::string& sWhile) {
  CSftpWaitScope wait(m_watchdog);
  for (size_t nSent = 0; nSent < sPacket.size();) {
    const int n =
        ssh_channel_write(m_pSftp->channel, sPacket.data() + nSent, static_cast<uint32_t>(sPacket.size() - nSent));
    if (n <= 0) return SessionFailure(sWhile);
    nSent += static_cast<size_t>(n);
  }
  unsigned char aHeader[4];
  if (!ReadChannel(aHeader, sizeof aHeader)) return SessionFailure(sWhile);
  const uint32_t nLength = DecodePacketLength(aHeader);
  if (nLength == 0 || nLength > kMaxOwnReplyLength) {
    m_eState = EState::Broken;
    return Fail(ESftpError::Protocol, "The server " + ServerName() + " sent a reply of " + std::to_string(nLength) +
                                          " bytes while " + sWhile + ".");
  }
  sReply.resize(nLength);
  if (!ReadChannel(sReply.data(), nLength)) return SessionFailure(sWhile);
  return CSftpResult::Ok();
}

// --- operations -------------------------------------------------------------------------------------

CSftpResult CSftpSession::CImpl::CheckUsable(const std::vector<std::string>& vsPaths) const {
  if (IsAborting()) return Cancelled();
  if (m_eState != EState::Connected) {
    return Fail(ESftpError::NotConnected, "The SFTP session is not connected.");
  }
  for (const std::string& sPath : vsPaths) {
    // The SFTP calls take C strings: a NUL would cut the path short.
    if (sPath.empty() || sPath.find('\0') != std::string::npos) {
      return Fail(ESftpError::InvalidArgument,
                  "The remote path \"" + PrintableServerText(sPath) + "\" cannot be used.");
    }
  }
  return CSftpResult::Ok();
}

CSftpResult CSftpSession::CImpl::Put(const std::string& sLocalFile, const std::string& sRemoteFile) {
  return PutFile(sLocalFile, sRemoteFile, {});
}

CSftpResult CSftpSession::CImpl::PutFile(const std::string& sLocalFile, const std::string& sRemoteFile,
                                         const FAfterOpen& fnAfterOpen) {
  if (auto result = CheckUsable({sRemoteFile}); !result.IsOk()) return result;
  CFile local;
  CFileException error;
  uint64_t nTotal = 0;
  if (!local.Open(sLocalFile, CFile::modeRead, &error) || !local.GetLength(nTotal, error)) {
    return Fail(ESftpError::LocalFile,
                "The local file " + sLocalFile + " cannot be read: " + std::strerror(error.m_lOsError) + ".", {}, 0,
                error.m_lOsError);
  }

  Notify(ESftpPhase::Opening, sRemoteFile);
  sftp_file pFile = nullptr;
  {
    CSftpWaitScope wait(m_watchdog);
    pFile = sftp_open(m_pSftp.get(), sRemoteFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                      static_cast<mode_t>(m_owner.m_nFileMode));
  }
  if (!pFile) return RequestFailure("open", "opening", sRemoteFile);

  uint64_t nWritten = 0;
  CSftpResult result = fnAfterOpen ? fnAfterOpen(pFile) : CSftpResult::Ok();
  if (result.IsOk()) {
    Notify(ESftpPhase::Sending, sRemoteFile);
    result = SendContents(local, pFile, nTotal, nWritten, sLocalFile, sRemoteFile);
  }
  if (!result.IsOk()) {
    static_cast<void>(CloseRemoteFile(pFile, sRemoteFile));  // the first failure is the one to report
    return result;
  }
  Notify(ESftpPhase::Closing, sRemoteFile);
  if (auto closed = CloseRemoteFile(pFile, sRemoteFile); !closed.IsOk()) return closed;
  return CheckStoredSize(sRemoteFile, nWritten);
}

CSftpResult CSftpSession::CImpl::SendContents(CFile& local, sftp_file pFile, uint64_t nTotal, uint64_t& nDone,
                                              const std::string& sLocalFile, const std::string& sRemoteFile) {
  const CSftpDataScope data(m_watchdog);
  std::vector<char> buffer(m_nChunk);
  nDone = 0;
  CFileException error;
  for (;;) {
    if (IsAborting()) return Cancelled();
    size_t nFilled = 0;
    while (nFilled < buffer.size()) {
      size_t nRead = 0;
      if (!local.Read(buffer.data() + nFilled, buffer.size() - nFilled, nRead, error)) {
        return Fail(ESftpError::LocalFile,
                    "The local file " + sLocalFile + " cannot be read: " + std::strerror(error.m_lOsError) + ".", {}, 0,
                    error.m_lOsError);
      }
      if (nRead == 0) break;
      nFilled += nRead;
    }
    if (nFilled == 0) return CSftpResult::Ok();
    if (auto result = WriteAll(pFile, buffer.data(), nFilled, sRemoteFile); !result.IsOk()) return result;
    nDone += nFilled;
    if (m_pNotify) m_pNotify->OnProgress(nDone, nTotal);
  }
}

CSftpResult CSftpSession::CImpl::WriteAll(sftp_file file, const char* pData, size_t nCount,
                                          const std::string& sRemoteFile) {
  for (size_t nDone = 0; nDone < nCount;) {
    ssize_t n = -1;
    {
      CSftpWaitScope wait(m_watchdog);
      n = sftp_write(file, pData + nDone, nCount - nDone);
    }
    if (n <= 0) return RequestFailure("write", "writing", sRemoteFile);
    nDone += static_cast<size_t>(n);
  }
  return CSftpResult::Ok();
}

// The server confirms at the close that it has everything (a full disk may show only here).
CSftpResult CSftpSession::CImpl::CloseRemoteFile(sftp_file file, const std::string& sRemoteFile) {
  int rc = SSH_ERROR;
  {
    CSftpWaitScope wait(m_watchdog);
    rc = sftp_close(file);
  }
  return rc == SSH_OK ? CSftpResult::Ok() : RequestFailure("close", "closing", sRemoteFile);
}

// A server that confirms writes it did not make would have the upload reported as done: the size it
// holds after the close must be the size written. A server that will not tell the size cannot be
// checked; one whose connection fails meanwhile fails the upload.
CSftpResult CSftpSession::CImpl::CheckStoredSize(const std::string& sRemoteFile, uint64_t nWritten) {
  CAttributesPtr pAttributes;
  {
    CSftpWaitScope wait(m_watchdog);
    pAttributes.reset(sftp_stat(m_pSftp.get(), sRemoteFile.c_str()));
  }
  if (!pAttributes) {
    CSftpResult result = RequestFailure("tell the size of", "checking the size of", sRemoteFile);
    return result.eError == ESftpError::ServerRefused ? CSftpResult::Ok() : result;
  }
  if ((pAttributes->flags & SSH_FILEXFER_ATTR_SIZE) == 0 || pAttributes->size == nWritten) return CSftpResult::Ok();
  return Fail(ESftpError::SizeMismatch, "The server " + ServerName() + " holds " + std::to_string(pAttributes->size) +
                                            " bytes in " + sRemoteFile + " after it confirmed the writing of " +
                                            std::to_string(nWritten) + ".");
}

CSftpResult CSftpSession::CImpl::Rename(const std::string& sFrom, const std::string& sTo) {
  if (auto result = CheckUsable({sFrom, sTo}); !result.IsOk()) return result;
  Notify(ESftpPhase::Renaming, sTo);
  return m_bPosixRename ? PosixRename(sFrom, sTo) : PlainRename(sFrom, sTo);
}

CSftpResult CSftpSession::CImpl::PosixRename(const std::string& sFrom, const std::string& sTo) {
  const std::string sWhile = "renaming " + sFrom + " to " + sTo;
  const uint32_t nId = m_nNextOwnId++;
  std::string sReply;
  if (auto result = ExchangeOwnPacket(EncodeExtendedRequest(nId, kPosixRename, {sFrom, sTo}), sReply, sWhile);
      !result.IsOk()) {
    return result;
  }
  CSftpStatus status;
  if (!ParseStatusReply(sReply, nId, status)) {
    m_eState = EState::Broken;
    return Fail(ESftpError::Protocol, "The server " + ServerName() + " gave no status while " + sWhile + ".");
  }
  if (status.nCode == kSftpStatusOk) return CSftpResult::Ok();
  const std::string sText = PrintableServerText(status.sMessage);
  return Fail(ESftpError::ServerRefused,
              "The server refused to rename " + sFrom + " to " + sTo + ": " + sText + " (SFTP status " +
                  std::to_string(status.nCode) + ").",
              sText, status.nCode);
}

// Without posix-rename a rename refuses to replace the target (SFTP version 3 says it must), with the
// general failure status; then the target goes first, as with FTP. Not atomic: a reader may find no
// file for a moment. A refusal for another reason (permission, a missing folder) leaves the target.
CSftpResult CSftpSession::CImpl::PlainRename(const std::string& sFrom, const std::string& sTo) {
  const auto RenameOnce = [&] {
    CSftpWaitScope wait(m_watchdog);
    return sftp_rename(m_pSftp.get(), sFrom.c_str(), sTo.c_str());
  };
  if (RenameOnce() == SSH_OK) return CSftpResult::Ok();
  CSftpResult first = RequestFailure("rename " + sFrom + " to", "renaming " + sFrom + " to", sTo);
  const bool bTargetInTheWay = first.nStatus == kSftpStatusFailure || first.nStatus == kSftpStatusFileExists;
  if (first.eError != ESftpError::ServerRefused || !bTargetInTheWay) return first;
  {
    CSftpWaitScope wait(m_watchdog);
    sftp_unlink(m_pSftp.get(), sTo.c_str());
  }
  if (RenameOnce() == SSH_OK) return CSftpResult::Ok();
  return RequestFailure("rename " + sFrom + " to", "renaming " + sFrom + " to", sTo);
}

CSftpResult CSftpSession::CImpl::Remove(const std::string& sRemoteFile) {
  if (auto result = CheckUsable({sRemoteFile}); !result.IsOk()) return result;
  Notify(ESftpPhase::Removing, sRemoteFile);
  int rc = SSH_ERROR;
  {
    CSftpWaitScope wait(m_watchdog);
    rc = sftp_unlink(m_pSftp.get(), sRemoteFile.c_str());
  }
  return rc == SSH_OK ? CSftpResult::Ok() : RequestFailure("remove", "removing", sRemoteFile);
}

CSftpResult CSftpSession::CImpl::Upload(const std::string& sLocalFile, const std::string& sRemoteFile, bool bAtomic) {
  if (!bAtomic) return Put(sLocalFile, sRemoteFile);
  if (auto result = CheckUsable({sRemoteFile}); !result.IsOk()) return result;
  const std::string sTemporary = TemporaryRemoteName(sRemoteFile);
  // From the open on, an abort leaves the session the time to remove the file again.
  m_bHoldsTemporary.store(true);
  if (IsAborting()) {
    m_bHoldsTemporary.store(false);
    return Cancelled();
  }
  // The new file's time is the server's clock: what the age of an earlier run's leftovers is told by.
  const auto RemoveLeftoversByServerClock = [&](sftp_file pOpen) {
    const std::optional<int64_t> nServerNow = ServerNow(pOpen, sTemporary);
    return nServerNow ? RemoveLeftovers(sRemoteFile, sTemporary, *nServerNow) : CSftpResult::Ok();
  };
  CSftpResult result = PutFile(sLocalFile, sTemporary, RemoveLeftoversByServerClock);
  if (!result.IsOk()) {
    DiscardTemporary(sTemporary);
    if (result.eError == ESftpError::ServerRefused || result.eError == ESftpError::SizeMismatch) {
      result.sMessage += " (" + sTemporary + " is the temporary name of the upload to " + sRemoteFile + ".)";
    }
  } else if (result = Rename(sTemporary, sRemoteFile); !result.IsOk()) {
    DiscardTemporary(sTemporary);
  }
  m_bHoldsTemporary.store(false);
  return result;
}

std::optional<int64_t> CSftpSession::CImpl::ServerNow(sftp_file pOpen, const std::string& sRemoteFile) {
  CAttributesPtr pAttributes;
  {
    CSftpWaitScope wait(m_watchdog);
    pAttributes.reset(sftp_fstat(pOpen));
  }
  // Not every server answers for an open handle.
  if (!pAttributes && m_eState == EState::Connected && !IsAborting() &&
      m_watchdog.Expiry() == CSftpWatchdog::EExpiry::None) {
    CSftpWaitScope wait(m_watchdog);
    pAttributes.reset(sftp_stat(m_pSftp.get(), sRemoteFile.c_str()));
  }
  return pAttributes ? ModifiedTime(*pAttributes) : std::nullopt;
}

// An earlier run that was killed, or lost its connection, could not remove its temporary file. Only
// files whose names TemporaryRemoteName gives for this remote file, regular files and older than
// any upload can still be writing, are removed; a refusal to list or to remove is no failure of the
// upload, a broken connection is.
CSftpResult CSftpSession::CImpl::RemoveLeftovers(const std::string& sRemoteFile, const std::string& sTemporary,
                                                  int64_t nServerNow) {
  const std::string sPrefix = FolderPrefix(sRemoteFile);
  const std::string sFolder = FolderToList(sPrefix);
  const std::string sOwnName = sTemporary.substr(sPrefix.size());
  // A refusal leaves the session as it was; anything else ends the upload.
  const auto Refused = [](const CSftpResult& result) { return result.eError == ESftpError::ServerRefused; };
  sftp_dir pDir = nullptr;
  {
    CSftpWaitScope wait(m_watchdog);
    pDir = sftp_opendir(m_pSftp.get(), sFolder.c_str());
  }
  if (!pDir) {
    CSftpResult result = RequestFailure("list", "listing", sFolder);
    return Refused(result) ? CSftpResult::Ok() : result;
  }
  std::vector<std::string> vsLeftovers;
  for (;;) {
    CAttributesPtr pEntry;
    {
      CSftpWaitScope wait(m_watchdog);
      pEntry.reset(sftp_readdir(m_pSftp.get(), pDir));
    }
    if (!pEntry) break;
    const std::string sName = pEntry->name ? pEntry->name : "";
    if (sName == sOwnName || !IsTemporaryNameOf(sName, sRemoteFile) || !IsRegularFile(*pEntry)) continue;
    const std::optional<int64_t> nModified = ModifiedTime(*pEntry);
    if (nModified && nServerNow - *nModified > m_owner.m_nLeftoverAgeSeconds) vsLeftovers.push_back(sPrefix + sName);
  }
  const bool bListed = sftp_dir_eof(pDir) != 0;
  {
    CSftpWaitScope wait(m_watchdog);
    sftp_closedir(pDir);
  }
  if (!bListed) {
    CSftpResult result = RequestFailure("list", "listing", sFolder);
    if (!Refused(result)) return result;
  }
  for (const std::string& sLeftover : vsLeftovers) {
    if (IsAborting()) return Cancelled();
    Notify(ESftpPhase::Removing, sLeftover);
    int rc = SSH_ERROR;
    {
      CSftpWaitScope wait(m_watchdog);
      rc = sftp_unlink(m_pSftp.get(), sLeftover.c_str());
    }
    if (rc == SSH_OK) continue;
    CSftpResult result = RequestFailure("remove", "removing", sLeftover);
    if (!Refused(result)) return result;
  }
  return CSftpResult::Ok();
}

bool CSftpSession::CImpl::IsStillUsable() const {
  return m_eState == EState::Connected && m_watchdog.Expiry() == CSftpWatchdog::EExpiry::None;
}

// Best effort, also after an abort as long as the connection still works (the watchdog bounds the
// wait); after a lost connection or a time-out the file stays, for a later run to remove.
void CSftpSession::CImpl::DiscardTemporary(const std::string& sTemporary) {
  if (!IsStillUsable()) return;
  Notify(ESftpPhase::Removing, sTemporary);
  CSftpWaitScope wait(m_watchdog);
  sftp_unlink(m_pSftp.get(), sTemporary.c_str());
}

void CSftpSession::CImpl::Disconnect() {
  if (m_eState == EState::Connected && !IsAborting()) {
    CSftpWaitScope wait(m_watchdog);
    m_pSftp.reset();
    ssh_disconnect(m_pSsh.get());
  }
  CloseTransport();
  if (m_eState != EState::New) m_eState = EState::Closed;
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

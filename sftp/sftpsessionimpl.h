#pragma once
// The inside of CSftpSession, for its own files only: the session's state and connection
// (sftpsession.cpp), the server's host key (sftphostkeys.cpp), the login (sftpauth.cpp) and the
// file operations (sftpfiles.cpp).

#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/erroror.h"
#include "platform/file.h"
#include "platform/inet/socket.h"
#include "platform/mutex.h"
#include "platform/uniquefd.h"
#include "sftp/hostkey.h"
#include "sftp/knownhosts.h"
#include "sftp/sftpsession.h"
#include "sftp/watchdog.h"

namespace corvisk {

namespace sftp_detail {

inline constexpr uint32_t kDefaultChunk = 32 * 1024;  // the write every SFTP server takes
inline constexpr const char* kPosixRename = "posix-rename@openssh.com";
inline constexpr const char* kLimits = "limits@openssh.com";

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

// Calls ssh_init once for the process.
void InitLibrary();
// "2 seconds", "0.5 seconds", "1 second".
std::string Seconds(uint32_t dwMs);

// A copy of one of our sockets for libssh, which closes a descriptor it was given on some paths and
// not on others: ours stays ours (Abort and the watchdog shut it down), and the copy is closed here
// only while its number still names that socket.
class CLibraryFdCopy {
 public:
  CLibraryFdCopy() = default;
  ~CLibraryFdCopy() { CloseIfStillOpen(); }
  CLibraryFdCopy(const CLibraryFdCopy&) = delete;
  CLibraryFdCopy& operator=(const CLibraryFdCopy&) = delete;

  CSysResult<> Make(int fd);
  int Fd() const { return m_fd.Get(); }
  // Once libssh is done with it.
  void CloseIfStillOpen();

 private:
  CUniqueFd m_fd;
  struct stat m_id {};  // the socket it named when it was made
};

}  // namespace sftp_detail

class CSftpSession::CImpl {
 public:
  CImpl(CSftpSession& owner, CSftpNotify* pNotify);
  ~CImpl() { Disconnect(); }

  CSftpResult Connect(const CSftpServer& server);
  CSftpResult Put(const std::string& sLocalFile, const std::string& sRemoteFile);
  CSftpResult Rename(const std::string& sFrom, const std::string& sTo);
  CSftpResult Remove(const std::string& sRemoteFile);
  CSftpResult Upload(const std::string& sLocalFile, const std::string& sRemoteFile, bool bAtomic);
  void Disconnect();

  void Abort();
  bool IsAborting() const { return m_bAbort.load(); }

  bool m_bPosixRename = false;
  uint32_t m_nChunk = sftp_detail::kDefaultChunk;
  CShownHostKey m_hostKey;

 private:
  // The life of a session. Every change goes through Enter, which makes only these steps:
  //   New        -> Connecting          Connect begins
  //   Connecting -> Connected | Broken  Connect ends: every step of it worked, or one failed
  //   Connected  -> Broken              the connection failed: lost, timed out, cut by Abort, or out
  //                                     of step with the server
  //   Connecting, Connected, Broken -> Closed   Disconnect
  // Closed is final, and Broken leads only to Closed; any other change leaves the state as it is
  // (a session that was never connected stays New when it is disconnected).
  enum class EState { New, Connecting, Connected, Broken, Closed };
  void Enter(EState eTo);
  // A failure that leaves the connection unusable. While Connect runs, its end judges instead: a
  // step of it may fail and the next try succeed (a probe for a pinned key of another type).
  void MarkBroken() {
    if (m_eState == EState::Connected) Enter(EState::Broken);
  }

  // What Put does between opening the remote file and sending the data.
  using FAfterOpen = std::function<CSftpResult(sftp_file)>;

  // --- the connection (sftpsession.cpp)
  CSftpResult ConnectSteps(const CSftpServer& server);
  CSftpResult CheckServer();
  CSftpResult Resolve();
  CSftpResult OpenTransport(const std::string& sHostKeyAlgorithms);
  CSftpResult ConfigureSsh(const std::string& sHostKeyAlgorithms);
  void CloseTransport();
  int DriveNonBlocking(const std::function<int()>& fnStep, int nAgain, bool bAgentStep = false);
  CSftpResult OpenSftp();
  void ReadServerLimits();
  // The watchdog's: a limit has run out.
  void OnExpiry();
  std::optional<CTcpTraffic> Traffic();
  // What makes a wait of the socket layer give up: Abort (its time comes from the watchdog's limits).
  inet::CCancel AbortCancel() const { return inet::CCancel(m_waker.Fd(), &m_bAbort); }
  void Notify(ESftpPhase ePhase, const std::string& sDetail) {
    if (m_pNotify) m_pNotify->OnPhase(ePhase, sDetail);
  }
  std::string ServerName() const { return m_server.sHost + " port " + std::to_string(m_server.nPort); }

  // --- results (sftpsession.cpp)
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

  // --- the server's host key (sftphostkeys.cpp)
  CSftpResult CheckHostKeySettings();
  CSftpResult ReadKnownHosts();
  CSftpResult OpenVerifiedTransport();
  CShownHostKey ReadServerKey();
  CSftpResult CheckKnownHost();
  CSftpResult CheckNotRevoked(ssh_key pServerKey);

  // --- the login (sftpauth.cpp)
  CSftpResult CheckCredentials();
  CSftpResult LoadIdentity();
  CSftpResult Authenticate();
  // Connects to the ssh-agent of SSH_AUTH_SOCK and hands libssh the connection; a failure is a
  // note for the login's message, or the end of the session (a time-out, Abort).
  CSftpResult ConnectAgent(std::string& sNote);
  int AuthenticateByKeyboard();
  std::string PassphraseNote() const;
  std::string AgentName() const { return "The ssh-agent at " + m_sAgentSocket; }

  // --- the file operations (sftpfiles.cpp)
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
  CSftpWatchdog m_watchdog;                     // after the sockets: it is stopped before they go
  EState m_eState = EState::New;                // written by Enter only
  CSftpServer m_server;
  // The host key's: the pin, or the known-hosts files looked in (the user's, then the system's)
  // and what they hold.
  CHostKeyPin m_pin;
  std::vector<std::string> m_vsKnownHosts;
  std::vector<CKnownHostsFile> m_knownHostsFiles;
  // The login's.
  bool m_bUseAgent = false;
  std::string m_sAgentSocket;
  sftp_detail::CKeyPtr m_pIdentity;
  bool m_bIdentityNeedsPassphrase = false;
  // The connection's.
  std::vector<inet::CAddress> m_addresses;
  sftp_detail::CLibraryFdCopy m_libraryFd;       // libssh's copy of m_socket
  sftp_detail::CLibraryFdCopy m_libraryAgentFd;  // and of m_agentSocket
  sftp_detail::CSshPtr m_pSsh;                   // after the copies: freed before them
  sftp_detail::CSftpPtr m_pSftp;
  uint32_t m_nNextOwnId = 0xC0000000u;  // ids of our own requests, far from libssh's
};

}  // namespace corvisk

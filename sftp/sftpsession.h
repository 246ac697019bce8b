#pragma once
// CSftpSession: one SSH connection with an SFTP channel, for putting files on a server. The host key
// is verified before any credential is offered; uploads report their progress per chunk; Abort from
// any thread makes a blocked call return at once.
//
// Use: fill in the settings, Connect, then Put / Upload / Rename / Remove as needed, and let the
// object go (or Disconnect). Every operation runs on the calling thread, and so do the
// notifications; only Abort may be called from another thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sftp/hostkey.h"
#include "sftp/sftperror.h"
#include "transfer/transfer.h"

namespace corvisk {

// Where to connect and how to log in.
struct CSftpServer {
  std::string sHost;  // name or address ("[::1]" allowed)
  uint16_t nPort = 22;
  std::string sUser;
  std::string sPassword;      // empty: no password authentication
  std::string sIdentityFile;  // a private key file (not protected by a passphrase); empty: none
  bool bUseAgent = true;      // the ssh-agent of SSH_AUTH_SOCK, when that is set
  // The host key: pinned by its fingerprint (then no known-hosts file is read), or looked up in up to
  // two known-hosts files, the user's and the system's. An empty list means ~/.ssh/known_hosts and
  // /etc/ssh/ssh_known_hosts; files named here must be readable.
  std::string sHostKey;
  std::vector<std::string> vsKnownHostsFiles;
};

// The steps a session reports as it goes.
enum class ESftpPhase {
  Resolving,
  Connecting,
  CheckingHostKey,
  Authenticating,
  Opening,  // a remote file for writing
  Sending,
  Closing,  // the remote file: the server confirms the data
  Renaming,
  Removing,
};

// Notifications of a session; the base versions do nothing. Called on the thread that called the
// session's operation; they may call Abort.
class CSftpNotify {
 public:
  virtual ~CSftpNotify() = default;
  // sDetail: the server or the remote path the step is about.
  virtual void OnPhase(ESftpPhase /*ePhase*/, const std::string& /*sDetail*/) {}
  // After each chunk the server has confirmed: the bytes of the file done so far and its size.
  virtual void OnProgress(uint64_t /*nBytesDone*/, uint64_t /*nTotal*/) {}
};

class CSftpSession {
 public:
  explicit CSftpSession(CSftpNotify* pNotify = nullptr);
  ~CSftpSession();
  CSftpSession(const CSftpSession&) = delete;
  CSftpSession& operator=(const CSftpSession&) = delete;

  // Settings, read by Connect.
  uint32_t m_dwSilenceTimeout = 60000;  // ms a call may wait with nothing moving on the connection; 0: no limit
  uint32_t m_dwDeadline = 0;            // ms for everything from the start of Connect on; 0: no limit
  // A file's data that moves at fewer than m_nLowSpeedLimit bytes a second, on average over
  // m_dwLowSpeedTime ms, is given up; either 0: no such rule.
  uint32_t m_nLowSpeedLimit = 0;
  uint32_t m_dwLowSpeedTime = 0;
  uint32_t m_nFileMode = 0644;          // permissions of the files Put creates
  uint32_t m_nChunkSize = 0;            // bytes per write; 0: the largest the server takes
  // How old, by the server's clock, an earlier run's temporary file of the same remote file must be
  // before an atomic upload removes it (s).
  int64_t m_nLeftoverAgeSeconds = kLeftoverAgeSeconds;

  // Resolves, connects, verifies the host key, logs in and opens the SFTP channel. A session connects
  // once.
  CSftpResult Connect(const CSftpServer& server);
  // Writes the local file to sRemoteFile (created or truncated), chunk by chunk, and checks that the
  // server then holds as many bytes as were written, where it tells the size.
  CSftpResult Put(const std::string& sLocalFile, const std::string& sRemoteFile);
  // Renames, replacing sTo: atomically with the posix-rename@openssh.com extension when the server
  // has it; otherwise a plain rename, and where that is refused, sTo removed and the rename again.
  CSftpResult Rename(const std::string& sFrom, const std::string& sTo);
  CSftpResult Remove(const std::string& sRemoteFile);
  // Put; with bAtomic, under a temporary name in the same folder (TemporaryRemoteName), then renamed
  // over sRemoteFile, so a reader of sRemoteFile sees the old file or the whole new one. A failed or
  // aborted atomic upload removes its temporary file when the connection still allows it, and every
  // atomic upload removes the temporary files of sRemoteFile that earlier runs left (IsTemporaryNameOf,
  // older than m_nLeftoverAgeSeconds by the server's clock), and no other file.
  // Without bAtomic the file is written in place: an upload that fails or is aborted half-way leaves
  // the part written under sRemoteFile (the old file is gone from the start).
  CSftpResult Upload(const std::string& sLocalFile, const std::string& sRemoteFile, bool bAtomic);
  // Closes the channel and the connection; also done by the destructor.
  void Disconnect();

  // From any thread, any number of times, and never waits: every call blocked in the session returns
  // with ESftpError::Cancelled, and so does every later one. At once, except while an atomic upload
  // holds its temporary file: then the request in progress may finish for a short grace (kAbortGraceMs),
  // and so may the removal of that file, so that the server is not left holding it.
  void Abort();
  static constexpr uint32_t kAbortGraceMs = 2000;
  bool IsAborting() const;

  // What Connect found out.
  bool HasPosixRename() const;
  uint32_t ChunkSize() const;
  const CShownHostKey& ServerHostKey() const;

 private:
  class CImpl;
  std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace corvisk

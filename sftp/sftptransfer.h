#pragma once
// CSftpTransfer: SFTP behind the transfer seam. One CSftpSession connects, verifies the host key,
// logs in, uploads (atomically when asked) and disconnects; its phases become the status lines the
// FTP transfer shows, and its failures the same string-table messages, with the session's own text
// (never the password) as the error.

#include <cstdint>
#include <string>

#include "sftp/sftpsession.h"
#include "transfer/transfer.h"

namespace corvisk {

// What only SFTP has.
struct CSftpOptions {
  std::string sIdentityFile;  // a private key file; empty: none ("~/" is the home folder)
  std::string sKnownHosts;    // a known-hosts file; empty: the user's, then the system's
  std::string sHostKey;       // a pinned fingerprint (SHA256:...); empty: the known-hosts files decide
};

class CSftpTransfer final : public CTransfer, private CSftpNotify {
 public:
  static constexpr uint16_t kDefaultPort = 22;

  // job.nPort 0 is port 22; an empty user name is the user the program runs as, as ssh has it.
  CSftpTransfer(const CTransferJob& job, const CSftpOptions& options);
  ~CSftpTransfer() override;

  const std::string& Server() const override { return m_server.sHost; }
  const std::string& RemoteFile() const override { return m_sRemoteFile; }
  // Once per object: a session connects once.
  bool Run() override;
  void Abort() override { m_session.Abort(); }
  bool IsAborting() const override { return m_session.IsAborting(); }

 private:
  void OnPhase(ESftpPhase ePhase, const std::string& sDetail) override;
  void OnProgress(uint64_t nBytesDone, uint64_t nTotal) override;
  // Tells the failure once (a cancel is no failure to tell) and gives false.
  bool Failed(uint32_t nID, const CSftpResult& result);
  // The message of a failed upload, by the step it failed in, as the FTP transfer words it.
  uint32_t UploadFailureId(const CSftpResult& result) const;

  CSftpServer m_server;
  std::string m_sLocalFile;
  std::string m_sRemoteFile;
  bool m_bAtomic = false;
  bool m_bOpened = false;  // the remote file was opened: a failure since is one of the upload's
  bool m_bSending = false;  // the data went out: a local failure since is one of reading the file
  CSftpSession m_session;  // last: its notifications come here
};

}  // namespace corvisk

#include "sftp/sftptransfer.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/stringtable.h"

namespace corvisk {
namespace {

// The entry of the user the program runs as, or nothing.
std::string UserEntryField(bool bHome) {
  // getpwuid_r puts the entry's strings into this buffer, so the field has to be copied into a
  // std::string before the function returns.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* pFound = nullptr;
  // A result of 0 with pFound null means that the lookup worked but the user has no entry.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &pFound) != 0 || !pFound) return {};
  const char* pszField = bHome ? pFound->pw_dir : pFound->pw_name;
  return pszField ? pszField : "";
}

// "~/..." in the home folder, as ssh reads its own paths; anything else as written.
std::string ExpandHome(const std::string& sPath) {
  // Only a leading "~/" counts: "~" alone and "~user/key" come back unchanged.
  if (sPath.rfind("~/", 0) != 0) return sPath;
  const char* pszHome = std::getenv("HOME");
  const std::string sHome = pszHome && *pszHome ? std::string(pszHome) : UserEntryField(true);
  // substr(1) keeps the slash: with HOME=/home/u, "~/.ssh/key" becomes "/home/u/.ssh/key".
  return sHome.empty() ? sPath : sHome + sPath.substr(1);
}

}  // namespace

CSftpTransfer::CSftpTransfer(const CTransferJob& job, const CSftpOptions& options)
    : m_sLocalFile(job.sLocalFile), m_sRemoteFile(job.sRemoteFile), m_bAtomic(job.bAtomic), m_session(this) {
  m_server.sHost = job.sServer;
  m_server.nPort = job.nPort != 0 ? job.nPort : kDefaultPort;
  m_server.sUser = !job.sUserName.empty() ? job.sUserName : UserEntryField(false);
  m_server.sPassword = job.sPassword;
  m_server.sIdentityFile = ExpandHome(options.sIdentityFile);
  m_server.sHostKey = options.sHostKey;
  if (!options.sKnownHosts.empty()) m_server.vsKnownHostsFiles = {ExpandHome(options.sKnownHosts)};
  m_session.m_dwSilenceTimeout = job.dwTimeout;
  m_session.m_dwDeadline = job.dwTotalTimeout;
  m_session.m_nLowSpeedLimit = job.nLowSpeedLimit;
  m_session.m_dwLowSpeedTime = job.dwLowSpeedTime;
  // Another run's upload may still be writing its temporary file for as long as its limits let it:
  // ours stand in for its.
  m_session.m_nLeftoverAgeSeconds = std::max<int64_t>(
      {kLeftoverAgeSeconds, job.dwTotalTimeout / 1000, job.dwTimeout / 1000, job.dwLowSpeedTime / 1000});
}

CSftpTransfer::~CSftpTransfer() = default;

bool CSftpTransfer::Run() {
  m_bOpened = m_bSending = false;
  if (const CSftpResult result = m_session.Connect(m_server); !result.IsOk()) {
    return Failed(IDS_CONNECT_FAILED, result);
  }
  const CSftpResult result = m_session.Upload(m_sLocalFile, m_sRemoteFile, m_bAtomic);
  // The result is already held by value, so the connection can be closed before a failure is told.
  m_session.Disconnect();
  return result.IsOk() || Failed(UploadFailureId(result), result);
}

// The status lines of the FTP transfer: the name, the connection, the upload.
void CSftpTransfer::OnPhase(ESftpPhase ePhase, const std::string& sDetail) {
  switch (ePhase) {
    case ESftpPhase::Resolving:
      Events().OnTransferStatus(FormatString1(IDS_RESOLVING_NAME, sDetail));
      break;
    case ESftpPhase::Connecting:
      Events().OnTransferStatus(FormatString1(IDS_CONNECTING, sDetail));
      break;
    case ESftpPhase::CheckingHostKey:
      // The key check is the first phase after connecting, so its start shows that the connection
      // stands.
      Events().OnTransferStatus(FormatString1(IDS_CONNECTED, m_server.sHost));
      break;
    case ESftpPhase::Opening:
      // Set when the step begins, so a refused open already counts as a failure to open the remote
      // file.
      m_bOpened = true;
      break;
    case ESftpPhase::Sending:
      m_bSending = true;
      Events().OnTransferStatus(LoadString(IDS_UPLOADING));
      break;
    case ESftpPhase::Authenticating:
    case ESftpPhase::Closing:
    case ESftpPhase::Renaming:
    case ESftpPhase::Removing:
      break;
  }
}

void CSftpTransfer::OnProgress(uint64_t nBytesDone, uint64_t nTotal) {
  Events().OnTransferProgress(nBytesDone, true, nTotal);
}

uint32_t CSftpTransfer::UploadFailureId(const CSftpResult& result) const {
  if (result.eError == ESftpError::LocalFile) return m_bSending ? IDS_READ_FAILED : IDS_OPEN_UPLOAD_FAILED;
  // A failure before Opening is announced is put down to the session. Once Sending has begun
  // m_bSending stays set, so errors in closing or renaming also get the write message.
  if (!m_bSending) return m_bOpened ? IDS_OPEN_REMOTE_FAILED : IDS_SESSION_FAILED;
  return IDS_WRITE_FAILED;
}

bool CSftpTransfer::Failed(uint32_t nID, const CSftpResult& result) {
  if (result.eError == ESftpError::Cancelled) return false;
  CTransferError error;
  error.nID = nID;
  error.dwCode = static_cast<uint32_t>(result.eError);
  // The session masked the password in what came from outside; the rest is our own words, which are
  // never masked (a short password would garble them, and show where it matched).
  error.sServerText = result.sServerText;
  error.sMessage = FormatString1(nID, result.sMessage);
  Events().OnTransferError(error);
  return false;
}

}  // namespace corvisk

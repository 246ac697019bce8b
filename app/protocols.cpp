#include "app/protocols.h"

#include "ftp/ftptransfer.h"
#include "sftp/sftptransfer.h"

namespace corvisk {
namespace {

// What every protocol is given: the server, the login, the files, and the time-outs.
CTransferJob JobOf(const CSettings& settings, const std::string& sLocalFile, const std::string& sRemoteFile) {
  CTransferJob job;
  job.sServer = settings.m_sFTPServer;
  job.nPort = settings.m_nFTPPort;
  job.sUserName = settings.m_sFTPUser;
  job.sPassword = settings.m_sFTPPassword;
  job.sLocalFile = sLocalFile;
  job.sRemoteFile = sRemoteFile;
  job.bAtomic = settings.m_bAtomicUpload;
  // No upload holds the schedule up for longer than this, however the server paces it: the same
  // time bounds each step, each reply, the login and the upload as a whole.
  job.dwTimeout = static_cast<uint32_t>(settings.m_nUploadTimeout) * 1000;
  job.dwTotalTimeout = job.dwTimeout;
  return job;
}

}  // namespace

std::unique_ptr<CTransfer> MakeTransfer(const CSettings& settings, const std::string& sLocalFile,
                                        const std::string& sRemoteFile) {
  const CTransferJob job = JobOf(settings, sLocalFile, sRemoteFile);
  if (settings.m_nProtocol == kProtocolSftp) {
    return std::make_unique<CSftpTransfer>(
        job, CSftpOptions{settings.m_sIdentityFile, settings.m_sKnownHosts, settings.m_sHostKey});
  }
  return std::make_unique<CFtpTransfer>(
      job, CFtpOptions{settings.m_bPassive, settings.m_nFTPS, settings.m_bFTPSInsecure});
}

}  // namespace corvisk

#include "app/protocols.h"

#include "ftp/ftptransfer.h"
#include "sftp/sftpmodule.h"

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
  // A stalled upload is given up, a slow one that keeps moving never is: a server silent for the
  // low-speed time fails the step it holds up, data slower than the limit for that long fails the
  // upload. UploadTimeout, when set, bounds the whole upload on top of that.
  job.dwTimeout = static_cast<uint32_t>(settings.m_nUploadLowSpeedTime) * 1000;
  job.nLowSpeedLimit = static_cast<uint32_t>(settings.m_nUploadLowSpeedLimit);
  job.dwLowSpeedTime = job.dwTimeout;
  job.dwTotalTimeout = static_cast<uint32_t>(settings.m_nUploadTimeout) * 1000;
  return job;
}

}  // namespace

std::unique_ptr<CTransfer> MakeTransfer(const CSettings& settings, const std::string& sLocalFile,
                                        const std::string& sRemoteFile) {
  const CTransferJob job = JobOf(settings, sLocalFile, sRemoteFile);
  if (settings.m_nProtocol == kProtocolSftp) {
    return MakeSftpTransfer(job, CSftpOptions{settings.m_sIdentityFile, settings.m_sKnownHosts, settings.m_sHostKey});
  }
  return std::make_unique<CFtpTransfer>(
      job, CFtpOptions{settings.m_bPassive, settings.m_nFTPS, settings.m_bFTPSInsecure});
}

}  // namespace corvisk

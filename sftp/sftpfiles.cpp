// CSftpSession's operations on files once it is connected: Put (chunk by chunk, then the size the
// server holds checked), Rename (posix-rename, else a plain rename over a removed target), Remove,
// and Upload, which makes a put atomic with a temporary name, removes what a failure or an earlier
// run left, and our own SFTP requests.
#include <fcntl.h>

#include <cstring>

#include "sftp/sftppacket.h"
#include "sftp/sftpsessionimpl.h"
#include "transfer/transfer.h"

namespace corvisk {
namespace {

using sftp_detail::kPosixRename;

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

}  // namespace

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
    MarkBroken();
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
    MarkBroken();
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

}  // namespace corvisk

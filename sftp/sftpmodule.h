#pragma once
// SFTP from the module corvisk-sftp.so (platform/module.h): libssh, and the Kerberos libraries it
// brings, are loaded by the first SFTP upload of a run, and by no other run.

#include <memory>

#include "sftp/sftptransfer.h"
#include "transfer/transfer.h"

namespace corvisk {

// A CSftpTransfer made by the module. When the module cannot be loaded, the transfer's Run fails
// with IDS_CONNECT_FAILED and the reason.
std::unique_ptr<CTransfer> MakeSftpTransfer(const CTransferJob& job, const CSftpOptions& options);

}  // namespace corvisk

// The module's entry point: a CSftpTransfer into pTransfer.
extern "C" void corvisk_sftp_create_transfer(const corvisk::CTransferJob& job, const corvisk::CSftpOptions& options,
                                             std::unique_ptr<corvisk::CTransfer>& pTransfer);

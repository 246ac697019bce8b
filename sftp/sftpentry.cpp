// The entry point of the module corvisk-sftp.so.
#include "sftp/sftpmodule.h"

extern "C" void corvisk_sftp_create_transfer(const corvisk::CTransferJob& job, const corvisk::CSftpOptions& options,
                                             std::unique_ptr<corvisk::CTransfer>& pTransfer) {
  pTransfer = std::make_unique<corvisk::CSftpTransfer>(job, options);
}

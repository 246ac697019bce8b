#pragma once
// The one place where an upload's protocol is chosen: from the settings to the transfer object.

#include <memory>
#include <string>

#include "app/settings.h"
#include "transfer/transfer.h"

namespace corvisk {

// The upload of sLocalFile to sRemoteFile on the server the settings name, by their protocol.
std::unique_ptr<CTransfer> MakeTransfer(const CSettings& settings, const std::string& sLocalFile,
                                        const std::string& sRemoteFile);

}  // namespace corvisk

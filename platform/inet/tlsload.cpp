// CTlsContext::Create: the OpenSSL side comes from the module corvisk-tls.so, loaded by the first
// FTPS connection of a run.
#include <cstdio>
#include <string>

#include "platform/appinfo.h"
#include "platform/inet/tls.h"
#include "platform/module.h"

namespace corvisk::inet {

CInetResult<std::unique_ptr<CTlsContext>> CTlsContext::Create(const std::string& sHost, bool bVerify) {
  using FEntry = decltype(&corvisk_tls_create_context);
  std::string sError;
  const auto pEntry = reinterpret_cast<FEntry>(ModuleEntry("tls", "corvisk_tls_create_context", sError));
  if (!pEntry) {
    // An installation without its module: the failure's message alone would not say why.
    std::fprintf(stderr, "%s: FTPS cannot be used: %s\n", GetApplicationName().c_str(), sError.c_str());
    return InetError(ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
  }
  CInetResult<std::unique_ptr<CTlsContext>> result = InetError(ERROR_INTERNET_INTERNAL_ERROR);
  pEntry(sHost, bVerify, result);
  return result;
}

}  // namespace corvisk::inet

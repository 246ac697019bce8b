// The entry points of the module corvisk-http.so (httpapi.h) over CHttpServer.
#include <cstdio>
#include <memory>

#include "httpserver/httpapi.h"
#include "httpserver/server.h"

using corvisk::http::CHttpServer;

// The handle a caller holds. It is opaque in C, so the C++ type inside stays on the module's side.
struct corvisk_http_server {
  std::unique_ptr<CHttpServer> pServer;
};

namespace {

// A reason too long for the buffer is cut, never overrun: a buffer of 8 gets at most 7 characters
// and the closing zero. A null buffer or a size of 0 means the caller wants no text.
void CopyError(const std::string& sError, char* pszError, size_t nSize) {
  if (pszError && nSize > 0) std::snprintf(pszError, nSize, "%s", sError.c_str());
}

// A frame the server cannot take is released at once, as the interface promises.
void Release(const corvisk_http_frame* pFrame) {
  if (pFrame && pFrame->release) pFrame->release(pFrame->release_context);
}

}  // namespace

extern "C" int corvisk_http_start(const corvisk_http_options* pOptions, corvisk_http_server** ppServer,
                                  char* pszError, size_t nErrorSize) {
  // Emptied first, so that the buffer is terminated on success too.
  CopyError("", pszError, nErrorSize);
  if (!pOptions || !ppServer) {
    CopyError("no options", pszError, nErrorSize);
    return -1;
  }
  *ppServer = nullptr;
  auto result = CHttpServer::Start(*pOptions);
  if (result.IsError()) {
    // *ppServer is already null here, so a failed start leaves the caller no stale handle.
    CopyError(result.Error(), pszError, nErrorSize);
    return -1;
  }
  auto pHandle = std::make_unique<corvisk_http_server>();
  pHandle->pServer = result.ReleaseValue();
  *ppServer = pHandle.release();  // freed by corvisk_http_stop
  return 0;
}

extern "C" void corvisk_http_publish_picture(corvisk_http_server* pServer, const corvisk_http_frame* pFrame) {
  // Publish never sees such a frame, so it must go back from here or its bytes would stay held.
  // Release copes with a null frame itself.
  if (!pServer || !pFrame || !pFrame->data) return Release(pFrame);
  // The tag is all that tells the two publish entries apart: 'p' for a picture, 'c' for a camera
  // frame.
  pServer->pServer->Publish(*pFrame, 'p');
}

extern "C" void corvisk_http_publish_camera_frame(corvisk_http_server* pServer, const corvisk_http_frame* pFrame) {
  if (!pServer || !pFrame || !pFrame->data) return Release(pFrame);
  pServer->pServer->Publish(*pFrame, 'c');
}

extern "C" void corvisk_http_set_status(corvisk_http_server* pServer, const char* pszLine, const char* pszJson,
                                        const char* pszMetrics) {
  if (pServer) pServer->pServer->SetStatus(pszLine, pszJson, pszMetrics);
}

extern "C" int corvisk_http_reload_certificate(corvisk_http_server* pServer, const char* pszCertificate,
                                               const char* pszKey, char* pszError, size_t nErrorSize) {
  CopyError("", pszError, nErrorSize);
  // Both are needed; if either is null, the server is not touched and keeps its present pair.
  if (!pServer || !pszCertificate || !pszKey) {
    CopyError("no certificate or key", pszError, nErrorSize);
    return -1;
  }
  const auto result = pServer->pServer->ReloadCertificate(pszCertificate, pszKey);
  if (result.IsError()) {
    CopyError(result.Error(), pszError, nErrorSize);
    return -1;
  }
  return 0;
}

extern "C" int corvisk_http_port(const corvisk_http_server* pServer) { return pServer ? pServer->pServer->Port() : 0; }

extern "C" void corvisk_http_get_stats(const corvisk_http_server* pServer, corvisk_http_stats* pStats) {
  // Without a server nothing is written, so the caller should zero the struct beforehand.
  if (pServer && pStats) *pStats = pServer->pServer->Stats();
}

extern "C" void corvisk_http_stop(corvisk_http_server* pServer) {
  // Ownership is taken before Stop, so the handle and the server are freed on return, after Stop
  // has finished. The caller must not use the handle again; null does nothing.
  const std::unique_ptr<corvisk_http_server> pOwned(pServer);
  if (pOwned) pOwned->pServer->Stop();
}

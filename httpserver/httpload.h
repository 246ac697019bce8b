#pragma once
// The program's side of the picture's server: CHttpService loads the module corvisk-http.so
// (platform/module.h) when a run serves the picture, and wraps its C interface (httpapi.h), so that
// no other run loads libevent and OpenSSL for it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httpserver/httpapi.h"
#include "platform/erroror.h"

namespace corvisk::http {

// A finished JPEG, shared between the program and every client the server sends it to.
using CJpegBytes = std::shared_ptr<const std::vector<unsigned char>>;

struct CHttpOptions {
  std::string sListen;  // HttpListen; unused when nListenFd >= 0
  int nListenFd = -1;   // a socket handed over (InheritedListenFd); the server's once it has started
  std::string sToken;
  std::string sUser;
  std::string sPassword;
  std::string sCertificate;  // PEM files; empty: HTTP
  std::string sKey;
  bool bAllowAnonymous = false;
  int nMaxClients = 0;  // 0: the server's defaults
  int nStreamFps = 0;
  int nFreshMs = 0;
  int nSnapshotWaitMs = 0;
  int nRequestTimeoutMs = 0;
  int nMaxConnections = 0;
};

class CHttpService {
  struct CPrivate {};  // only Start makes a service

 public:
  explicit CHttpService(CPrivate) {}
  // Called on the server's thread when a client waits for a newer picture; must return at once,
  // and may hand in a picture but not end the service.
  using FWantFrame = std::function<void()>;

  // Loads the module and starts the server; the reason when either fails.
  static CErrorOr<std::unique_ptr<CHttpService>, std::string> Start(const CHttpOptions& options,
                                                                    FWantFrame fnWantFrame = {});
  // Stops the server: every stream ends, the port is closed.
  ~CHttpService();
  CHttpService(const CHttpService&) = delete;
  CHttpService& operator=(const CHttpService&) = delete;

  // Any thread; each returns at once. The bytes are shared, not copied.
  void PublishPicture(CJpegBytes pJpeg, int64_t nCaptureTimeMs, uint64_t nSequence);
  void PublishCameraFrame(CJpegBytes pJpeg, int64_t nCaptureTimeMs, uint64_t nSequence);
  void SetStatus(const std::string& sLine, const std::string& sJson, const std::string& sMetrics);
  CErrorOr<void, std::string> ReloadCertificate(const std::string& sCertificate, const std::string& sKey);

  uint16_t Port() const;
  corvisk_http_stats Stats() const;

 
  struct CEntries;  // the module's entry points

 private:
  static void WantFrame(void* pContext);
  static corvisk_http_frame FrameOf(CJpegBytes pJpeg, int64_t nCaptureTimeMs, uint64_t nSequence);

  const CEntries* m_pEntries = nullptr;
  FWantFrame m_fnWantFrame;
  corvisk_http_server* m_pServer = nullptr;
};

}  // namespace corvisk::http

/*
 * Starts the picture's server through function pointers looked up in the module and forwards each
 * later call to it, turning C++ strings and shared bytes into C types. Start hands out a service
 * only once its server is running, so the other methods use the server handle without testing it.
 * The bytes of a JPEG stay alive through a share that travels with the frame until the server
 * releases it. In the other direction the server calls WantFrame with the service as context, so
 * the service must outlive its server; the destructor sees to that by stopping the server first.
 */
#include "httpserver/httpload.h"

#include "platform/module.h"

namespace corvisk::http {

// The module's entry points, found once.
struct CHttpService::CEntries {
  // Each pointer takes its type from the declaration in httpapi.h, so the calls below are checked
  // against that signature when compiled. The names in Entries are matched only at run time.
  decltype(&corvisk_http_start) pfnStart = nullptr;
  decltype(&corvisk_http_publish_picture) pfnPublishPicture = nullptr;
  decltype(&corvisk_http_publish_camera_frame) pfnPublishCameraFrame = nullptr;
  decltype(&corvisk_http_set_status) pfnSetStatus = nullptr;
  decltype(&corvisk_http_reload_certificate) pfnReloadCertificate = nullptr;
  decltype(&corvisk_http_port) pfnPort = nullptr;
  decltype(&corvisk_http_get_stats) pfnGetStats = nullptr;
  decltype(&corvisk_http_stop) pfnStop = nullptr;
  std::string sError;  // why the module cannot be used; empty when it can
};

namespace {

// Once sError holds a reason, the remaining lookups are skipped, so the first reason is the one
// reported.
template <typename F>
bool Find(F& pfn, const char* pszName, std::string& sError) {
  if (!sError.empty()) return false;
  pfn = reinterpret_cast<F>(ModuleEntry("http", pszName, sError));
  return pfn != nullptr;
}

const CHttpService::CEntries& Entries() {
  // A static local is initialised once, even when several threads arrive together. A failure is
  // kept as well: later calls of Start in this process report the same reason without another
  // lookup.
  static const CHttpService::CEntries entries = [] {
    CHttpService::CEntries e;
    Find(e.pfnStart, "corvisk_http_start", e.sError);
    Find(e.pfnPublishPicture, "corvisk_http_publish_picture", e.sError);
    Find(e.pfnPublishCameraFrame, "corvisk_http_publish_camera_frame", e.sError);
    Find(e.pfnSetStatus, "corvisk_http_set_status", e.sError);
    Find(e.pfnReloadCertificate, "corvisk_http_reload_certificate", e.sError);
    Find(e.pfnPort, "corvisk_http_port", e.sError);
    Find(e.pfnGetStats, "corvisk_http_get_stats", e.sError);
    Find(e.pfnStop, "corvisk_http_stop", e.sError);
    return e;
  }();
  return entries;
}

// The C options use null for "not set". The pointer leads into s, so s must stay alive and
// unchanged while it is used.
const char* TextOrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

CErrorOr<std::unique_ptr<CHttpService>, std::string> CHttpService::Start(const CHttpOptions& options,
                                                                         FWantFrame fnWantFrame) {
  const CEntries& entries = Entries();
  if (!entries.sError.empty()) return "the picture cannot be served: " + entries.sError;
  auto pService = std::make_unique<CHttpService>(CPrivate{});
  pService->m_pEntries = &entries;
  // Stored before pfnStart, because the server's thread may call WantFrame before Start has
  // returned.
  pService->m_fnWantFrame = std::move(fnWantFrame);
  corvisk_http_options c{};
  c.version = CORVISK_HTTP_API_VERSION;
  c.listen = options.sListen.c_str();
  c.listen_fd = options.nListenFd;
  c.token = TextOrNull(options.sToken);
  c.user = TextOrNull(options.sUser);
  c.password = TextOrNull(options.sPassword);
  c.certificate_file = TextOrNull(options.sCertificate);
  c.key_file = TextOrNull(options.sKey);
  c.allow_anonymous = options.bAllowAnonymous ? 1 : 0;
  c.max_clients = options.nMaxClients;
  c.stream_fps = options.nStreamFps;
  c.fresh_ms = options.nFreshMs;
  c.snapshot_wait_ms = options.nSnapshotWaitMs;
  c.request_timeout_ms = options.nRequestTimeoutMs;
  c.max_connections = options.nMaxConnections;
  // A C function pointer carries no state, so the service's address goes along as the context. It
  // stays valid when the unique_ptr is returned, since only the pointer moves, not the object.
  c.want_frame = WantFrame;
  c.context = pService.get();
  char szError[512];
  // On failure m_pServer is null, so destroying pService here does not call pfnStop.
  if (entries.pfnStart(&c, &pService->m_pServer, szError, sizeof szError) != 0) return std::string(szError);
  return pService;
}

CHttpService::~CHttpService() {
  // This runs before the members are destroyed, so m_fnWantFrame still exists while the server is
  // being stopped.
  if (m_pServer) m_pEntries->pfnStop(m_pServer);
}

void CHttpService::WantFrame(void* pContext) {
  const auto* pService = static_cast<const CHttpService*>(pContext);
  // Start's callback defaults to an empty function, and calling that would throw.
  if (pService->m_fnWantFrame) pService->m_fnWantFrame();
}

// pJpeg must not be null. The frame returned has to reach a publish entry exactly once, or its
// share of the bytes is never given back.
corvisk_http_frame CHttpService::FrameOf(CJpegBytes pJpeg, int64_t nCaptureTimeMs, uint64_t nSequence) {
  corvisk_http_frame frame{};
  // The address stays good after pJpeg is moved below: the move passes on the ownership, while the
  // vector stays where it is.
  frame.data = pJpeg->data();
  frame.size = pJpeg->size();
  frame.capture_time_ms = nCaptureTimeMs;
  frame.sequence = nSequence;
  // One share of the bytes travels with the frame, and the server gives it back by release.
  auto pShare = std::make_unique<CJpegBytes>(std::move(pJpeg));
  // A lambda without captures converts to the plain C function pointer. Destroying pDone drops
  // this share, and the bytes go with it if it was the last.
  frame.release = [](void* pContext) { std::unique_ptr<CJpegBytes> pDone(static_cast<CJpegBytes*>(pContext)); };
  frame.release_context = pShare.release();
  return frame;
}

void CHttpService::PublishPicture(CJpegBytes pJpeg, int64_t nCaptureTimeMs, uint64_t nSequence) {
  // FrameOf would dereference a null pointer. No share has been made yet, so there is nothing to
  // release.
  if (!pJpeg) return;
  const corvisk_http_frame frame = FrameOf(std::move(pJpeg), nCaptureTimeMs, nSequence);
  m_pEntries->pfnPublishPicture(m_pServer, &frame);
}

void CHttpService::PublishCameraFrame(CJpegBytes pJpeg, int64_t nCaptureTimeMs, uint64_t nSequence) {
  if (!pJpeg) return;
  const corvisk_http_frame frame = FrameOf(std::move(pJpeg), nCaptureTimeMs, nSequence);
  m_pEntries->pfnPublishCameraFrame(m_pServer, &frame);
}

void CHttpService::SetStatus(const std::string& sLine, const std::string& sJson, const std::string& sMetrics) {
  // c_str() is never null, so each call replaces all three texts; an empty string clears one
  // rather than leaving it as it was.
  m_pEntries->pfnSetStatus(m_pServer, sLine.c_str(), sJson.c_str(), sMetrics.c_str());
}

CErrorOr<void, std::string> CHttpService::ReloadCertificate(const std::string& sCertificate, const std::string& sKey) {
  char szError[512];
  if (m_pEntries->pfnReloadCertificate(m_pServer, sCertificate.c_str(), sKey.c_str(), szError, sizeof szError) != 0) {
    return std::string(szError);
  }
  return {};
}

uint16_t CHttpService::Port() const { return static_cast<uint16_t>(m_pEntries->pfnPort(m_pServer)); }

corvisk_http_stats CHttpService::Stats() const {
  // Zeroed first, so that the counts are defined even if the entry writes nothing.
  corvisk_http_stats stats{};
  m_pEntries->pfnGetStats(m_pServer, &stats);
  return stats;
}

}  // namespace corvisk::http

#include "httpserver/server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "httpserver/listen.h"
#include "httpserver/page.h"

namespace corvisk::http {

struct CFrame {
  corvisk_http_frame frame{};
  char cSource = 'p';    // 'p' a picture, 'c' a camera frame
  uint64_t nId = 0;      // the server's own count of frames handed in, from 1
  int64_t nArrivedMs = 0;  // when it was handed in, on the monotonic clock

  CFrame() = default;
  CFrame(const CFrame&) = delete;
  CFrame& operator=(const CFrame&) = delete;
  ~CFrame() {
    if (frame.release) frame.release(frame.release_context);
  }
};

// What a connection is doing.
enum class EPhase {
  Waiting,  // for a request: the first, or the next one on a kept-alive connection
  Busy,     // a request is being answered
  Gone,     // evhttp has closed it; the entry goes at the next sweep
};

// A reply the server owes and finishes later.
enum class EReply { None, Snapshot, Stream };

struct CHttpServer::CConnection {
  CHttpServer* pServer = nullptr;
  bufferevent* pBev = nullptr;  // one reference of it is ours, until the sweep drops the entry
  uint64_t nSerial = 0;         // order of arrival, for closing the oldest idle one
  evhttp_connection* pCon = nullptr;  // known from its first request on
  EPhase ePhase = EPhase::Waiting;
  int64_t nSinceMs = 0;  // when it began waiting
  bool bShut = false;    // its socket was shut down by the server
  bool bRefused = false;  // beyond the most connections with none to give way: shut at the next sweep
  evhttp_request* pReq = nullptr;  // the request of the reply owed
  EReply eReply = EReply::None;
  CEventPtr pTimer;  // a snapshot's deadline, or a stream's next part
  // A stream's state.
  uint64_t nSentId = 0;     // the frame last sent
  uint64_t nPendingId = 0;  // a newer frame that waits for the previous part to be read
  int64_t nDueMs = 0;       // the earliest time of the next part
  bool bInFlight = false;   // a part is queued and not yet written out
};

namespace {

constexpr const char* kBoundary = "corviskframe";
constexpr int64_t kSweepMs = 250;
constexpr int64_t kAskAgainMs = 1000;
constexpr int64_t kStopGraceMs = 300;
constexpr int64_t kQueuedRetryMs = 20;
constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxBodyBytes = 4096;
constexpr size_t kReadHighWater = 65536;
constexpr size_t kMaxSingleWrite = 1 << 20;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

timeval TimevalOf(int64_t nMs) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(nMs / 1000);
  tv.tv_usec = static_cast<suseconds_t>((nMs % 1000) * 1000);
  return tv;
}

std::string OpenSslReason() {
  const unsigned long nCode = ::ERR_get_error();
  ::ERR_clear_error();
  if (nCode == 0) return "OpenSSL gave no reason";
  char szText[256];
  ::ERR_error_string_n(nCode, szText, sizeof szText);
  return szText;
}

// The server's certificate and key, loaded into a new context; a key with a passphrase is refused
// rather than asked for on a terminal.
CErrorOr<std::shared_ptr<ssl_ctx_st>, std::string> LoadTls(const std::string& sCertificate, const std::string& sKey) {
  ::ERR_clear_error();
  std::shared_ptr<ssl_ctx_st> pContext(::SSL_CTX_new(::TLS_server_method()), ::SSL_CTX_free);
  if (!pContext) return "no TLS context can be made: " + OpenSslReason();
  ::SSL_CTX_set_min_proto_version(pContext.get(), TLS1_2_VERSION);
  ::SSL_CTX_set_options(pContext.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  ::SSL_CTX_set_default_passwd_cb(pContext.get(), [](char*, int, int, void*) { return 0; });
  if (::SSL_CTX_use_certificate_chain_file(pContext.get(), sCertificate.c_str()) != 1) {
    return "the certificate " + sCertificate + " cannot be used: " + OpenSslReason();
  }
  const std::string sMismatch = "the key " + sKey + " does not belong to the certificate " + sCertificate;
  if (::SSL_CTX_use_PrivateKey_file(pContext.get(), sKey.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(::ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ::ERR_clear_error();
      return sMismatch;
    }
    return "the key " + sKey + " cannot be used (PEM without a passphrase is): " + OpenSslReason();
  }
  if (::SSL_CTX_check_private_key(pContext.get()) != 1) {
    ::ERR_clear_error();
    return sMismatch;
  }
  return pContext;
}

// The base64 SHA-256 of a text, for the page's Content-Security-Policy.
std::string Sha256Base64(std::string_view sText) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int nDigest = 0;
  ::EVP_Digest(sText.data(), sText.size(), digest, &nDigest, ::EVP_sha256(), nullptr);
  unsigned char szOut[2 * EVP_MAX_MD_SIZE];
  const int nOut = ::EVP_EncodeBlock(szOut, digest, static_cast<int>(nDigest));
  return std::string(reinterpret_cast<const char*>(szOut), static_cast<size_t>(nOut));
}

std::string SystemError(const std::string& sWhat) { return sWhat + ": " + std::strerror(errno); }

// A listening TCP socket on the address: every address is IPv6 with IPv4 beside it, or IPv4
// alone on a machine without IPv6.
CErrorOr<CUniqueFd, std::string> OpenListener(const CListenAddress& address) {
  const std::string sWhere = "cannot listen on " + ListenAddressText(address);
  sockaddr_storage storage{};
  socklen_t nLength = 0;
  const bool bIpv6 = address.IsEveryAddress() || address.sHost.find(':') != std::string::npos;
  if (bIpv6) {
    auto* p = reinterpret_cast<sockaddr_in6*>(&storage);
    p->sin6_family = AF_INET6;
    p->sin6_port = htons(address.nPort);
    p->sin6_addr = in6addr_any;
    if (!address.IsEveryAddress() && ::inet_pton(AF_INET6, address.sHost.c_str(), &p->sin6_addr) != 1) {
      return sWhere + ": no IPv6 address";
    }
    nLength = sizeof(sockaddr_in6);
  } else {
    auto* p = reinterpret_cast<sockaddr_in*>(&storage);
    p->sin_family = AF_INET;
    p->sin_port = htons(address.nPort);
    if (::inet_pton(AF_INET, address.sHost.c_str(), &p->sin_addr) != 1) return sWhere + ": no IPv4 address";
    nLength = sizeof(sockaddr_in);
  }
  CUniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.IsValid() && address.IsEveryAddress() && errno == EAFNOSUPPORT) {
    auto* p = reinterpret_cast<sockaddr_in*>(&storage);
    *p = sockaddr_in{};
    p->sin_family = AF_INET;
    p->sin_port = htons(address.nPort);
    p->sin_addr.s_addr = htonl(INADDR_ANY);
    nLength = sizeof(sockaddr_in);
    fd = CUniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }
  if (!fd.IsValid()) return SystemError(sWhere);
  const int nOn = 1, nOff = 0;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
  if (storage.ss_family == AF_INET6) {
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, address.IsEveryAddress() ? &nOff : &nOn, sizeof nOn);
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&storage), nLength) != 0) return SystemError(sWhere);
  if (::listen(fd.Get(), 128) != 0) return SystemError(sWhere);
  return fd;
}

// A socket handed over by the service manager: it must be a listening TCP socket. It stays the
// caller's until the start has succeeded.
CErrorOr<CListenAddress, std::string> CheckListener(int fd) {
  int nType = 0, nListening = 0;
  socklen_t nSize = sizeof nType;
  const bool bStream = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &nType, &nSize) == 0 && nType == SOCK_STREAM;
  nSize = sizeof nListening;
  const bool bListening = ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &nListening, &nSize) == 0 && nListening;
  const std::optional<CListenAddress> bound = BoundAddress(fd);
  if (!bStream || !bListening || !bound) {
    return "the socket handed over (descriptor " + std::to_string(fd) + ") is no listening TCP socket";
  }
  return *bound;
}

// What tells this run's pictures from those of an earlier one in their entity tags.
std::string RunTag() {
  unsigned int nRandom = 0;
  if (::getentropy(&nRandom, sizeof nRandom) != 0) nRandom = static_cast<unsigned int>(::getpid());
  char sz[32];
  std::snprintf(sz, sizeof sz, "%llx%08x-", static_cast<unsigned long long>(std::time(nullptr)), nRandom);
  return sz;
}

// An HTTP date, "Mon, 04 Jan 2027 08:43:27 GMT".
std::string HttpDate(int64_t nEpochMs) {
  const time_t t = static_cast<time_t>(nEpochMs / 1000);
  tm parts{};
  ::gmtime_r(&t, &parts);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char sz[40];
  std::snprintf(sz, sizeof sz, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return sz;
}

// "2027-01-04T08:43:27Z", the time the page shows until its script has run.
std::string IsoTime(int64_t nEpochMs) {
  const time_t t = static_cast<time_t>(nEpochMs / 1000);
  tm parts{};
  ::gmtime_r(&t, &parts);
  char sz[32];
  std::strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return sz;
}

void AddHeader(evhttp_request* pReq, const char* pszName, const std::string& sValue) {
  ::evhttp_add_header(::evhttp_request_get_output_headers(pReq), pszName, sValue.c_str());
}

// Headers of every reply of this server.
void AddCommonHeaders(evhttp_request* pReq) {
  AddHeader(pReq, "X-Content-Type-Options", "nosniff");
  AddHeader(pReq, "Referrer-Policy", "no-referrer");
}

// A reply with a body of text; for HEAD the headers alone, with the length the body has.
void ReplyText(evhttp_request* pReq, int nCode, const char* pszReason, const char* pszType, std::string_view sBody,
               bool bHead) {
  AddCommonHeaders(pReq);
  AddHeader(pReq, "Content-Type", pszType);
  if (bHead) {
    AddHeader(pReq, "Content-Length", std::to_string(sBody.size()));
    ::evhttp_send_reply(pReq, nCode, pszReason, nullptr);
    return;
  }
  evbuffer* pBody = ::evbuffer_new();
  ::evbuffer_add(pBody, sBody.data(), sBody.size());
  ::evhttp_send_reply(pReq, nCode, pszReason, pBody);
  ::evbuffer_free(pBody);
}

void ReplyError(evhttp_request* pReq, int nCode, const char* pszReason, bool bHead) {
  AddHeader(pReq, "Cache-Control", "no-store");
  ReplyText(pReq, nCode, pszReason, "text/plain; charset=utf-8", std::string(pszReason) + "\n", bHead);
}

// The frame's bytes as a reference in the buffer: not copied; the buffer holds one share of the
// frame until it has sent them.
void AddFrame(evbuffer* pBuffer, const CFramePtr& pFrame) {
  auto pShare = std::make_unique<CFramePtr>(pFrame);
  const auto fnRelease = [](const void*, size_t, void* pExtra) {
    std::unique_ptr<CFramePtr> pDone(static_cast<CFramePtr*>(pExtra));
  };
  if (::evbuffer_add_reference(pBuffer, pFrame->frame.data, pFrame->frame.size, fnRelease, pShare.get()) == 0) {
    pShare.release();  // the buffer owns the share now
  }
}

bool IsReleasedByHttp(bufferevent* pBev) {
  bufferevent_data_cb fnRead = nullptr, fnWrite = nullptr;
  bufferevent_event_cb fnEvent = nullptr;
  void* pArg = nullptr;
  ::bufferevent_getcb(pBev, &fnRead, &fnWrite, &fnEvent, &pArg);
  return !fnRead && !fnWrite && !fnEvent;
}

void ShutSocket(CHttpServer::CConnection& conn) {
  if (conn.bShut) return;
  conn.bShut = true;
  const int fd = ::bufferevent_getfd(conn.pBev);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

void CHttpServer::CEventDeleter::operator()(event* p) const { ::event_free(p); }
void CHttpServer::CBaseDeleter::operator()(event_base* p) const { ::event_base_free(p); }
void CHttpServer::CHttpDeleter::operator()(evhttp* p) const { ::evhttp_free(p); }

CErrorOr<std::unique_ptr<CHttpServer>, std::string> CHttpServer::Start(const corvisk_http_options& options) {
  if (options.version != CORVISK_HTTP_API_VERSION) return std::string("the HTTP module is of another version");
  static std::once_flag threadsOnce;
  std::call_once(threadsOnce, [] { ::evthread_use_pthreads(); });

  auto pServer = std::make_unique<CHttpServer>(CPrivate{});
  CHttpServer& server = *pServer;
  const auto Text = [](const char* psz) { return psz ? std::string(psz) : std::string(); };
  server.m_credentials.sToken = Text(options.token);
  server.m_credentials.sUser = Text(options.user);
  server.m_credentials.sPassword = Text(options.password);

  CExposure exposure;
  exposure.bToken = !server.m_credentials.sToken.empty();
  exposure.bUser = !server.m_credentials.sUser.empty();
  exposure.bPassword = !server.m_credentials.sPassword.empty();
  exposure.bAllowAnonymous = options.allow_anonymous != 0;
  exposure.bCertificate = options.certificate_file && *options.certificate_file;
  exposure.bKey = options.key_file && *options.key_file;
  if (options.listen_fd >= 0) {
    const CListenAddress bound = TRY(CheckListener(options.listen_fd));
    exposure.sListen = ListenAddressText(bound) + " (the socket handed over)";
    exposure.bLoopback = !bound.IsEveryAddress() && IsLoopbackHost(bound.sHost);
  } else {
    const CListenAddress address = TRY(ParseListenAddress(Text(options.listen)));
    exposure.sListen = Text(options.listen);
    exposure.bLoopback = !address.IsEveryAddress() && IsLoopbackHost(address.sHost);
    // Checked before the socket is opened, so that a refused start never listened.
    if (const std::optional<std::string> sProblem = ExposureProblem(exposure)) return *sProblem;
    server.m_listenFd = TRY(OpenListener(address));
  }
  if (const std::optional<std::string> sProblem = ExposureProblem(exposure)) return *sProblem;
  if (exposure.bCertificate) {
    std::shared_ptr<ssl_ctx_st> pContext = TRY(LoadTls(options.certificate_file, options.key_file));
    const CMutexLocker lock(server.m_mutex);
    server.m_pSslContext = std::move(pContext);
    server.m_bTls = true;
  }
  if (options.listen_fd >= 0) {
    ::fcntl(options.listen_fd, F_SETFL, ::fcntl(options.listen_fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(options.listen_fd, F_SETFD, FD_CLOEXEC);
    server.m_listenFd = CUniqueFd(options.listen_fd);
  }
  server.m_nPort = BoundAddress(server.m_listenFd.Get())->nPort;

  const auto OrDefault = [](int n, int nDefault) { return n > 0 ? n : nDefault; };
  server.m_nMaxStreams = OrDefault(options.max_clients, kDefaultMaxClients);
  server.m_nPartIntervalMs = 1000 / OrDefault(options.stream_fps, kDefaultStreamFps);
  server.m_nFreshMs = OrDefault(options.fresh_ms, 1000);
  server.m_nSnapshotWaitMs = OrDefault(options.snapshot_wait_ms, 5000);
  server.m_nRequestTimeoutMs = OrDefault(options.request_timeout_ms, 10000);
  server.m_nMaxConnections = static_cast<size_t>(OrDefault(options.max_connections, 512));
  server.m_pfnWantFrame = options.want_frame;
  server.m_pWantContext = options.context;
  server.m_sEtagPrefix = RunTag();
  server.m_sPagePolicy = PagePolicy(Sha256Base64(kPageScript), Sha256Base64(kPageStyle));

  server.m_pBase.reset(::event_base_new());
  if (!server.m_pBase) return std::string("the event loop cannot be made");
  event_base* pBase = server.m_pBase.get();
  server.m_pHttp.reset(::evhttp_new(pBase));
  if (!server.m_pHttp) return std::string("the HTTP server cannot be made");
  evhttp* pHttp = server.m_pHttp.get();
  ::evhttp_set_gencb(pHttp, RequestCallback, pServer.get());
  ::evhttp_set_bevcb(pHttp, BufferEventCallback, pServer.get());
  ::evhttp_set_max_headers_size(pHttp, static_cast<ev_ssize_t>(kMaxHeaderBytes));
  ::evhttp_set_max_body_size(pHttp, static_cast<ev_ssize_t>(kMaxBodyBytes));
  // Every method reaches the server's own handler, which answers all but GET and HEAD with 405.
  ::evhttp_set_allowed_methods(pHttp, 0x1FF);
  ::evhttp_set_default_content_type(pHttp, nullptr);
  const timeval timeout = TimevalOf(server.m_nRequestTimeoutMs);
  ::evhttp_set_timeout_tv(pHttp, &timeout);
  server.m_pBound = ::evhttp_accept_socket_with_handle(pHttp, server.m_listenFd.Get());
  if (!server.m_pBound) return std::string("the listening socket cannot be used");
  server.m_listenFd.Release();  // evhttp closes it with the bound socket

  {
    const CMutexLocker lock(server.m_mutex);
    server.m_pFrameEvent.reset(::event_new(pBase, -1, 0, FrameCallback, pServer.get()));
    if (!server.m_pFrameEvent) return std::string("the event loop's events cannot be made");
  }
  server.m_pSweepEvent.reset(::event_new(pBase, -1, EV_PERSIST, SweepCallback, pServer.get()));
  server.m_pStopEvent.reset(::event_new(pBase, -1, 0, StopCallback, pServer.get()));
  server.m_pExitEvent.reset(::event_new(pBase, -1, 0, LoopExitCallback, pServer.get()));
  if (!server.m_pSweepEvent || !server.m_pStopEvent || !server.m_pExitEvent) {
    return std::string("the event loop's events cannot be made");
  }
  // The sweep's timer is always pending, which keeps the loop running until it is told to end.
  const timeval sweep = TimevalOf(kSweepMs);
  ::event_add(server.m_pSweepEvent.get(), &sweep);

  // The loop's thread takes no signal: the program's own threads handle them, and a write to a
  // socket the client has closed fails with EPIPE instead of raising SIGPIPE.
  sigset_t all, previous;
  ::sigfillset(&all);
  // The faults of the thread itself stay deliverable, for whatever reports them.
  for (const int nSignal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) ::sigdelset(&all, nSignal);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::string sThreadError;
  try {
    server.m_thread = std::thread([&server] { server.Run(); });
  } catch (const std::system_error& error) {
    sThreadError = std::string("the server's thread cannot be started: ") + error.what();
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!sThreadError.empty()) return sThreadError;
  return pServer;
}

CHttpServer::CHttpServer(CPrivate) {}

CHttpServer::~CHttpServer() { Stop(); }

void CHttpServer::Stop() {
  {
    const CMutexLocker lock(m_mutex);
    m_bStopRequested = true;
  }
  if (!m_thread.joinable()) return;
  ::event_active(m_pStopEvent.get(), EV_TIMEOUT, 0);
  m_thread.join();
}

void CHttpServer::Publish(const corvisk_http_frame& frame, char cSource) {
  auto pFrame = std::make_shared<CFrame>();
  pFrame->frame = frame;
  pFrame->cSource = cSource;
  pFrame->nArrivedMs = NowMs();
  CFramePtr pReplaced;  // released after the lock is let go
  {
    const CMutexLocker lock(m_mutex);
    if (m_bStopRequested) return;  // pFrame releases the bytes
    pFrame->nId = m_nNextFrameId++;
    pReplaced = std::move(m_pIncoming);
    m_pIncoming = std::move(pFrame);
    // Under the lock, so that the event cannot be gone meanwhile (the loop frees it under it).
    ::event_active(m_pFrameEvent.get(), EV_TIMEOUT, 0);
  }
}

void CHttpServer::SetStatus(const char* pszLine, const char* pszJson, const char* pszMetrics) {
  const CMutexLocker lock(m_mutex);
  if (pszLine) m_sStatusLine = pszLine;
  if (pszJson) m_sStatusJson = pszJson;
  if (pszMetrics) m_sMetrics = pszMetrics;
}

CErrorOr<void, std::string> CHttpServer::ReloadCertificate(const std::string& sCertificate, const std::string& sKey) {
  if (!m_bTls) return std::string("the server runs without HTTPS; a certificate is taken at start only");
  std::shared_ptr<ssl_ctx_st> pContext = TRY(LoadTls(sCertificate, sKey));
  const CMutexLocker lock(m_mutex);
  m_pSslContext.swap(pContext);
  return {};
}

corvisk_http_stats CHttpServer::Stats() const {
  corvisk_http_stats stats{};
  stats.connections = m_nConnections;
  stats.streams = m_nStreams;
  stats.parts_sent = m_nPartsSent;
  stats.parts_dropped = m_nPartsDropped;
  stats.snapshots = m_nSnapshots;
  stats.want_frames = m_nWantFrames;
  return stats;
}

// The loop's thread.

void CHttpServer::Run() {
  ::pthread_setname_np(::pthread_self(), "corvisk-http");
  ::event_base_dispatch(m_pBase.get());
  FinishLoop();
}

void CHttpServer::FinishLoop() {
  // evhttp closes the connections that are left (each closing calls OnClosed), then the entries
  // give their references back, which frees the sockets.
  m_pHttp.reset();
  for (auto& [pBev, pConn] : m_connections) {
    pConn->pTimer.reset();
    ::bufferevent_decref(pBev);
  }
  m_connections.clear();
  m_nConnections = 0;
  m_pNewest.reset();
  CFramePtr pIncoming;
  {
    const CMutexLocker lock(m_mutex);
    pIncoming = std::move(m_pIncoming);
    m_pFrameEvent.reset();
  }
  m_pSweepEvent.reset();
  m_pStopEvent.reset();
  m_pExitEvent.reset();
  m_pBase.reset();
}

bufferevent* CHttpServer::BufferEventCallback(event_base*, void* pArg) {
  return static_cast<CHttpServer*>(pArg)->NewBufferEvent();
}

bufferevent* CHttpServer::NewBufferEvent() {
  // The socket is closed when the last reference goes, so that its number cannot be taken by
  // another connection while an entry here still refers to it.
  bufferevent* pBev = nullptr;
  if (m_bTls) {
    CSslContext pContext;
    {
      const CMutexLocker lock(m_mutex);
      pContext = m_pSslContext;
    }
    SSL* pSsl = ::SSL_new(pContext.get());
    if (!pSsl) return nullptr;
    pBev = ::bufferevent_openssl_socket_new(m_pBase.get(), -1, pSsl, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
    if (!pBev) {
      ::SSL_free(pSsl);
      return nullptr;
    }
  } else {
    pBev = ::bufferevent_socket_new(m_pBase.get(), -1, BEV_OPT_CLOSE_ON_FREE);
    if (!pBev) return nullptr;
  }
  // What a client sends beyond a request is not read on: a request fits in far less. A part of
  // the stream goes to the socket in one write, not in libevent's default pieces of 16 KB.
  ::bufferevent_setwatermark(pBev, EV_READ, 0, kReadHighWater);
  ::bufferevent_set_max_single_write(pBev, kMaxSingleWrite);
  ::bufferevent_incref(pBev);
  auto pConn = std::make_unique<CConnection>();
  pConn->pServer = this;
  pConn->pBev = pBev;
  pConn->nSerial = ++m_nNextSerial;
  pConn->nSinceMs = NowMs();
  pConn->pTimer.reset(::event_new(m_pBase.get(), -1, 0, TimerCallback, pConn.get()));
  const size_t nOpen = std::count_if(m_connections.begin(), m_connections.end(), [](const auto& entry) {
    return !entry.second->bShut && entry.second->ePhase != EPhase::Gone;
  });
  if (nOpen >= m_nMaxConnections && !EvictOldestIdle()) pConn->bRefused = true;
  m_connections.emplace(pBev, std::move(pConn));
  m_nConnections = m_connections.size();
  return pBev;
}

bool CHttpServer::EvictOldestIdle() {
  // Connections that wait for a request give way to a new one, the oldest first; one that is being
  // answered or streams is never cut. When none waits, the new one is refused.
  CConnection* pOldest = nullptr;
  for (auto& [pBev, pConn] : m_connections) {
    if (pConn->ePhase != EPhase::Waiting || pConn->bShut) continue;
    if (!pOldest || pConn->nSerial < pOldest->nSerial) pOldest = pConn.get();
  }
  if (pOldest) ShutSocket(*pOldest);
  return pOldest != nullptr;
}

CHttpServer::CConnection* CHttpServer::Find(bufferevent* pBev) {
  const auto it = m_connections.find(pBev);
  return it == m_connections.end() ? nullptr : it->second.get();
}

void CHttpServer::RequestCallback(evhttp_request* pReq, void* pArg) { static_cast<CHttpServer*>(pArg)->OnRequest(pReq); }

void CHttpServer::ClosedCallback(evhttp_connection*, void* pArg) {
  auto* pConn = static_cast<CConnection*>(pArg);
  pConn->pServer->OnClosed(*pConn);
}

void CHttpServer::RepliedCallback(evhttp_request*, void* pArg) {
  auto* pConn = static_cast<CConnection*>(pArg);
  pConn->pServer->OnReplied(*pConn);
}

void CHttpServer::DrainedCallback(evhttp_connection*, void* pArg) {
  auto* pConn = static_cast<CConnection*>(pArg);
  pConn->pServer->OnDrained(*pConn);
}

void CHttpServer::TimerCallback(int, short, void* pArg) {
  auto* pConn = static_cast<CConnection*>(pArg);
  pConn->pServer->OnTimer(*pConn);
}

void CHttpServer::FrameCallback(int, short, void* pArg) { static_cast<CHttpServer*>(pArg)->OnFrame(); }

void CHttpServer::SweepCallback(int, short, void* pArg) { static_cast<CHttpServer*>(pArg)->OnSweep(); }
void CHttpServer::StopCallback(int, short, void* pArg) { static_cast<CHttpServer*>(pArg)->OnStop(); }
void CHttpServer::LoopExitCallback(int, short, void* pArg) {
  ::event_base_loopexit(static_cast<CHttpServer*>(pArg)->m_pBase.get(), nullptr);
}

void CHttpServer::OnRequest(evhttp_request* pReq) {
  evhttp_connection* pCon = ::evhttp_request_get_connection(pReq);
  CConnection* pConn = Find(::evhttp_connection_get_bufferevent(pCon));
  if (pConn) {
    if (!pConn->pCon) {
      pConn->pCon = pCon;
      ::evhttp_connection_set_closecb(pCon, ClosedCallback, pConn);
    }
    pConn->ePhase = EPhase::Busy;
    ::evhttp_request_set_on_complete_cb(pReq, RepliedCallback, pConn);
  }
  const bool bHead = ::evhttp_request_get_command(pReq) == EVHTTP_REQ_HEAD;
  if (m_bStopping) {
    ReplyError(pReq, 503, "Service Unavailable", bHead);
    return;
  }
  const evhttp_uri* pUri = ::evhttp_request_get_evhttp_uri(pReq);
  const char* pszPath = pUri ? ::evhttp_uri_get_path(pUri) : nullptr;
  const char* pszQuery = pUri ? ::evhttp_uri_get_query(pUri) : nullptr;
  const char* pszAuthorization = ::evhttp_find_header(::evhttp_request_get_input_headers(pReq), "Authorization");
  if (!IsAuthorized(m_credentials, pszAuthorization ? pszAuthorization : "", pszQuery ? pszQuery : "")) {
    if (!m_credentials.sUser.empty()) AddHeader(pReq, "WWW-Authenticate", "Basic realm=\"corvisk\", charset=\"UTF-8\"");
    if (!m_credentials.sToken.empty()) AddHeader(pReq, "WWW-Authenticate", "Bearer realm=\"corvisk\"");
    ReplyError(pReq, 401, "Unauthorized", bHead);
    return;
  }
  const evhttp_cmd_type eCommand = ::evhttp_request_get_command(pReq);
  if (eCommand != EVHTTP_REQ_GET && eCommand != EVHTTP_REQ_HEAD) {
    AddHeader(pReq, "Allow", "GET, HEAD");
    ReplyError(pReq, 405, "Method Not Allowed", false);
    return;
  }
  const std::string_view sPath = pszPath ? pszPath : "";
  if (sPath == "/") {
    ServePage(pReq, bHead);
  } else if (sPath == "/snapshot.jpg") {
    ServeSnapshot(pConn, pReq, bHead);
  } else if (sPath == "/stream.mjpg") {
    StartStream(pConn, pReq, bHead);
  } else if (sPath == "/status.json") {
    ServeText(pReq, bHead, 0);
  } else if (sPath == "/metrics") {
    ServeText(pReq, bHead, 1);
  } else {
    ReplyError(pReq, 404, "Not Found", bHead);
  }
}

void CHttpServer::OnReplied(CConnection& conn) {
  if (conn.ePhase == EPhase::Gone) return;
  conn.ePhase = EPhase::Waiting;
  conn.nSinceMs = NowMs();
}

void CHttpServer::OnClosed(CConnection& conn) {
  // A reply still owed: evhttp has let go of its request when the connection failed (it is ours to
  // free then), or frees it itself right after this call.
  if (conn.pReq && !::evhttp_request_get_connection(conn.pReq)) ::evhttp_request_free(conn.pReq);
  if (conn.eReply == EReply::Stream) --m_nStreams;
  conn.pReq = nullptr;
  conn.eReply = EReply::None;
  conn.ePhase = EPhase::Gone;
  ::event_del(conn.pTimer.get());
}

void CHttpServer::EndReply(CConnection& conn) {
  if (conn.eReply == EReply::Stream) --m_nStreams;
  conn.pReq = nullptr;
  conn.eReply = EReply::None;
  ::event_del(conn.pTimer.get());
}

void CHttpServer::ServePage(evhttp_request* pReq, bool bHead) {
  std::string sLine;
  {
    const CMutexLocker lock(m_mutex);
    sLine = m_sStatusLine;
  }
  AddHeader(pReq, "Content-Security-Policy", m_sPagePolicy);
  AddHeader(pReq, "X-Frame-Options", "DENY");
  AddHeader(pReq, "Cache-Control", "no-store");
  const std::string sTime = m_pNewest ? IsoTime(m_pNewest->frame.capture_time_ms) : std::string();
  ReplyText(pReq, 200, "OK", "text/html; charset=utf-8", PageHtml(sLine, sTime), bHead);
}

void CHttpServer::ServeText(evhttp_request* pReq, bool bHead, int nWhich) {
  std::string sText;
  {
    const CMutexLocker lock(m_mutex);
    sText = nWhich == 0 ? m_sStatusJson : m_sMetrics;
  }
  if (sText.empty()) {
    AddHeader(pReq, "Retry-After", "1");
    ReplyError(pReq, 503, "Service Unavailable", bHead);
    return;
  }
  AddHeader(pReq, "Cache-Control", "no-store");
  ReplyText(pReq, 200, "OK", nWhich == 0 ? "application/json" : "text/plain; version=0.0.4; charset=utf-8", sText,
            bHead);
}

bool CHttpServer::IsFresh(const CFramePtr& pFrame) const {
  return pFrame && NowMs() - pFrame->nArrivedMs <= m_nFreshMs;
}

std::string CHttpServer::EtagOf(const CFrame& frame) const {
  return "\"" + m_sEtagPrefix + frame.cSource + std::to_string(frame.nId) + "\"";
}

void CHttpServer::ServeSnapshot(CConnection* pConn, evhttp_request* pReq, bool bHead) {
  if (IsFresh(m_pNewest) || !pConn) {
    ReplyPicture(pReq, m_pNewest, bHead);
    return;
  }
  // The picture is old or there is none: the program is asked for one, and the reply waits for it
  // a bounded time.
  pConn->pReq = pReq;
  pConn->eReply = EReply::Snapshot;
  ArmTimer(*pConn, m_nSnapshotWaitMs);
  AskForFrame();
}

void CHttpServer::ReplyPicture(evhttp_request* pReq, const CFramePtr& pFrame, bool bHead) {
  const bool bHeadOnly = bHead;
  if (!pFrame) {
    AddHeader(pReq, "Retry-After", "1");
    ReplyError(pReq, 503, "Service Unavailable", bHeadOnly);
    return;
  }
  const std::string sEtag = EtagOf(*pFrame);
  AddCommonHeaders(pReq);
  AddHeader(pReq, "ETag", sEtag);
  AddHeader(pReq, "Last-Modified", HttpDate(pFrame->frame.capture_time_ms));
  AddHeader(pReq, "Cache-Control", "no-cache");
  const char* pszIfNoneMatch = ::evhttp_find_header(::evhttp_request_get_input_headers(pReq), "If-None-Match");
  if (pszIfNoneMatch && IfNoneMatchHolds(pszIfNoneMatch, sEtag)) {
    ::evhttp_send_reply(pReq, 304, "Not Modified", nullptr);
    return;
  }
  AddHeader(pReq, "Content-Type", "image/jpeg");
  ++m_nSnapshots;
  if (bHeadOnly) {
    AddHeader(pReq, "Content-Length", std::to_string(pFrame->frame.size));
    ::evhttp_send_reply(pReq, 200, "OK", nullptr);
    return;
  }
  evbuffer* pBody = ::evbuffer_new();
  AddFrame(pBody, pFrame);
  ::evhttp_send_reply(pReq, 200, "OK", pBody);
  ::evbuffer_free(pBody);
}

void CHttpServer::StartStream(CConnection* pConn, evhttp_request* pReq, bool bHead) {
  if (!pConn || m_nStreams >= static_cast<uint64_t>(m_nMaxStreams)) {
    AddHeader(pReq, "Retry-After", "5");
    ReplyError(pReq, 503, "Service Unavailable", bHead);
    return;
  }
  AddCommonHeaders(pReq);
  AddHeader(pReq, "Content-Type", std::string("multipart/x-mixed-replace;boundary=") + kBoundary);
  AddHeader(pReq, "Cache-Control", "no-cache, no-store, must-revalidate");
  AddHeader(pReq, "Pragma", "no-cache");
  if (bHead) {
    ::evhttp_send_reply(pReq, 200, "OK", nullptr);
    return;
  }
  ::evhttp_send_reply_start(pReq, 200, "OK");
  pConn->pReq = pReq;
  pConn->eReply = EReply::Stream;
  pConn->nSentId = 0;
  pConn->nPendingId = 0;
  pConn->nDueMs = 0;
  pConn->bInFlight = false;
  ++m_nStreams;
  FeedStream(*pConn);
}

void CHttpServer::FeedStream(CConnection& conn) {
  if (conn.eReply != EReply::Stream) return;
  const CFramePtr pFrame = m_pNewest;
  if (!pFrame || pFrame->nId == conn.nSentId) {
    AskForFrame();
    return;
  }
  // A client that has not read the previous part gets no new one: the picture waits in its place
  // (a newer one replaces it, and it is dropped), so a slow reader never makes the server hold more
  // than one part for it.
  const size_t nQueued = ::evbuffer_get_length(::bufferevent_get_output(conn.pBev));
  if (conn.bInFlight || nQueued > 0) {
    if (conn.nPendingId != 0 && conn.nPendingId != pFrame->nId) ++m_nPartsDropped;
    conn.nPendingId = pFrame->nId;
    // A part in flight says when it is written out; other bytes (the reply's head) do not, so the
    // server looks again shortly.
    if (!conn.bInFlight) ArmTimer(conn, kQueuedRetryMs);
    return;
  }
  const int64_t nNow = NowMs();
  if (nNow < conn.nDueMs) {
    ArmTimer(conn, conn.nDueMs - nNow);
    return;
  }
  conn.nPendingId = 0;
  conn.nDueMs = nNow + m_nPartIntervalMs;
  SendPart(conn, pFrame);
}

void CHttpServer::SendPart(CConnection& conn, const CFramePtr& pFrame) {
  evbuffer* pPart = ::evbuffer_new();
  const int64_t nTime = pFrame->frame.capture_time_ms;
  ::evbuffer_add_printf(pPart,
                        "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\nX-Timestamp: %lld.%03lld\r\n"
                        "X-Sequence: %llu\r\n\r\n",
                        kBoundary, pFrame->frame.size, static_cast<long long>(nTime / 1000),
                        static_cast<long long>(nTime % 1000), static_cast<unsigned long long>(pFrame->frame.sequence));
  AddFrame(pPart, pFrame);
  ::evbuffer_add(pPart, "\r\n", 2);
  conn.bInFlight = true;
  conn.nSentId = pFrame->nId;
  ++m_nPartsSent;
  ::evhttp_send_reply_chunk_with_cb(conn.pReq, pPart, DrainedCallback, &conn);
  ::evbuffer_free(pPart);
}

void CHttpServer::OnDrained(CConnection& conn) {
  conn.bInFlight = false;
  FeedStream(conn);
}

void CHttpServer::ArmTimer(CConnection& conn, int64_t nDelayMs) {
  const timeval tv = TimevalOf(std::max<int64_t>(nDelayMs, 0));
  ::event_add(conn.pTimer.get(), &tv);
}

void CHttpServer::OnTimer(CConnection& conn) {
  if (conn.eReply == EReply::Snapshot) {
    // No fresh picture came in time: the newest there is, or 503 when there is none.
    evhttp_request* pReq = conn.pReq;
    const bool bHead = ::evhttp_request_get_command(pReq) == EVHTTP_REQ_HEAD;
    EndReply(conn);
    ReplyPicture(pReq, m_pNewest, bHead);
  } else if (conn.eReply == EReply::Stream) {
    FeedStream(conn);
  }
}

void CHttpServer::OnFrame() {
  CFramePtr pFrame;
  {
    const CMutexLocker lock(m_mutex);
    pFrame = std::move(m_pIncoming);
  }
  if (!pFrame) return;
  m_pNewest = std::move(pFrame);
  for (auto& [pBev, pConn] : m_connections) {
    if (pConn->eReply == EReply::Snapshot) {
      evhttp_request* pReq = pConn->pReq;
      const bool bHead = ::evhttp_request_get_command(pReq) == EVHTTP_REQ_HEAD;
      EndReply(*pConn);
      ReplyPicture(pReq, m_pNewest, bHead);
    } else if (pConn->eReply == EReply::Stream) {
      FeedStream(*pConn);
    }
  }
}

void CHttpServer::AskForFrame() {
  const uint64_t nNewest = m_pNewest ? m_pNewest->nId : 0;
  const int64_t nNow = NowMs();
  if (nNewest == m_nAskedFor && nNow - m_nLastAskMs < kAskAgainMs) return;
  m_nAskedFor = nNewest;
  m_nLastAskMs = nNow;
  ++m_nWantFrames;
  if (m_pfnWantFrame) m_pfnWantFrame(m_pWantContext);
}

void CHttpServer::OnSweep() {
  const int64_t nNow = NowMs();
  bool bWaiting = false;
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    CConnection& conn = *it->second;
    if (IsReleasedByHttp(conn.pBev)) {
      // evhttp is done with it: our reference is the last, and its going closes the socket.
      if (conn.eReply == EReply::Stream) --m_nStreams;
      conn.pTimer.reset();
      ::bufferevent_decref(conn.pBev);
      it = m_connections.erase(it);
      continue;
    }
    // A connection that has not sent a whole request in time is cut, however slowly it sends.
    if (conn.bRefused || (conn.ePhase == EPhase::Waiting && nNow - conn.nSinceMs > m_nRequestTimeoutMs)) {
      ShutSocket(conn);
    }
    bWaiting = bWaiting || conn.eReply == EReply::Snapshot ||
               (conn.eReply == EReply::Stream && (!m_pNewest || m_pNewest->nId == conn.nSentId));
    ++it;
  }
  m_nConnections = m_connections.size();
  if (bWaiting) AskForFrame();
}

void CHttpServer::OnStop() {
  if (m_bStopping) return;
  m_bStopping = true;
  if (m_pBound) ::evhttp_del_accept_socket(m_pHttp.get(), m_pBound);
  m_pBound = nullptr;
  // Every stream gets its end and every waiting snapshot its answer; a moment later the loop ends
  // and the connections with it, whether their clients have read it all or not.
  for (auto& [pBev, pConn] : m_connections) {
    evhttp_request* pReq = pConn->pReq;
    const EReply eReply = pConn->eReply;
    if (eReply == EReply::None || !pReq) continue;
    EndReply(*pConn);
    if (eReply == EReply::Stream) {
      ::evhttp_send_reply_end(pReq);
    } else {
      ReplyError(pReq, 503, "Service Unavailable", ::evhttp_request_get_command(pReq) == EVHTTP_REQ_HEAD);
    }
  }
  const timeval grace = TimevalOf(kStopGraceMs);
  ::event_add(m_pExitEvent.get(), &grace);
}

}  // namespace corvisk::http

#pragma once
// CHttpServer: the server of the picture's own URLs (the snapshot, the MJPEG stream, the page, the
// status texts) over libevent's evhttp, HTTPS through libevent's OpenSSL bufferevents. It runs its
// own event loop on a thread of its own; the program's threads hand it pictures and texts through
// calls that take a lock for a moment and never wait for a client. Built into the module
// corvisk-http.so behind the C interface of httpapi.h.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "httpserver/auth.h"
#include "httpserver/httpapi.h"
#include "platform/erroror.h"
#include "platform/mutex.h"
#include "platform/uniquefd.h"

struct bufferevent;
struct event;
struct event_base;
struct evhttp;
struct evhttp_bound_socket;
struct evhttp_connection;
struct evhttp_request;
struct ssl_ctx_st;

namespace corvisk::http {

// A picture handed in: the caller's bytes and their release, shared by every reply that sends it.
struct CFrame;
using CFramePtr = std::shared_ptr<const CFrame>;

class CHttpServer {
  struct CPrivate {};  // only Start makes a server

 public:
  explicit CHttpServer(CPrivate);
  // Checks the options, opens (or takes over) the listening socket and starts the loop's thread;
  // the reason when it cannot.
  static CErrorOr<std::unique_ptr<CHttpServer>, std::string> Start(const corvisk_http_options& options);
  ~CHttpServer();
  CHttpServer(const CHttpServer&) = delete;
  CHttpServer& operator=(const CHttpServer&) = delete;

  // Any thread but the loop's: each returns at once.
  void Publish(const corvisk_http_frame& frame, char cSource);
  void SetStatus(const char* pszLine, const char* pszJson, const char* pszMetrics);
  CErrorOr<void, std::string> ReloadCertificate(const std::string& sCertificate, const std::string& sKey);
  uint16_t Port() const { return m_nPort; }
  corvisk_http_stats Stats() const;
  // Ends every stream and connection, and waits for the loop's thread to end.
  void Stop();

  struct CConnection;  // what the server keeps of one client connection

 private:
  // All below run on the loop's thread.
  void Run();
  bufferevent* NewBufferEvent();
  void OnRequest(evhttp_request* pReq);
  void OnClosed(CConnection& conn);
  void OnReplied(CConnection& conn);
  void OnFrame();
  void OnTimer(CConnection& conn);
  void OnDrained(CConnection& conn);
  void OnSweep();
  void OnStop();
  void FinishLoop();

  CConnection* Find(bufferevent* pBev);
  bool EvictOldestIdle();
  void ServePage(evhttp_request* pReq, bool bHead);
  void ServeText(evhttp_request* pReq, bool bHead, int nWhich);
  void ServeSnapshot(CConnection* pConn, evhttp_request* pReq, bool bHead);
  void ReplyPicture(evhttp_request* pReq, const CFramePtr& pFrame, bool bHead);
  void StartStream(CConnection* pConn, evhttp_request* pReq, bool bHead);
  void FeedStream(CConnection& conn);
  void SendPart(CConnection& conn, const CFramePtr& pFrame);
  void EndReply(CConnection& conn);
  void AskForFrame();
  bool IsFresh(const CFramePtr& pFrame) const;
  std::string EtagOf(const CFrame& frame) const;
  void ArmTimer(CConnection& conn, int64_t nDelayMs);

  static void RequestCallback(evhttp_request* pReq, void* pArg);
  static bufferevent* BufferEventCallback(event_base* pBase, void* pArg);
  static void ClosedCallback(evhttp_connection* pCon, void* pArg);
  static void RepliedCallback(evhttp_request* pReq, void* pArg);
  static void DrainedCallback(evhttp_connection* pCon, void* pArg);
  static void TimerCallback(int fd, short nWhat, void* pArg);
  static void FrameCallback(int fd, short nWhat, void* pArg);
  static void SweepCallback(int fd, short nWhat, void* pArg);
  static void StopCallback(int fd, short nWhat, void* pArg);
  static void LoopExitCallback(int fd, short nWhat, void* pArg);

  struct CEventDeleter {
    void operator()(event* p) const;
  };
  struct CBaseDeleter {
    void operator()(event_base* p) const;
  };
  struct CHttpDeleter {
    void operator()(evhttp* p) const;
  };
  using CEventPtr = std::unique_ptr<event, CEventDeleter>;
  using CSslContext = std::shared_ptr<ssl_ctx_st>;

  // Set at start, read-only afterwards.
  CCredentials m_credentials;
  bool m_bTls = false;
  int m_nMaxStreams = 0;
  int64_t m_nPartIntervalMs = 0;
  int64_t m_nFreshMs = 0;
  int64_t m_nSnapshotWaitMs = 0;
  int64_t m_nRequestTimeoutMs = 0;
  size_t m_nMaxConnections = 0;
  void (*m_pfnWantFrame)(void*) = nullptr;
  void* m_pWantContext = nullptr;
  uint16_t m_nPort = 0;
  std::string m_sEtagPrefix;  // tells this run's pictures from those of an earlier one
  std::string m_sPagePolicy;
  CUniqueFd m_listenFd;

  // The loop and what only its thread touches once it runs.
  std::unique_ptr<event_base, CBaseDeleter> m_pBase;
  std::unique_ptr<evhttp, CHttpDeleter> m_pHttp;
  evhttp_bound_socket* m_pBound = nullptr;  // owned by m_pHttp
  CEventPtr m_pFrameEvent GUARDED_BY(m_mutex);  // made active by other threads
  CEventPtr m_pSweepEvent, m_pStopEvent, m_pExitEvent;
  std::map<bufferevent*, std::unique_ptr<CConnection>> m_connections;
  uint64_t m_nNextSerial = 0;
  CFramePtr m_pNewest;
  uint64_t m_nAskedFor = UINT64_MAX;
  int64_t m_nLastAskMs = 0;
  bool m_bStopping = false;
  std::thread m_thread;

  // What other threads hand over.
  mutable CMutex m_mutex;
  CFramePtr m_pIncoming GUARDED_BY(m_mutex);
  uint64_t m_nNextFrameId GUARDED_BY(m_mutex) = 1;
  bool m_bStopRequested GUARDED_BY(m_mutex) = false;
  std::string m_sStatusLine GUARDED_BY(m_mutex);
  std::string m_sStatusJson GUARDED_BY(m_mutex);
  std::string m_sMetrics GUARDED_BY(m_mutex);
  CSslContext m_pSslContext GUARDED_BY(m_mutex);

  std::atomic<uint64_t> m_nConnections{0}, m_nStreams{0}, m_nPartsSent{0}, m_nPartsDropped{0}, m_nSnapshots{0},
      m_nWantFrames{0};
};

}  // namespace corvisk::http

#pragma once
// The session, connection, remote file and find objects behind the handles.
//
// Calls on a connection and on its file are serialised by the connection's call lock, which every
// call holds while it runs (CFtpConnection::CCall); the close of a handle never takes it, so a close
// never waits for a call: it marks the object closed, signals the waker every wait polls, and shuts
// the sockets down.

#include <atomic>
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/inet/ftpcontrol.h"
#include "platform/inet/handles.h"
#include "platform/inet/speedwatch.h"
#include "platform/mutex.h"

namespace corvisk::inet {

class CFtpFile;

class CSession final : public CInternetObject {
 public:
  CSession(std::string sAgent, uint32_t dwAccessType)
      : CInternetObject(EHandleType::kSession, nullptr, 0), m_sAgent(std::move(sAgent)), m_dwAccessType(dwAccessType) {}

  INTERNET_STATUS_CALLBACK SetCallback(INTERNET_STATUS_CALLBACK pfn) { return m_pfnCallback.exchange(pfn); }
  INTERNET_STATUS_CALLBACK Callback() const { return m_pfnCallback.load(); }
  bool UsesProxy() const { return m_dwAccessType == INTERNET_OPEN_TYPE_PROXY; }

 private:
  const std::string m_sAgent;
  const uint32_t m_dwAccessType;
  std::atomic<INTERNET_STATUS_CALLBACK> m_pfnCallback{nullptr};
};

class CFtpConnection final : public CInternetObject {
  friend class CFtpFile;  // its lock is this connection's call lock

 public:
  // dwFlags: those of InternetConnect (passive mode, FTPS).
  CFtpConnection(std::shared_ptr<CSession> pSession, uintptr_t dwContext, uint32_t dwFlags)
      : CInternetObject(EHandleType::kConnection, std::move(pSession), dwContext),
        m_bPassive((dwFlags & INTERNET_FLAG_PASSIVE) != 0),
        m_bFtps((dwFlags & INTERNET_FLAG_FTPS_REQUIRED) != 0),
        m_bVerifyCertificate((dwFlags & INTERNET_FLAG_FTPS_INSECURE) == 0) {}
  // Says goodbye (QUIT, without waiting) when the connection is still sound.
  ~CFtpConnection() override;

  // Held by every call on the connection or its file for the whole call. After taking it the
  // caller checks that neither handle is closed.
  class SCOPED_CAPABILITY CCall {
   public:
    CCall(CFtpConnection& connection, const CInternetObject& timeoutsOf) ACQUIRE(connection.m_callMutex);
    ~CCall() RELEASE();
    CCall(const CCall&) = delete;
    CCall& operator=(const CCall&) = delete;

   private:
    CFtpConnection& m_connection;
    CMutexLocker m_lock;
  };
  // The call lock, for saying that a function runs inside a call.
  CMutex& CallMutex() RETURN_CAPABILITY(m_callMutex) { return m_callMutex; }

  // Resolves the name, connects and logs in, all within the login time-out; sUser empty logs in
  // anonymously. With FTPS the control connection is under TLS before the login, and the data
  // protected after it.
  CInetStatus Open(const std::string& sHost, uint16_t nPort, const std::string& sUser, const std::string& sPassword)
      REQUIRES(m_callMutex);
  // While Open runs, the login's end bounds it too.
  CDeadline Bound() const override;
  // One raw command and its final reply.
  CInetResult<CFtpReply> Command(const std::string& sCommand) REQUIRES(m_callMutex);
  // The size of a remote file; ERROR_NO_MORE_FILES when the server tells none.
  CInetResult<uint64_t> QuerySize(const std::string& sPath) REQUIRES(m_callMutex);
  // The last change of a remote file (MDTM), seconds since 1970 UTC.
  CInetResult<int64_t> QueryModified(const std::string& sPath) REQUIRES(m_callMutex);
  // Whether the server lists the feature (by its name in capitals) in its reply to FEAT, which is
  // asked once per connection; a server without FEAT offers none.
  CInetResult<bool> HasFeature(std::string_view sFeature) REQUIRES(m_callMutex);

  // For the remote file.
  CFtpControl& Control() REQUIRES(m_callMutex) { return m_control; }
  const CAddress& Peer() const REQUIRES(m_callMutex) { return m_peer; }
  const CAddress& Local() const REQUIRES(m_callMutex) { return m_local; }
  bool IsPassive() const { return m_bPassive; }
  // FTPS: the data connections are under TLS too, with these settings.
  bool IsSecure() const REQUIRES(m_callMutex) { return m_control.IsSecure(); }
  CTlsContext& Tls() REQUIRES(m_callMutex) { return *m_pTls; }
  bool m_bNoEpsv GUARDED_BY(m_callMutex) = false;  // EPSV refused once: PASV straight away
  bool m_bNoEprt GUARDED_BY(m_callMutex) = false;  // EPRT refused once: PORT straight away
  // The offset of an accepted REST, which the file repeats just before RETR or STOR.
  std::optional<uint64_t> TakeRestart() REQUIRES(m_callMutex) { return std::exchange(m_nRestart, std::nullopt); }
  // At most one remote file is open on a connection.
  bool HasOpenFile() const REQUIRES(m_callMutex);
  void SetOpenFile(const std::shared_ptr<CFtpFile>& pFile) REQUIRES(m_callMutex) { m_wpFile = pFile; }
  // While an upload is under way (its STOR sent, its end not reached), a close leaves the control
  // connection to the call that the close ends, which aborts the upload on it (CFtpFile::Abandon).
  void SetUploading(bool bUploading) { m_bUploading = bUploading; }

 protected:
  void OnClose() override;

 private:
  CInetStatus Establish(const std::string& sHost, uint16_t nPort, const std::string& sUser,
                        const std::string& sPassword) REQUIRES(m_callMutex);
  CInetStatus ConnectToServer(const std::string& sHost, uint16_t nPort) REQUIRES(m_callMutex);
  CInetStatus NegotiateTls(const std::string& sHost) REQUIRES(m_callMutex);
  CInetStatus ProtectData() REQUIRES(m_callMutex);
  CInetStatus LogIn(const std::string& sUser, const std::string& sPassword) REQUIRES(m_callMutex);
  void Notify(uint32_t dwStatus, const std::string& sInfo);

  CMutex m_callMutex;
  std::atomic<int> m_nCalls{0};  // calls inside the lock; read by OnClose
  std::atomic<bool> m_bUploading{false};
  std::atomic<int64_t> m_nLoginTicks{0};  // CDeadline::Ticks of the login's end while Open runs
  const bool m_bPassive;
  const bool m_bFtps;
  const bool m_bVerifyCertificate;
  bool m_bConnected GUARDED_BY(m_callMutex) = false;
  std::unique_ptr<CTlsContext> m_pTls GUARDED_BY(m_callMutex);  // FTPS: outlives the control connection's TLS channel
  CFtpControl m_control GUARDED_BY(m_callMutex);
  // The control connection's socket, which a close shuts down from any thread without the call
  // lock (the socket has its own).
  CSocket& m_controlSocket = m_control.Socket();
  CAddress m_peer GUARDED_BY(m_callMutex);
  CAddress m_local GUARDED_BY(m_callMutex);
  std::optional<uint64_t> m_nRestart GUARDED_BY(m_callMutex);
  std::optional<std::vector<std::string>> m_features GUARDED_BY(m_callMutex);  // once FEAT was asked
  std::weak_ptr<CFtpFile> m_wpFile GUARDED_BY(m_callMutex);
};

// An open remote file: the data connection of one RETR or STOR.
class CFtpFile final : public CInternetObject {
 public:
  // bDeleteIfAbandoned: an upload whose handle (or connection) is closed before its end has its
  // remote file deleted as well (see Abandon).
  CFtpFile(std::shared_ptr<CFtpConnection> pConnection, uintptr_t dwContext, bool bWrite, bool bAscii,
           bool bDeleteIfAbandoned = false);

  CFtpConnection& Connection() const { return *m_pConnection; }
  bool IsWriting() const { return m_bWrite; }
  // Whether the transfer has ended (successfully or not); the connection is then free again.
  bool HasEnded() const REQUIRES(Connection().CallMutex()) {
    return m_eState == EState::kDone || m_eState == EState::kFailed;
  }

  // Every call on the file holds its connection's call lock, which guards the file's state too.
  // Inside a call on connection, the file (made on it) is inside one as well.
  void EnteredThrough([[maybe_unused]] const CFtpConnection& connection) const REQUIRES(connection.m_callMutex)
      ASSERT_CAPABILITY(Connection().CallMutex()) {
    assert(&connection == m_pConnection.get());
  }

  // The command of the transfer instead of RETR (a download) or STOR: a listing's MLSD or NLST.
  void SetCommand(std::string sVerb) { m_sVerb = std::move(sVerb); }
  // Sets up the data connection and sends RETR or STOR (with sPath as its argument; none when empty).
  CInetStatus Start(const std::string& sPath) REQUIRES(Connection().CallMutex());
  // Up to nWanted bytes; 0 at the end of the data, once the server has confirmed it.
  CInetResult<uint32_t> Read(void* pBuffer, uint32_t nWanted) REQUIRES(Connection().CallMutex());
  CInetStatus Write(const void* pData, uint32_t nCount) REQUIRES(Connection().CallMutex());
  // Sends what is gathered, closes the data connection and reads the server's verdict.
  CInetStatus Finish() REQUIRES(Connection().CallMutex());
  // INTERNET_OPTION_SECURITY_FLAGS of the data connection.
  uint32_t SecurityFlags() const REQUIRES(Connection().CallMutex());
  // An upload's bytes that the server has not acknowledged: gathered here, and in the data
  // socket's send queue.
  struct CUnacknowledged {
    uint64_t nGathered = 0;
    uint64_t nQueued = 0;
  };
  CInetResult<CUnacknowledged> Unacknowledged() const REQUIRES(Connection().CallMutex());
  // Waits up to nMaxWaitMs until the send queue is shorter than now, or empty, then tells the
  // counts; fails, and the transfer with it, on a refusal, the low-speed rule or the bound. With 0,
  // the counts at once (Unacknowledged).
  CInetResult<CUnacknowledged> AwaitAcknowledgement(uint32_t nMaxWaitMs) REQUIRES(Connection().CallMutex());
  // An upload whose handle or connection was closed before its end is abandoned so that the server
  // takes it for cut off, never for complete: ABOR (SendAbort), and the data connection reset only
  // once the server has answered for the transfer, then, with bDeleteIfAbandoned, DELE of the file.
  // The replies are read within the abort time-out (and the transfer's bound); with bWait false (the
  // thread that closes the handle may not wait) the commands are sent without reading anything and
  // the control connection is given up. Once per file; nothing for a file that was never stored
  // or whose transfer has ended.
  void Abandon(bool bWait) REQUIRES(Connection().CallMutex());
  void AbandonIfClosed() REQUIRES(Connection().CallMutex()) {
    if (IsClosed()) Abandon(true);
  }

 protected:
  void OnClose() override;

 private:
  // The life of a transfer. Every change goes through Enter, which allows only these steps:
  //   kOpening      -> kTransferring | kFailed   (Start: commands and the data connection)
  //   kTransferring -> kConcluding | kFailed     (Read, Write)
  //   kConcluding   -> kDone | kFailed           (Conclude: the data connection closed, the verdict read)
  // kDone and kFailed are final: a failed handle fails every later call the same way, and no
  // failure can lead back into the conclusion of the transfer.
  enum class EState { kOpening, kTransferring, kConcluding, kDone, kFailed };

  CInetStatus OpenTransfer(const std::string& sPath) REQUIRES(Connection().CallMutex());
  CInetStatus OpenPassive() REQUIRES(Connection().CallMutex());
  CInetStatus OfferActive() REQUIRES(Connection().CallMutex());
  CInetStatus AcceptActive() REQUIRES(Connection().CallMutex());
  CInetStatus AwaitOpenReply(bool bPreliminary) REQUIRES(Connection().CallMutex());
  CInetStatus SecureData() REQUIRES(Connection().CallMutex());
  // Waits for nEvents on the data connection, watching the control connection meanwhile: within a
  // deadline (the data connection's set-up), or under the low-speed rule (the data itself).
  CInetStatus WaitForDataUntil(short nEvents, const CDeadline& deadline) REQUIRES(Connection().CallMutex());
  CInetStatus WaitForData(short nEvents) REQUIRES(Connection().CallMutex());
  // Waits until the pause is over, or the control connection (or, with bWatchData, an error of
  // the data connection) needs a look, under the low-speed rule.
  CInetStatus Pause(const CDeadline& until, bool bWatchData) REQUIRES(Connection().CallMutex());
  // The bytes in the data connection's send queue (not yet acknowledged by the server's TCP).
  int QueuedBytes() const;
  // After an upload's end: waits while the send queue drains, until it is empty or the verdict comes.
  CInetStatus AwaitSent() REQUIRES(Connection().CallMutex());
  // The low-speed rule, once its check is due: fails with ERROR_INTERNET_TIMEOUT when the data has
  // moved too little.
  CInetStatus CheckSpeed() REQUIRES(Connection().CallMutex());
  CDeadline NextSpeedCheck() const;
  // The bytes that have moved: those the server acknowledged (uploads), those received (downloads).
  uint64_t MovedBytes() const REQUIRES(Connection().CallMutex());
  void StartSpeedWatch();
  bool ControlHasPendingInput() const REQUIRES(Connection().CallMutex());
  CIoStep ReadData(void* pBuffer, size_t nSize);
  CIoStep WriteData(const void* pData, size_t nCount);
  CInetStatus SendCloseNotify() REQUIRES(Connection().CallMutex());
  void CloseData();
  CInetStatus WatchControl() REQUIRES(Connection().CallMutex());
  CInetStatus Fill() REQUIRES(Connection().CallMutex());
  CInetStatus SendAll(const char* pData, size_t nCount) REQUIRES(Connection().CallMutex());
  CInetStatus Flush() REQUIRES(Connection().CallMutex());
  // The one place m_eState changes; failure is what kFailed records. Fails with the error the call
  // reports (only for kFailed, or a step that is not allowed).
  CInetStatus Enter(EState eTo, CInetError failure = {}) REQUIRES(Connection().CallMutex());
  // Closes the data connection and reads the server's verdict; from kTransferring only. dataStatus
  // is how the data connection ended.
  CInetStatus Conclude(CInetStatus dataStatus) REQUIRES(Connection().CallMutex());
  // A failure while the data moves: concluded when the server can still tell why, else final.
  CInetError Fail(CInetError error) REQUIRES(Connection().CallMutex());
  // A step's failure, as Fail makes it; success passes.
  CInetStatus FailOn(CInetStatus status) REQUIRES(Connection().CallMutex());
  CInetError Failed() const REQUIRES(Connection().CallMutex());
  // Whether the server may still give its verdict after error (only the data connection broke).
  bool MayHearVerdict(const CInetError& error) REQUIRES(Connection().CallMutex());

  bool IsAbandonable() const REQUIRES(Connection().CallMutex());

  const std::shared_ptr<CFtpConnection> m_pConnection;
  const bool m_bWrite;
  const bool m_bAscii;
  const bool m_bDeleteIfAbandoned;
  std::string m_sVerb;
  std::string m_sPath;        // what STOR or RETR named
  bool m_bStored = false;     // STOR was sent: the server may hold the file
  bool m_bAbandoned = false;
  EState m_eState GUARDED_BY(Connection().CallMutex()) = EState::kOpening;  // written by Enter only
  CSocket m_data;
  std::unique_ptr<CTlsChannel> m_pDataTls;  // FTPS; freed before the data socket closes
  bool m_bDataSecure = false;               // the data connection is (or was) under TLS
  bool m_bDataResumed = false;              // ... resuming the control connection's session
  short m_nReadWait = POLLIN;               // what the next read of the data waits for
  CSocket m_listen;
  CSpeedWatch m_speed;
  std::chrono::steady_clock::time_point m_nextSpeedCheck;
  uint64_t m_nSent = 0;      // upload: bytes the data socket (or TLS) has taken
  uint64_t m_nReceived = 0;  // download: bytes read from the data connection
  std::vector<char> m_buffer;
  size_t m_nHead = 0;  // reading: the next byte to hand out
  size_t m_nTail = 0;  // reading: the end of the bytes held; writing: the bytes gathered
  bool m_bPendingCr = false;  // ASCII download: a CR at the end of the last block
  bool m_bDataEnded = false;
  std::optional<CFtpReply> m_final;  // the server's verdict, once it came
  CInetError m_failure;              // what kFailed recorded
};

// What FtpFindFirstFile returns: nothing to hold but the handle.
class CFindObject final : public CInternetObject {
 public:
  CFindObject(std::shared_ptr<CFtpConnection> pConnection, uintptr_t dwContext)
      : CInternetObject(EHandleType::kFind, std::move(pConnection), dwContext) {}
};

}  // namespace corvisk::inet

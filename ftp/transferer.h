#pragma once
// CFTPTransferer: one synchronous FTP upload or download between a local file and a file on a server,
// with optional resume, rate limit and connection time-out, Abort from any other thread, and
// overridable notifications (status, progress, errors) whose base versions show nothing.
//
// Use: fill in the settings, call Transfer() once, destroy the object. A dialog derives from it and
// overrides OnStatusCallback, HandleError, SetStatus and OnProgress.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/inet/inet.h"
#include "platform/thread.h"
#include "transfer/transfer.h"  // TemporaryRemoteName

namespace corvisk {

class CFTPTransferer {
 public:
  enum AccessType {
    accessPreconfig = 0,  // the system's network settings
    accessDirect = 1,     // a direct connection
    accessProxy = 2,      // through m_sProxy
  };

  // The raw command facility used for resumes; inet::FtpCommand unless a test takes it away.
  using FtpCommandFunction = bool (*)(inet::HINTERNET hConnect, bool fExpectResponse, uint32_t dwFlags,
                                      const std::string& sCommand, uintptr_t dwContext,
                                      inet::HINTERNET* phFtpCommand);

  CFTPTransferer();
  virtual ~CFTPTransferer();
  CFTPTransferer(const CFTPTransferer&) = delete;
  CFTPTransferer& operator=(const CFTPTransferer&) = delete;

  // Settings: set by the owner before Transfer(), never changed by the engine.
  bool m_bDownload = true;    // true: server to local file; false: local file to server
  std::string m_sServer;      // host name or address
  std::string m_sRemoteFile;  // path on the server
  std::string m_sLocalFile;   // local path
  std::string m_sUserName;    // empty: anonymous login (m_sPassword is then not sent)
  std::string m_sPassword;
  uint16_t m_nPort = inet::INTERNET_DEFAULT_FTP_PORT;
  bool m_bBinary = true;            // true: image type; false: ASCII type
  bool m_bPassive = false;          // true: passive data connections
  double m_dBandwidthLimit = 0.0;   // highest average rate in bytes per millisecond; <= 0: no limit
  uint64_t m_nResumeOffset = 0;     // byte offset to start at; 0: the whole file
  uint32_t m_dwConnectTimeout = 0;  // ms for the connection attempt on its own thread; 0: no thread, no limit
  std::string m_sUserAgent;         // empty: the application's name
  std::string m_sProxy;             // used with accessProxy only
  int m_nAccessType = accessPreconfig;
  uint32_t m_dwBufferSize = 1024;  // chunk size of the transfer loop, at least 1
  uint32_t m_dwTimeout = 60000;    // the client's time-out (connect, each reply, the login, each read
                                   // or write without progress), ms; 0: none
  uint32_t m_dwTransferTimeout = 0;  // ms for the whole transfer from the session's start (login, data,
                                     // final reply, rename), however the server paces it; 0: no bound
  // The data's low-speed rule: a transfer whose data moves at fewer than m_nLowSpeedLimit bytes a
  // second over any m_dwLowSpeedTime ms fails with a time-out; a slow line that keeps moving is
  // never cut. m_dwLowSpeedTime 0: the data may stand still for m_dwTimeout.
  uint32_t m_nLowSpeedLimit = 0;
  uint32_t m_dwLowSpeedTime = 0;
  // Upload only: store under a temporary name in the same remote folder and rename it to
  // m_sRemoteFile once the server has confirmed the data, so that readers of m_sRemoteFile see the
  // old file or the whole new one, never a part.
  bool m_bAtomicUpload = false;
  int m_nFTPS = 0;                 // 0: plain FTP; 1 (or any other value): explicit TLS required (FTPS)
  bool m_bFTPSInsecure = false;    // FTPS without verifying the server's certificate

  // The engine's own state. The handles are made and stored under m_csHandles (StoreHandle), so
  // that CloseHandles never closes one while it is being made; Abort reads and closes them without
  // the lock (see Abort), hence atomic.
  std::atomic<inet::HINTERNET> m_hSession{nullptr};
  std::atomic<inet::HINTERNET> m_hConnection{nullptr};
  std::atomic<inet::HINTERNET> m_hRemoteFile{nullptr};
  std::atomic<int32_t> m_lAbort{0};  // 0, then 1 for good once Abort has been called
  CFile m_fileLocal;
  CCriticalSection m_csHandles;
  uint32_t m_dwConnectError GUARDED_BY(m_csHandles) = 0;  // last error of the last failed connection attempt
  // The same attempt's outcome with the server's reply, taken on the thread that made it (the
  // connection thread, with a connection time-out) and handed to the transfer thread by Connect.
  inet::CCallOutcome m_connectOutcome GUARDED_BY(m_csHandles);
  FtpCommandFunction m_pfnFtpCommand = &inet::FtpCommand;

  // Overridable operations, in slot order.
  virtual bool CreateSession();
  virtual bool Connect();
  virtual bool OpenRemoteFile();
  // Runs while Connect holds m_csHandles: on the same thread, or on the connection thread, for
  // which Connect holds the lock while it waits.
  virtual uint32_t DoConnect() REQUIRES(m_csHandles);
  virtual bool RequestResume();
  virtual void OnStatusCallback(inet::HINTERNET hInternet, uint32_t dwInternetStatus,
                                const void* lpvStatusInformation, uint32_t dwStatusInformationLength);
  virtual void HandleError(uint32_t nID, uint32_t dwError);
  virtual void SetStatus(const std::string& sStatus);
  virtual void SetStatusFormat(uint32_t nID, const std::string& sText);
  virtual void SetStatusId(uint32_t nID);
  virtual bool IsAborting() const;
  virtual void OnProgress(uint64_t nBytesDone, bool bSizeKnown, uint64_t nTotalSize);
  virtual bool WriteChunk(const void* pData, uint32_t dwSize);
  virtual bool GetRemoteFileSize(uint64_t& nSize);

  // The whole transfer on the calling thread, with clean-up; true on success (see DoTransfer).
  bool Transfer();
  // From any thread, any number of times: sets the abort flag and closes the handles, so that a call
  // blocked in the client returns at once. Never waits for the transfer thread or the lock.
  void Abort();
  // Closes remote file, connection and session, child before parent, each only when open. Takes
  // m_csHandles; another thread stops a running transfer with Abort instead.
  void CloseHandles();
  void DeleteLocalFile();
  // The message for a failure: string nID with the error text in place of "%1".
  std::string FormatErrorMessage(uint32_t nID, uint32_t dwError) const;
  // The server's last reply on the calling thread, whole, with the password masked.
  std::string LastReplyText() const;
  // Whether m_dwTransferTimeout, when set, has passed since the transfer's session began.
  bool HasRunOutOfTime() const;
  // After a failure with ERROR_FTP_SIZE_MISMATCH: the bytes sent, and those the server holds.
  uint64_t SizeSent() const { return m_nSizeSent; }
  uint64_t SizeStored() const { return m_nSizeStored; }

 protected:
  bool DoTransfer();

 private:
  bool OpenLocalFile();
  bool RunChunkLoop(uint64_t nSize, bool bSizeKnown);
  bool FinishRemoteFile();
  // The name the data is stored under: m_sRemoteFile, or the temporary name of an atomic upload.
  const std::string& StoreName() const { return m_sStoreName.empty() ? m_sRemoteFile : m_sStoreName; }
  bool CheckStoredSize();
  bool RenameStoredFile();
  void DeleteStoredFile();
  void RemoveLeftovers();
  bool ReadLocalFile(void* pBuffer, uint32_t dwWanted, uint32_t& dwRead);
  bool WriteLocalFile(const void* pData, uint32_t dwSize);
  bool FlushLocalFile();
  void LimitRate(uint32_t dwStartTick, uint32_t nBytesDone) const;
  bool SetSessionTimeouts(inet::HINTERNET hSession);
  bool StoreHandle(std::atomic<inet::HINTERNET>& field, inet::HINTERNET h) REQUIRES(m_csHandles);
  void CloseHandlesUnlocked();
  std::string MaskPassword(std::string sText) const;

  bool m_bAbortedBeforeStart = false;  // Abort came before this Transfer began
  std::string m_sStoreName;            // the temporary name of an atomic upload, else empty
  bool m_bStoreStarted = false;        // the server was asked to store under m_sStoreName
  uint32_t m_dwSessionStart = 0;       // GetTickCount when the session's bound began
  uint64_t m_nSizeSent = 0;            // of a size mismatch
  uint64_t m_nSizeStored = 0;
  // The local file is read and written in larger blocks than the chunks: an upload reads ahead,
  // a download gathers. Unread or unwritten bytes are [m_nLocalHead, m_nLocalFill).
  std::vector<char> m_localBuffer;
  size_t m_nLocalHead = 0;
  size_t m_nLocalFill = 0;
};

// The platform's text for an error code: the client's own texts, strerror for errno values; at most
// 4095 characters; empty when the code has none.
std::string GetErrorText(uint32_t dwError);

// Registered with the session: hands a notification to the object given as context; drops
// notifications with context 0.
void StatusCallbackProc(inet::HINTERNET hInternet, uintptr_t dwContext, uint32_t dwInternetStatus,
                        const void* lpvStatusInformation, uint32_t dwStatusInformationLength);

// Entry of the connection thread: DoConnect on the object pParam points to. The transfer thread
// holds the object's m_csHandles for this thread while it waits in Connect; the analysis sees
// locks per thread and cannot follow that.
unsigned ConnectThreadProc(void* pParam) NO_THREAD_SAFETY_ANALYSIS;

}  // namespace corvisk

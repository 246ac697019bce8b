#pragma once
// The seam between the capture cycle and the protocols that move a picture to a server.
//
// A CTransfer is one upload, whatever the protocol. Run connects, puts the local file under the
// remote name and disconnects; with an atomic upload the file is put under a temporary name in the
// same folder first and then renamed over the remote name (where a server will not rename onto an
// existing file, that file is deleted and the rename made again), and a failed upload deletes its
// temporary file again; TemporaryRemoteName is that name for every protocol. CTransferEvents hears
// how it goes: status lines, progress, failures with the server's own words. The progress dialog and the upload hand-off know only these two classes; each
// protocol implements CTransfer in its own folder, and one function in app/ picks the protocol.
//
// Threads: Run and the events run on the thread that calls Run (a protocol may also give status
// lines from a helper thread of its own, as the FTP engine's connection thread does); Abort and
// IsAborting may be called from any thread at any time.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvisk {

// One failure as the user is told it.
struct CTransferError {
  uint32_t nID = 0;          // the string-table text the message is made from
  uint32_t dwCode = 0;       // the protocol's error code
  std::string sServerText;   // the server's own words about it, when it gave any
  std::string sMessage;      // the whole message; never holds the password
};

// What a transfer tells as it goes. The base versions do nothing.
class CTransferEvents {
 public:
  virtual ~CTransferEvents() = default;
  // A step, as its status line ("Connecting to 192.0.2.7", "Uploading the file").
  virtual void OnTransferStatus(const std::string& /*sStatus*/) {}
  // As the data moves: the bytes of this run that the other end has, whether the size is known,
  // and the size. For an upload these are the bytes the server has received, not those this
  // machine has only queued: FTP leaves out what waits in the data socket's send queue (unsent, or
  // not yet acknowledged), SFTP counts the writes the server has confirmed. The whole size is told
  // once the server has confirmed the whole file. The count never goes down.
  virtual void OnTransferProgress(uint64_t /*nDone*/, bool /*bSizeKnown*/, uint64_t /*nTotal*/) {}
  // Each failure once, when it happens. An abort makes calls fail too: ask the transfer's IsAborting.
  virtual void OnTransferError(const CTransferError& /*error*/) {}
};

// What to upload, where to and as whom, the same for every protocol.
struct CTransferJob {
  std::string sServer;     // host name or address
  uint16_t nPort = 0;      // 0: the protocol's own port
  std::string sUserName;   // empty: anonymous, where the protocol has it
  std::string sPassword;   // empty: none
  std::string sLocalFile;
  std::string sRemoteFile;
  bool bAtomic = false;          // through a temporary name, renamed over sRemoteFile at the end
  uint32_t dwTimeout = 60000;    // ms any one step may wait on a silent server; 0: no limit
  // Stalls: an upload whose data moves at fewer than nLowSpeedLimit bytes a second for
  // dwLowSpeedTime ms is given up; a slow line that keeps moving is never cut.
  uint32_t nLowSpeedLimit = 1024;
  uint32_t dwLowSpeedTime = 60000;
  uint32_t dwTotalTimeout = 0;   // ms for the whole upload, every phase included; 0: no bound
};

class CTransfer {
 public:
  CTransfer() = default;
  virtual ~CTransfer() = default;
  CTransfer(const CTransfer&) = delete;
  CTransfer& operator=(const CTransfer&) = delete;

  // Where the events go; nowhere while none is set. Set it before Run.
  void SetEvents(CTransferEvents* pEvents) { m_pEvents = pEvents; }

  // What the transfer is about, as a dialog names it.
  virtual const std::string& Server() const = 0;
  virtual const std::string& RemoteFile() const = 0;
  virtual bool IsDownload() const { return false; }
  // Bytes the transfer starts after, counted in the sizes a dialog shows.
  virtual uint64_t ResumeOffset() const { return 0; }

  // The whole transfer, on the calling thread. true when the file arrived whole; a protocol may also
  // give true when an abort stopped it between two chunks, so a caller counts a transfer as done
  // only when Run gave true and IsAborting is false.
  virtual bool Run() = 0;
  // From any thread, any number of times, without waiting: a call blocked on the server returns at
  // once and Run ends soon.
  virtual void Abort() = 0;
  virtual bool IsAborting() const = 0;

 protected:
  // The events' receiver: the one set, or one that ignores everything.
  CTransferEvents& Events() const;

 private:
  CTransferEvents* m_pEvents = nullptr;
};

// The temporary name an atomic upload of sRemoteFile is stored under, whatever the protocol: the
// same folder, the name with the prefix ".corvisk-" (hidden, and never taken for a picture) and a
// suffix unique to this process and call (".<pid>-<random>-<n>").
std::string TemporaryRemoteName(const std::string& sRemoteFile);

// True when sName, a name in the folder of sRemoteFile, is one that TemporaryRemoteName gives for
// sRemoteFile, in this run or any other: an atomic upload's leftover, which a later upload of the
// same file may remove once it is older than kLeftoverAge. Nothing else ever matches.
bool IsTemporaryNameOf(std::string_view sName, const std::string& sRemoteFile);
// Older than any atomic upload of another run can still be writing it (seconds), unless that run
// has a longer UploadTimeout: then that bound, as the upload's own total time-out says.
inline constexpr int64_t kLeftoverAgeSeconds = 15 * 60;

}  // namespace corvisk

#pragma once
// CTransferProgressDlg: the modal progress dialog of one transfer, whatever its protocol. DoModal
// runs the transfer's Run on a worker thread of its own; the transfer's events land here, and Cancel
// or the close box abort it. The dialog ends when the worker has finished, after showing the last
// error (if any, and if nobody aborted) in a message box.
//
// Threads: the events run on the worker (a status line may come from a helper thread of the
// protocol). They never touch a widget and never wait for the dialog's thread: each text is queued
// to it (QueuedConnection), and so is the finished message, after every text the worker queued, so
// all of them are shown before the dialog ends. Cancel can therefore call Abort at any time without
// meeting a worker that waits for it. Texts set on the dialog's own thread show at once.

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/mutex.h"
#include "platform/thread.h"
#include "transfer/transfer.h"
#include "ui/animatectrl.h"
#include "ui/progressdisplay.h"

class QPushButton;

namespace corvisk {

// The dialog template and its controls.
constexpr int IDD_FTPTRANSFER = 124;
constexpr int IDC_ANIMATE = 1000;
constexpr int IDC_STATUS = 1001;
constexpr int IDC_FILESTATUS = 1002;
constexpr int IDC_PROGRESS = 1003;
constexpr int IDC_TIMELEFT = 1004;
constexpr int IDC_TRANSFERRATE = 1005;

// Posted by the worker once the transfer has returned (WM_APP + 1).
constexpr uint32_t WM_TRANSFER_FINISHED = 0x8001;

class CTransferProgressDlg : public QDialog, public CTransferEvents {
  Q_OBJECT

 public:
  // Without a parent the dialog is modal to the whole application and placed over its active main
  // window, which it does not belong to. The transfer must outlive the dialog.
  explicit CTransferProgressDlg(CTransfer& transfer, QWidget* pParent = nullptr);
  ~CTransferProgressDlg() override;

  // Runs the transfer behind the modal dialog and returns when it has ended and the worker is gone:
  // IDOK when it finished without abort and without error, IDCANCEL otherwise.
  int DoModal();
  // The same as DoModal, for callers that use the Qt name.
  int exec() override;

  // The worker's entry: RunTransfer on the dialog pParam points to; returns 0.
  static unsigned TransferThreadProc(void* pParam);

  // The millisecond tick counter of the progress throttling; GetTickCount unless replaced (tests).
  // Set it before DoModal.
  void SetTickFunction(TickFunction fnTick);

  // The transfer's events (any thread but the dialog's, or the dialog's own).
  void OnTransferStatus(const std::string& sStatus) override;
  void OnTransferProgress(uint64_t nBytesDone, bool bSizeKnown, uint64_t nTotalSize) override;
  void OnTransferError(const CTransferError& error) override;

 protected:
  // Qt's forms of the dialog's messages.
  void closeEvent(QCloseEvent* pEvent) override;  // the close box, Alt+F4
  void reject() override;                         // Esc

  virtual bool OnInitDialog();
  virtual void OnCancel();
  // Worker thread: the transfer, then the finished message.
  virtual void RunTransfer();
  // The progress displays (worker thread); each queues its text to the dialog.
  virtual void SetPercentage(int nPercentage);
  virtual void SetTimeLeft(uint32_t dwSecondsLeft, uint64_t nBytesRead, uint64_t nFileSize);
  virtual void SetTransferRate(double dRate);

  void OnClose(QCloseEvent* pEvent);
  void OnDestroy();
  intptr_t OnThreadFinished(uintptr_t wParam, intptr_t lParam);

  // Queues the message to the dialog's thread; it is handled after everything queued before it.
  void PostMessage(uint32_t nMessage, uintptr_t wParam, intptr_t lParam);
  // Ends the modal loop with IDOK or IDCANCEL.
  void EndDialog(int nResult);

  CTransfer& CurrentTransfer() const { return m_transfer; }

  // The controls of the template (owned here; their parent is the dialog).
  QLabel m_ctrlStatus;
  QLabel m_ctrlTransferRate;
  QLabel m_ctrlTimeLeft;
  QProgressBar m_ctrlProgress;
  QLabel m_ctrlFileStatus;
  CAnimateCtrl m_ctrlAnimate;
  std::string m_sError;              // the last error's message; written by the worker only
  bool m_bTransferFinished = false;  // the finished message has been handled
  // m_nLastBytes, m_nLastPercent, m_dwLastRateTick, m_dwStartTick of the progress display.
  CProgressState m_progress;
  std::unique_ptr<CWorkerThread> m_pTransferThread;

 private:
  void BuildTemplate();
  void PlaceOverOwner();
  void DispatchMessage(uint32_t nMessage, uintptr_t wParam, intptr_t lParam);
  // Runs fn on the dialog's thread later, in the order of the calls, from any thread; never waits.
  // The work goes through a mailbox under a lock of our own and a queued call wakes the dialog,
  // so that the hand-over is plain to see (ThreadSanitizer sees it as well).
  void PostToDialog(std::function<void()> fn);
  // Dialog thread: runs what the mailbox holds, oldest first, one at a time (a message box that
  // one of them shows may drain the rest in its own loop, still in order).
  Q_INVOKABLE void DrainMailbox();

  CTransfer& m_transfer;
  CMutex m_mailboxMutex;
  std::deque<std::function<void()>> m_mailbox GUARDED_BY(m_mailboxMutex);
  QPushButton* m_pCancelButton = nullptr;  // IDCANCEL; a child of the dialog
  TickFunction m_fnGetTickCount;
  bool m_bEnded = false;
  int m_nEndResult = 0;
};

}  // namespace corvisk

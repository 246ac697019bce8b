#include "ui/transferprogressdlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QMainWindow>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <algorithm>

#include "platform/messagebox.h"
#include "platform/stringtable.h"
#include "platform/ticks.h"

namespace corvisk {
namespace {

// Dialog units of a font: a horizontal unit is a quarter of the average width of the Latin letters,
// a vertical unit an eighth of the font's height (the rule of the system the layout was made for).
class CDialogUnits {
 public:
  explicit CDialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int nLetters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_nBaseX = (nLetters / 26 + 1) / 2;
    m_nBaseY = metrics.height();
  }
  int X(int nUnits) const { return Scale(nUnits, m_nBaseX, 4); }
  int Y(int nUnits) const { return Scale(nUnits, m_nBaseY, 8); }
  QRect Rect(int x, int y, int cx, int cy) const { return QRect(X(x), Y(y), X(cx), Y(cy)); }

 private:
  // n * nBase / nDivisor rounded half away from zero.
  static int Scale(int n, int nBase, int nDivisor) { return (2 * n * nBase + nDivisor) / (2 * nDivisor); }
  int m_nBaseX = 0;
  int m_nBaseY = 0;
};

QString ToQString(const std::string& s) { return QString::fromStdString(s); }

void MakeStatic(QLabel& label, const char* pszObjectName) {
  label.setObjectName(QLatin1String(pszObjectName));
  label.setTextFormat(Qt::PlainText);  // a remote file name is never markup
  label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label.setWordWrap(false);
}

// The window a parentless dialog is modal to: the active window, else a visible main window.
QWidget* FindOwnerWindow(const QWidget* pSelf) {
  if (QWidget* pActive = QApplication::activeWindow(); pActive && pActive != pSelf) return pActive;
  for (QWidget* pWidget : QApplication::topLevelWidgets()) {
    if (pWidget != pSelf && pWidget->isVisible() && qobject_cast<QMainWindow*>(pWidget)) return pWidget;
  }
  return nullptr;
}

}  // namespace

CTransferProgressDlg::CTransferProgressDlg(CTransfer& transfer, QWidget* pParent)
    : QDialog(pParent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_ctrlStatus(this),
      m_ctrlTransferRate(this),
      m_ctrlTimeLeft(this),
      m_ctrlProgress(this),
      m_ctrlFileStatus(this),
      m_ctrlAnimate(this),
      m_transfer(transfer),
      m_fnGetTickCount([] { return GetTickCount(); }) {
  BuildTemplate();
}

// The worker, if there still is one, is joined by its own destructor before the controls go.
CTransferProgressDlg::~CTransferProgressDlg() = default;

// The template, in dialog units of the desktop's font: 228 x 143 with these controls.
void CTransferProgressDlg::BuildTemplate() {
  const CDialogUnits du(font());
  setWindowTitle(QStringLiteral("File Download"));
  setFixedSize(du.X(228), du.Y(143));

  m_ctrlAnimate.setObjectName(QStringLiteral("IDC_ANIMATE"));
  m_ctrlAnimate.setGeometry(du.Rect(7, 7, 192, 32));

  MakeStatic(m_ctrlStatus, "IDC_STATUS");
  m_ctrlStatus.setGeometry(du.Rect(7, 47, 214, 8));
  MakeStatic(m_ctrlFileStatus, "IDC_FILESTATUS");
  m_ctrlFileStatus.setGeometry(du.Rect(7, 60, 214, 8));

  m_ctrlProgress.setObjectName(QStringLiteral("IDC_PROGRESS"));
  m_ctrlProgress.setGeometry(du.Rect(7, 74, 214, 10));
  m_ctrlProgress.setTextVisible(false);
  m_ctrlProgress.setValue(0);

  // The two labels and their values, in two rows. Fonts wider than the one the template was made
  // for would clip the labels, so a label grows to its text and both values move right together.
  auto* pTimeLeftLabel = new QLabel(QStringLiteral("Estimated time left:"), this);
  auto* pRateLabel = new QLabel(QStringLiteral("Transfer rate:"), this);
  MakeStatic(*pTimeLeftLabel, "TimeLeftLabel");
  MakeStatic(*pRateLabel, "TransferRateLabel");
  QRect timeLeftLabel = du.Rect(7, 91, 60, 8);
  QRect rateLabel = du.Rect(7, 104, 43, 8);
  QRect timeLeft = du.Rect(79, 91, 142, 8);
  QRect rate = du.Rect(80, 104, 141, 8);
  const QFontMetrics metrics(font());
  timeLeftLabel.setWidth(std::max(timeLeftLabel.width(), metrics.horizontalAdvance(pTimeLeftLabel->text()) + 1));
  rateLabel.setWidth(std::max(rateLabel.width(), metrics.horizontalAdvance(pRateLabel->text()) + 1));
  const int nValuesLeft = std::max(timeLeftLabel.right(), rateLabel.right()) + du.X(4);
  if (nValuesLeft > timeLeft.left()) {
    timeLeft.setLeft(nValuesLeft);
    rate.setLeft(nValuesLeft);
  }
  pTimeLeftLabel->setGeometry(timeLeftLabel);
  pRateLabel->setGeometry(rateLabel);
  MakeStatic(m_ctrlTimeLeft, "IDC_TIMELEFT");
  m_ctrlTimeLeft.setGeometry(timeLeft);
  MakeStatic(m_ctrlTransferRate, "IDC_TRANSFERRATE");
  m_ctrlTransferRate.setGeometry(rate);

  // The only button: Cancel, also the default one, so Enter and Esc both cancel.
  m_pCancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  m_pCancelButton->setObjectName(QStringLiteral("IDCANCEL"));
  m_pCancelButton->setGeometry(du.Rect(171, 122, 50, 14));
  m_pCancelButton->setDefault(true);
  QObject::connect(m_pCancelButton, &QPushButton::clicked, this, [this] { OnCancel(); });
}

void CTransferProgressDlg::SetTickFunction(TickFunction fnTick) { m_fnGetTickCount = std::move(fnTick); }

int CTransferProgressDlg::exec() { return DoModal(); }

int CTransferProgressDlg::DoModal() {
  m_bEnded = false;
  m_transfer.SetEvents(this);
  PlaceOverOwner();
  OnInitDialog();
  const int nResult = m_bEnded ? m_nEndResult : QDialog::exec();
  if (!m_bTransferFinished && m_pTransferThread) {
    // The modal loop was ended from outside (the application quits): stop the transfer, and drop
    // what the worker queued, so that no late message box appears.
    m_transfer.Abort();
    OnDestroy();
    CMutexLocker lock(m_mailboxMutex);
    m_mailbox.clear();
    return IDCANCEL;
  }
  OnDestroy();
  return nResult == IDOK ? IDOK : IDCANCEL;
}

// A parentless dialog belongs to no window, but it stays above the active main window, centred on it.
void CTransferProgressDlg::PlaceOverOwner() {
  if (parentWidget()) return;
  QWidget* pOwner = FindOwnerWindow(this);
  if (!pOwner) return;
  winId();
  if (QWindow* pWindow = windowHandle(); pWindow && pOwner->windowHandle()) {
    pWindow->setTransientParent(pOwner->windowHandle());
  }
  QRect frame = rect();
  frame.moveCenter(pOwner->frameGeometry().center());
  if (const QScreen* pScreen = pOwner->screen()) {
    const QRect available = pScreen->availableGeometry();
    frame.moveLeft(std::max(available.left(), std::min(frame.left(), available.right() - frame.width())));
    frame.moveTop(std::max(available.top(), std::min(frame.top(), available.bottom() - frame.height())));
  }
  move(frame.topLeft());
}

bool CTransferProgressDlg::OnInitDialog() {
  m_sError.clear();
  m_progress.m_nLastPercent = -1;
  m_progress.m_nLastBytes = 0;

  const bool bDownload = m_transfer.IsDownload();
  if (!bDownload) setWindowTitle(ToQString(LoadString(IDS_FILE_UPLOAD)));
  m_ctrlProgress.setRange(0, 100);
  m_ctrlAnimate.Open(IDR_TRANSFER_AVI);
  m_ctrlFileStatus.setText(
      ToQString(FormatString2(bDownload ? IDS_FILE_FROM_SERVER : IDS_FILE_TO_SERVER, m_transfer.RemoteFile(),
                              m_transfer.Server())));
  m_ctrlAnimate.Play(0, CAnimateCtrl::kLastFrame, -1);

  m_pTransferThread = CWorkerThread::CreateSuspended([this] { return TransferThreadProc(this); });
  if (!m_pTransferThread) {
    EndDialog(IDCANCEL);
  } else {
    m_pTransferThread->Resume();
  }
  return true;
}

unsigned CTransferProgressDlg::TransferThreadProc(void* pParam) {
  static_cast<CTransferProgressDlg*>(pParam)->RunTransfer();
  return 0;
}

void CTransferProgressDlg::RunTransfer() {
  m_transfer.Run();
  PostMessage(WM_TRANSFER_FINISHED, 0, 0);
}

void CTransferProgressDlg::PostToDialog(std::function<void()> fn) {
  {
    CMutexLocker lock(m_mailboxMutex);
    m_mailbox.push_back(std::move(fn));
  }
  QMetaObject::invokeMethod(this, "DrainMailbox", Qt::QueuedConnection);
}

void CTransferProgressDlg::DrainMailbox() {
  for (;;) {
    std::function<void()> fn;
    {
      CMutexLocker lock(m_mailboxMutex);
      if (m_mailbox.empty()) return;
      fn = std::move(m_mailbox.front());
      m_mailbox.pop_front();
    }
    fn();
  }
}

void CTransferProgressDlg::PostMessage(uint32_t nMessage, uintptr_t wParam, intptr_t lParam) {
  PostToDialog([this, nMessage, wParam, lParam] { DispatchMessage(nMessage, wParam, lParam); });
}

void CTransferProgressDlg::DispatchMessage(uint32_t nMessage, uintptr_t wParam, intptr_t lParam) {
  if (nMessage == WM_TRANSFER_FINISHED) OnThreadFinished(wParam, lParam);
}

intptr_t CTransferProgressDlg::OnThreadFinished(uintptr_t, intptr_t) {
  m_bTransferFinished = true;
  m_ctrlAnimate.Stop();
  if (m_transfer.IsAborting()) {
    EndDialog(IDCANCEL);  // errors the abort caused are never shown
  } else if (!m_sError.empty()) {
    AfxMessageBox(m_sError);
    EndDialog(IDCANCEL);
  } else {
    EndDialog(IDOK);
  }
  return 0;
}

void CTransferProgressDlg::EndDialog(int nResult) {
  m_bEnded = true;
  m_nEndResult = nResult;
  done(nResult);
}

void CTransferProgressDlg::OnCancel() {
  m_transfer.Abort();
  m_pCancelButton->setEnabled(false);
  OnTransferStatus(LoadString(IDS_ABORTING));
}

void CTransferProgressDlg::reject() { OnCancel(); }

void CTransferProgressDlg::closeEvent(QCloseEvent* pEvent) { OnClose(pEvent); }

void CTransferProgressDlg::OnClose(QCloseEvent* pEvent) {
  if (m_bTransferFinished) {
    QDialog::closeEvent(pEvent);
    return;
  }
  OnCancel();
  pEvent->ignore();
}

void CTransferProgressDlg::OnDestroy() {
  if (m_pTransferThread) {
    m_pTransferThread->Wait();
    m_pTransferThread.reset();
  }
}

// The dialog's own status (IDS_ABORTING) shows at once. A worker's status that is still queued when
// the abort comes is out of date by then and is dropped, so the aborting status stays.
void CTransferProgressDlg::OnTransferStatus(const std::string& sStatus) {
  if (QThread::currentThread() == thread()) {
    m_ctrlStatus.setText(ToQString(sStatus));
    return;
  }
  PostToDialog([this, sText = ToQString(sStatus)] {
    if (!m_transfer.IsAborting()) m_ctrlStatus.setText(sText);
  });
}

void CTransferProgressDlg::OnTransferError(const CTransferError& error) { m_sError = error.sMessage; }

void CTransferProgressDlg::OnTransferProgress(uint64_t nBytesDone, bool bSizeKnown, uint64_t nTotalSize) {
  const CProgressUpdate update = AdvanceProgress(m_progress, nBytesDone, bSizeKnown, nTotalSize,
                                                 m_transfer.ResumeOffset(), m_fnGetTickCount);
  if (update.nPercent) SetPercentage(*update.nPercent);
  if (update.dRate) SetTransferRate(*update.dRate);
  if (update.timeLeft) SetTimeLeft(update.timeLeft->dwSeconds, update.timeLeft->nDone, update.timeLeft->nTotal);
}

void CTransferProgressDlg::SetPercentage(int nPercentage) {
  PostToDialog([this, nPercentage, sCaption = ToQString(FormatPercentageCaption(nPercentage, m_transfer.RemoteFile()))] {
    m_ctrlProgress.setValue(nPercentage);
    setWindowTitle(sCaption);
  });
}

void CTransferProgressDlg::SetTimeLeft(uint32_t dwSecondsLeft, uint64_t nBytesRead, uint64_t nFileSize) {
  PostToDialog([this, sText = ToQString(FormatTimeLeftLine(dwSecondsLeft, nBytesRead, nFileSize))] {
    m_ctrlTimeLeft.setText(sText);
  });
}

void CTransferProgressDlg::SetTransferRate(double dRate) {
  PostToDialog([this, sText = ToQString(FormatTransferRate(dRate))] { m_ctrlTransferRate.setText(sText); });
}

}  // namespace corvisk

/*
 * Routes each message to one of three outlets, tried in this order: the hook if one is set, a
 * modal Qt box if one can be shown, otherwise a line on standard error. Questions use only the box
 * and count as declined without it. Open boxes are kept in a list so that shutdown can close them,
 * and a flag that is never cleared sends later messages to standard error.
 */
#include "platform/messagebox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "platform/appinfo.h"
#include "platform/headless.h"
#include "platform/mutex.h"

namespace corvisk {
namespace {

CMutex g_hookMutex;
std::function<void(const std::string&)> g_hook GUARDED_BY(g_hookMutex);

// The boxes open now, innermost last; used on the window's thread only.
std::vector<QMessageBox*> g_openBoxes;
std::atomic<bool> g_bBoxesEnded{false};

void WriteMessageLine(const std::string& sText) {
  // The line is built whole and written with one call, so that output from other threads cannot
  // land inside it.
  const std::string sLine = GetApplicationName() + ": " + MessageLine(sText) + "\n";
  std::fwrite(sLine.data(), 1, sLine.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string MessageLine(const std::string& sText) {
  std::string sLine;
  sLine.reserve(sText.size());
  for (size_t i = 0; i < sText.size(); ++i) {
    const char c = sText[i];
    if (c == '\r' || c == '\n') {
      // A CR LF pair counts as one break: "a\r\nb" becomes "a b", while "a\n\nb" keeps two blanks.
      if (c == '\r' && i + 1 < sText.size() && sText[i + 1] == '\n') ++i;
      sLine += ' ';
    } else {
      sLine += c;
    }
  }
  while (!sLine.empty() && (sLine.back() == ' ' || sLine.back() == '\t')) sLine.pop_back();
  return sLine;
}

namespace {

// Whether a box can be shown: a display, and the boxes not ended.
bool CanShowBox() { return QApplication::instance() && !IsHeadless() && !g_bBoxesEnded; }

// Runs the box modally, where EndMessageBoxes can reach it; the button chosen.
int RunBox(QMessageBox& box) {
  g_openBoxes.push_back(&box);
  const int nResult = box.exec();
  g_openBoxes.erase(std::find(g_openBoxes.begin(), g_openBoxes.end(), &box));
  return nResult;
}

// Returns a copy, so the hook runs without the mutex held: it may itself call SetMessageBoxHook
// without deadlock, and a replacement does not destroy it in mid-call.
std::function<void(const std::string&)> Hook() {
  CMutexLocker lock(g_hookMutex);
  return g_hook;
}

}  // namespace

int AfxMessageBox(const std::string& sText) {
  if (const auto hook = Hook()) {
    hook(sText);
    return IDOK;
  }
  if (!CanShowBox()) {
    WriteMessageLine(sText);
    return IDOK;
  }
  QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kMessageBoxTitle), QString::fromStdString(sText),
                  QMessageBox::Ok, QApplication::activeWindow());
  RunBox(box);
  return IDOK;
}

int AfxMessageBox(const std::string& sNote, const std::string& sText) {
  if (sNote.empty()) return AfxMessageBox(sText);
  // The joined form is not used for standard error, where MessageLine would turn the break into a
  // blank and sText would no longer start a line.
  if (Hook() || CanShowBox()) return AfxMessageBox(sNote + "\n" + sText);
  WriteMessageLine(sNote);
  WriteMessageLine(sText);
  return IDOK;
}

bool AskQuestion(const std::string& sText, const std::string& sYes, const std::string& sNo) {
  // A hook is not given the question; its presence alone makes the answer false.
  if (Hook() || !CanShowBox()) return false;
  QMessageBox box(QMessageBox::Question, QString::fromLatin1(kMessageBoxTitle), QString::fromStdString(sText),
                  QMessageBox::NoButton, QApplication::activeWindow());
  QPushButton* pYes = box.addButton(QString::fromStdString(sYes), QMessageBox::AcceptRole);
  box.addButton(QString::fromStdString(sNo), QMessageBox::RejectRole);
  box.setDefaultButton(pYes);
  RunBox(box);
  // For buttons added with their own texts exec() returns an opaque value, so the clicked button
  // itself is compared.
  return box.clickedButton() == pYes;
}

void EndMessageBoxes() {
  // Set before the boxes are closed, so code that resumes after its box cannot open another.
  // done() only asks each exec() to return; RunBox removes its entry later, so the list does not
  // change during the loop.
  g_bBoxesEnded = true;
  for (QMessageBox* pBox : g_openBoxes) pBox->done(QMessageBox::Ok);
}

void SetMessageBoxHook(std::function<void(const std::string&)> fn) {
  CMutexLocker lock(g_hookMutex);
  g_hook = std::move(fn);
}

}  // namespace corvisk

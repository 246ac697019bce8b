/*
 * Routes a message to the hook if one is set, to standard error when no window can be shown, or
 * else to a modal box. AfxMessageBox tries them in that order and returns IDOK from each. While a
 * box runs, its address stands in a shared list, which is how EndMessageBoxes reaches boxes whose
 * calls have not returned yet.
 */
#include "platform/messagebox.h"

#include <QApplication>
#include <QMessageBox>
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
      // A CRLF pair counts as one break: "a\r\nb" gives "a b", with one blank.
      if (c == '\r' && i + 1 < sText.size() && sText[i + 1] == '\n') ++i;
      sLine += ' ';
    } else {
      sLine += c;
    }
  }
  while (!sLine.empty() && (sLine.back() == ' ' || sLine.back() == '\t')) sLine.pop_back();
  return sLine;
}

int AfxMessageBox(const std::string& sText) {
  std::function<void(const std::string&)> hook;
  {
    CMutexLocker lock(g_hookMutex);
    // The hook is copied so that it runs without the lock; a hook that calls SetMessageBoxHook or
    // AfxMessageBox would otherwise deadlock.
    hook = g_hook;
  }
  if (hook) {
    hook(sText);
    return IDOK;
  }
  if (!QApplication::instance() || IsHeadless() || g_bBoxesEnded) {
    WriteMessageLine(sText);
    return IDOK;
  }
  QMessageBox box(QMessageBox::Warning, QString::fromStdString(GetApplicationName()), QString::fromStdString(sText),
                  QMessageBox::Ok, QApplication::activeWindow());
  g_openBoxes.push_back(&box);
  box.exec();
  g_openBoxes.erase(std::find(g_openBoxes.begin(), g_openBoxes.end(), &box));
  return IDOK;
}

void EndMessageBoxes() {
  g_bBoxesEnded = true;
  // Each entry is erased only after its exec() returns in AfxMessageBox, so the list keeps its
  // size during this loop.
  for (QMessageBox* pBox : g_openBoxes) pBox->done(QMessageBox::Ok);
}

void SetMessageBoxHook(std::function<void(const std::string&)> fn) {
  CMutexLocker lock(g_hookMutex);
  g_hook = std::move(fn);
}

}  // namespace corvisk

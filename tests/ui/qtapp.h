#pragma once
// The QApplication of a widget test binary, and waiting for a condition while the event loop runs.

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace corvisk::test {

// Made on first use, on the offscreen platform unless the environment names another one, and kept
// for the whole process (Qt's globals outlive the tests).
inline QApplication& TestApplication() {
  static QApplication* pApp = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char sName[] = "corvisk_ui_tests";
    static char* argv[] = {sName, nullptr};
    return new QApplication(argc, argv);
  }();
  return *pApp;
}

// Runs the event loop until fnDone returns true or nTimeoutMs pass; the last value of fnDone.
inline bool ProcessEventsUntil(const std::function<bool()>& fnDone, int nTimeoutMs = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!fnDone()) {
    if (clock.elapsed() > nTimeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Runs the event loop for a while: everything queued so far is delivered.
inline void ProcessEventsFor(int nMs) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < nMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

}  // namespace corvisk::test

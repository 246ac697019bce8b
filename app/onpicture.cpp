// "OnPicture": the command the user names, run after each save and each upload of a picture while
// the picture's file is still there, bounded by "OnPictureTimeout".
#include <QEventLoop>
#include <QMetaObject>

#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "app/mainframe.h"
#include "app/termination.h"
#include "hook/commandline.h"
#include "hook/hookprocess.h"
#include "platform/appinfo.h"

namespace corvisk {
namespace {

// How the command ended, as the warning and the -v line say it after "OnPicture ".
std::string OnPictureEndText(const CHookEnd& end, int nTimeoutSeconds) {
  switch (end.eEnd) {
    case EHookEnd::Exited:
      return "exited with status " + std::to_string(end.nCode);
    case EHookEnd::Killed: {
      const char* pszSignal = ::sigdescr_np(end.nCode);
      return "was killed by signal " + std::to_string(end.nCode) + (pszSignal ? " (" + std::string(pszSignal) + ")" : "");
    }
    case EHookEnd::TimedOut:
      return "did not end within OnPictureTimeout=" + std::to_string(nTimeoutSeconds) + " s and was stopped";
    case EHookEnd::Stopped:
      return "was stopped as the program ends";
  }
  return {};
}

// While it lives, a termination signal stops the command. The watcher's abort slot is free: the
// upload before the command has returned.
class CStopOnTermination {
 public:
  explicit CStopOnTermination(CHookProcess& process) {
    CTerminationWatcher* pWatcher = GetTerminationWatcher();
    if (!pWatcher) return;
    pWatcher->SetAbortHandler([&process] { process.Stop(); });
    if (pWatcher->Signalled()) process.Stop();  // one that came before the handler was there
  }
  ~CStopOnTermination() {
    if (CTerminationWatcher* pWatcher = GetTerminationWatcher()) pWatcher->SetAbortHandler({});
  }
  CStopOnTermination(const CStopOnTermination&) = delete;
  CStopOnTermination& operator=(const CStopOnTermination&) = delete;
};

// Waits for the command on a thread of its own, while the window's thread goes on with its events
// in a local loop: the window paints, the watchdog's pings go on, a tick of the timers is dropped
// as during any capture, and a close waits for the capture's end. The command's output goes to
// standard error line by line as it comes.
CHookEnd WaitWithEventsGoingOn(CHookProcess& process) {
  QEventLoop loop;
  std::optional<CHookEnd> end;
  const std::string sPrefix = GetApplicationName() + ": OnPicture: ";
  std::thread waiter([&process, &loop, &end, sPrefix] {
    end = process.Wait([&sPrefix](const std::string& sLine) {
      std::fprintf(stderr, "%s%s\n", sPrefix.c_str(), sLine.c_str());
    });
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  {
    const CStopOnTermination stopOnTermination(process);
    loop.exec();
  }
  waiter.join();
  return *end;
}

}  // namespace

void CMainFrame::RunOnPicture(const std::string& sPicture, const std::string& sRemote) {
  if (m_sOnPicture.empty()) return;
  // A run that is ending starts nothing more.
  if (const CTerminationWatcher* pWatcher = GetTerminationWatcher(); pWatcher && pWatcher->Signalled()) return;
  auto words = SplitCommandLine(m_sOnPicture);
  if (words.IsError()) return;  // refused at start
  CHookCommand command;
  command.vArgs = words.ReleaseValue();
  command.vArgs.push_back(sPicture);
  const char* pszResult = *m_outcome.pszVerb ? m_outcome.pszVerb : "failed";
  command.vEnvironment = {{"CORVISK_PICTURE", sPicture}, {"CORVISK_REMOTE", sRemote}, {"CORVISK_RESULT", pszResult}};
  command.timeout = std::chrono::seconds(m_nOnPictureTimeout);
  auto started = CHookProcess::Start(command);
  if (started.IsError()) {
    PrintWarning("OnPicture cannot be run: " + command.vArgs.front() + ": " + std::strerror(started.Error().nErrno));
    return;
  }
  const CHookEnd end = WaitWithEventsGoingOn(*started.Value());
  const std::string sEnd = OnPictureEndText(end, m_nOnPictureTimeout);
  const bool bSucceeded = end.eEnd == EHookEnd::Exited && end.nCode == 0;
  if (!bSucceeded && end.eEnd != EHookEnd::Stopped) PrintWarning("OnPicture " + sEnd);
  if (m_bVerbose) {
    std::printf("%s: OnPicture %s in %.2f s\n", GetApplicationName().c_str(), sEnd.c_str(),
                std::chrono::duration<double>(end.elapsed).count());
    std::fflush(stdout);
  }
}

}  // namespace corvisk

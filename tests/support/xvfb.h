#pragma once
// A private X server for tests that need a real display: Xvfb on a display number it picks itself,
// ended when the object goes.

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace corvisk::test {

class CXvfbServer {
 public:
  CXvfbServer() = default;
  ~CXvfbServer();
  CXvfbServer(const CXvfbServer&) = delete;
  CXvfbServer& operator=(const CXvfbServer&) = delete;

  // Starts Xvfb with one 1280 x 800 screen and waits up to 20 s for it; false with the reason.
  bool Start(std::string* psError);
  // The value for DISPLAY, such as ":3".
  const std::string& Display() const { return m_sDisplay; }
  // Sets DISPLAY to this server in env, and, for the sanitizer build, the leak suppressions of the
  // libraries a display brings (what they keep until exit is not the program's).
  void PutInto(std::map<std::string, std::string>& env) const;
  void Stop();

 private:
  std::string m_sDisplay;
  int m_pid = -1;
};

// LSAN_OPTIONS for a program shown on the X server (sanitizer build): what the display's libraries
// keep until exit is not the program's.
std::string DisplayLeakOptions();

// What RunUntilWindowThenSignal saw.
struct CWindowRunResult {
  bool bWindowShown = false;  // the window appeared within 20 s
  CRunResult run;             // the program's status and output; 137 when it did not end 20 s after the signal
};

// Starts argv with env (DISPLAY set to the server's) in sWorkDir, waits until nWindows windows titled
// sTitle are shown, then sends the program the signal sSignal ("TERM", "INT").
CWindowRunResult RunUntilWindowThenSignal(const CXvfbServer& xvfb, const std::vector<std::string>& argv,
                                          std::map<std::string, std::string> env, const std::string& sWorkDir,
                                          const std::string& sTitle, const std::string& sSignal, int nWindows = 1);

}  // namespace corvisk::test

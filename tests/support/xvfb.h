#pragma once
// A private X server for tests that need a real display: Xvfb on a display number it picks itself,
// ended when the object goes.

#include <string>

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
  void Stop();

 private:
  std::string m_sDisplay;
  int m_pid = -1;
};

}  // namespace corvisk::test

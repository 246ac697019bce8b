// One QGuiApplication on the offscreen platform for every test of this binary.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <memory>

namespace {

class CQtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { m_pApp = std::make_unique<QGuiApplication>(m_nArgc, m_apszArgv); }
  void TearDown() override { m_pApp.reset(); }

 private:
  int m_nArgc = 1;
  char m_szName[16] = "caption_tests";
  char* m_apszArgv[2] = {m_szName, nullptr};
  std::unique_ptr<QGuiApplication> m_pApp;
};

// gtest owns the environment.
[[maybe_unused]] ::testing::Environment* const g_pQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new CQtEnvironment);

}  // namespace

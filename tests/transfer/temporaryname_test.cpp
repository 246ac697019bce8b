// The temporary name of an atomic upload, which the FTP and the SFTP transfer both store under.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "transfer/transfer.h"

namespace corvisk {
namespace {

TEST(TemporaryRemoteNameTest, SameFolderHiddenAndUnique) {
  const std::string sPid = std::to_string(::getpid());
  const std::string a = TemporaryRemoteName("/web/cam.jpg");
  const std::string b = TemporaryRemoteName("/web/cam.jpg");
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(/web/\.corvisk-cam\.jpg\.)" + sPid + R"(-[0-9a-f]{8}-\d+)"))) << a;
  EXPECT_EQ(TemporaryRemoteName("/var/www/cam/pic.jpg").rfind("/var/www/cam/.corvisk-pic.jpg." + sPid + "-", 0), 0u);
  EXPECT_EQ(TemporaryRemoteName("cam.jpg").rfind(".corvisk-cam.jpg." + sPid + "-", 0), 0u);
  EXPECT_EQ(TemporaryRemoteName("/cam.jpg").rfind("/.corvisk-cam.jpg." + sPid + "-", 0), 0u);
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) names.insert(TemporaryRemoteName("/a/b.jpg"));
  EXPECT_EQ(names.size(), 100u);
}

// Only the names an atomic upload of that very file makes are its leftovers; a user's file never is.
TEST(TemporaryRemoteNameTest, LeftoversAreOnlyTheProgramsOwnNamesForThatFile) {
  const std::string sMade = TemporaryRemoteName("/web/cam.jpg");
  EXPECT_TRUE(IsTemporaryNameOf(sMade.substr(sMade.rfind('/') + 1), "/web/cam.jpg")) << sMade;
  EXPECT_TRUE(IsTemporaryNameOf(".corvisk-cam.jpg.4242-0badf00d-7", "cam.jpg"));
  for (const char* pszName : {
           "cam.jpg", ".corvisk-cam.jpg", ".corvisk-cam.jpg.", ".corvisk-cam.jpg.4242-0badf00d-",
           ".corvisk-cam.jpg.4242-0badf00d-7x", ".corvisk-cam.jpg.4242-0BADF00D-7", ".corvisk-cam.jpg.4242-badf00d-7",
           ".corvisk-cam.jpg.4242-0badf00d-7.jpg", ".corvisk-cam.jpg.x-0badf00d-7", ".corvisk-other.jpg.4242-0badf00d-7",
           ".corvisk-cam.jpg.bak", "holiday.jpg", ".corvisk-cam.jpg.4242-0badf00d-7/x",
       }) {
    EXPECT_FALSE(IsTemporaryNameOf(pszName, "/web/cam.jpg")) << pszName;
  }
}

}  // namespace
}  // namespace corvisk

#include "platform/stringtable.h"

#include <gtest/gtest.h>

namespace corvisk {
namespace {

TEST(StringTableTest, InsertsReplaceOnlyTheirMarkers) {
  EXPECT_EQ(FormatString1(115, "42"), "42% of  Completed");  // an absent insert counts as empty
  EXPECT_EQ(FormatString2(115, "42", "/web/cam.jpg"), "42% of /web/cam.jpg Completed");
  EXPECT_EQ(FormatString2(102, "/a", "host"), "/a from host");
  EXPECT_EQ(FormatInserts("100%% %3 %", "x"), "100%%  %");
  EXPECT_EQ(FormatString1(111, "%2 stays"), "An error occurred connecting to the server, Error:%2 stays");
}

TEST(StringTableTest, TextsAreExact) {
  EXPECT_EQ(LoadString(132), "An error occured while opening the file to be downloaded, Error:%1");
  EXPECT_EQ(LoadString(133), "Aborting transfer");
  EXPECT_EQ(LoadString(135), "File Upload");
  EXPECT_EQ(LoadString(999), "");
}

}  // namespace
}  // namespace corvisk

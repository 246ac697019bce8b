/*
 * Checks how a message becomes a single line and how a hook receives the text of a box.
 */
#include "platform/messagebox.h"

#include <gtest/gtest.h>

namespace corvisk {
namespace {

TEST(MessageBoxTest, HeadlessLineFlattensLineBreaks) {
  EXPECT_EQ(MessageLine("one"), "one");
  EXPECT_EQ(MessageLine("550 No such file.\r\n"), "550 No such file.");
  // CR LF counts as one break and gives one space.
  EXPECT_EQ(MessageLine("a\r\nb\nc\rd"), "a b c d");
}

TEST(MessageBoxTest, HookReceivesTheTextAndTheBoxReturnsOk) {
  std::string sSeen;
  SetMessageBoxHook([&](const std::string& s) { sSeen = s; });
  EXPECT_EQ(AfxMessageBox("hello"), IDOK);
  // Cleared before sSeen goes away, as the lambda refers to it.
  SetMessageBoxHook({});
  EXPECT_EQ(sSeen, "hello");
}

}  // namespace
}  // namespace corvisk

/*
 * Checks how errors are reported: the texts that belong to error numbers, and the last error and
 * the last server response as state kept per thread. The thread tests do part of their work on a
 * fresh thread, since only a thread that has made no call yet is sure to show the starting values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/inet/inet.h"

namespace corvisk::inet {
namespace {

TEST(ErrorTextTest, OwnTextsErrnoTextsAndUnknownCodes) {
  for (const uint32_t dwError :
       {ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, ERROR_TIMEOUT, ERROR_CALL_NOT_IMPLEMENTED,
        ERROR_INTERNET_TIMEOUT, ERROR_INTERNET_EXTENDED_ERROR, ERROR_INTERNET_NAME_NOT_RESOLVED,
        ERROR_INTERNET_INCORRECT_USER_NAME, ERROR_INTERNET_INCORRECT_PASSWORD, ERROR_INTERNET_LOGIN_FAILURE,
        ERROR_INTERNET_OPERATION_CANCELLED, ERROR_INTERNET_CANNOT_CONNECT, ERROR_INTERNET_CONNECTION_ABORTED,
        ERROR_INTERNET_CONNECTION_RESET, ERROR_FTP_TRANSFER_IN_PROGRESS, ERROR_FTP_NO_PASSIVE_MODE,
        ERROR_HTTP_INVALID_SERVER_RESPONSE, ERROR_INTERNET_SEC_CERT_DATE_INVALID, ERROR_INTERNET_SEC_CERT_CN_INVALID,
        ERROR_INTERNET_INVALID_CA, ERROR_INTERNET_SEC_INVALID_CERT, ERROR_INTERNET_SECURITY_CHANNEL_ERROR,
        ERROR_FTP_TLS_NOT_OFFERED, ERROR_FTP_SIZE_MISMATCH}) {
    EXPECT_FALSE(GetInetErrorText(dwError).empty()) << dwError;
  }
  EXPECT_EQ(GetInetErrorText(ECONNREFUSED), "Connection refused.");
  EXPECT_EQ(GetInetErrorText(ENOENT), "No such file or directory.");
  // A number with neither a text of its own nor an errno text gives an empty string, so a caller
  // can tell it from a known one.
  EXPECT_EQ(GetInetErrorText(12999), "");
  EXPECT_EQ(GetInetErrorText(5000), "");
}

TEST(LastErrorTest, BelongsToTheThread) {
  SetLastError(ERROR_INTERNET_TIMEOUT);
  // Starts non-zero, so the ERROR_SUCCESS seen below must have come from the new thread.
  uint32_t dwOther = 1;
  std::thread([&] { dwOther = GetLastError(); }).join();
  EXPECT_EQ(dwOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
}

TEST(LastResponseTest, EmptyBeforeAnyReply) {
  std::thread([] {
    // Code, length and buffer start filled, which proves that the call writes all three.
    uint32_t nCode = 7, nLength = 5;
    char szText[5] = "xxxx";
    EXPECT_TRUE(InternetGetLastResponseInfo(&nCode, szText, &nLength));
    EXPECT_EQ(nCode, 0u);
    EXPECT_EQ(nLength, 0u);
    EXPECT_STREQ(szText, "");
    EXPECT_FALSE(InternetGetLastResponseInfo(&nCode, szText, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }).join();
}

}  // namespace
}  // namespace corvisk::inet

#pragma once
// The rules for text the client sends on the control connection, and the formatting of the data
// connection commands. Pure, like the reply parser.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvisk::inet {

// The longest path, user name, password or raw command the client sends.
constexpr size_t kMaxCommandArgumentBytes = 1024;

// The length of the valid UTF-8 sequence that starts at text[nPos] (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and code points over U+10FFFF are not).
size_t Utf8SequenceLength(std::string_view text, size_t nPos);
bool IsValidUtf8(std::string_view text);

// Whether text may be put on the control connection: valid UTF-8, no control character (so no CR,
// LF or NUL can end the command early or smuggle in a second one), at most
// kMaxCommandArgumentBytes bytes, and not empty unless bAllowEmpty. ERROR_SUCCESS or
// ERROR_INVALID_PARAMETER.
uint32_t CheckCommandText(std::string_view text, bool bAllowEmpty = false);

// The argument of EPRT: "|1|192.0.2.1|5000|" or "|2|::1|5000|" (nFamily 1 or 2, as the command has it).
std::string FormatEprtArgument(int nFamily, std::string_view sAddress, uint16_t nPort);
// The argument of PORT: "192,0,2,1,19,136".
std::string FormatPortArgument(const uint8_t aHost[4], uint16_t nPort);

// The one rule for a password in text from outside (an FTP server's reply, an SFTP server's or the
// SSH library's message): every occurrence, however short the password, becomes "********", left to
// right without overlaps. sSecret empty: the text unchanged.
// Only for the outside part, before it is put into the program's own words: never on a whole
// message or on the program's own texts, where a password that is a piece of them ("pass" in
// "password") would garble the words and what is missing would tell the password.
std::string MaskSecret(std::string text, std::string_view sSecret);

}  // namespace corvisk::inet

/*
 * Checks and builds text for the FTP control connection. CheckCommandText refuses bad arguments
 * byte by byte and then leaves the encoding to IsValidUtf8, which walks the text one sequence at a
 * time with Utf8SequenceLength. The formatters and MaskSecret only build strings and check
 * nothing, and no function here keeps state between calls.
 */
#include "platform/inet/ftptext.h"

#include "platform/inet/inet.h"

namespace corvisk::inet {

// nPos must be below text.size(), since the lead byte is read before any length check. E2 82 AC
// gives 2, then 0x82, then 0x20AC, and returns 3.
size_t Utf8SequenceLength(std::string_view text, size_t nPos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(nPos);
  if (lead < 0x80) return 1;
  size_t nLength = 0;
  uint32_t nCodePoint = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    nLength = 2;
    nCodePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    nLength = 3;
    nCodePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    nLength = 4;
    nCodePoint = lead & 0x07;
  } else {
    return 0;  // a continuation byte, an overlong two-byte lead (C0, C1) or beyond U+10FFFF
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (text.size() - nPos < nLength) return 0;
  for (size_t i = 1; i < nLength; ++i) {
    const unsigned char next = byte(nPos + i);
    if ((next & 0xC0) != 0x80) return 0;
    nCodePoint = (nCodePoint << 6) | (next & 0x3F);
  }
  // Indexed by sequence length: E0 80 80 decodes to 0, below the 0x800 that three bytes must
  // reach.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (nCodePoint < kSmallest[nLength]) return 0;                // overlong
  if (nCodePoint >= 0xD800 && nCodePoint <= 0xDFFF) return 0;  // surrogate
  if (nCodePoint > 0x10FFFF) return 0;
  return nLength;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

uint32_t CheckCommandText(std::string_view text, bool bAllowEmpty) {
  if (text.empty() && !bAllowEmpty) return ERROR_INVALID_PARAMETER;
  if (text.size() > kMaxCommandArgumentBytes) return ERROR_INVALID_PARAMETER;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return ERROR_INVALID_PARAMETER;
  }
  return IsValidUtf8(text) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

std::string FormatEprtArgument(int nFamily, std::string_view sAddress, uint16_t nPort) {
  std::string s = "|" + std::to_string(nFamily) + "|";
  s.append(sAddress);
  s += "|" + std::to_string(nPort) + "|";
  return s;
}

std::string FormatPortArgument(const uint8_t aHost[4], uint16_t nPort) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += std::to_string(aHost[i]) + ",";
  s += std::to_string(nPort >> 8) + "," + std::to_string(nPort & 0xFF);
  return s;
}

std::string MaskSecret(std::string text, std::string_view sSecret) {
  if (sSecret.empty()) return text;
  // Built piece by piece: replacing in place moves the rest of the text at every occurrence, which
  // takes seconds for a reply at its size bound that a server fills with a one-letter password.
  std::string masked;
  size_t nFrom = 0;
  for (size_t nPos = text.find(sSecret); nPos != std::string::npos; nPos = text.find(sSecret, nFrom)) {
    masked.append(text, nFrom, nPos - nFrom);
    masked += "********";
    // The search resumes behind the match, so "aaa" with the secret "aa" becomes "********a".
    nFrom = nPos + sSecret.size();
  }
  // A match moves nFrom by at least one byte, so 0 means that nothing was found.
  if (nFrom == 0) return text;
  masked.append(text, nFrom);
  return masked;
}

}  // namespace corvisk::inet

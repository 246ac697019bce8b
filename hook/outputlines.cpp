#include "hook/outputlines.h"

#include <cstdio>

namespace corvisk {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence of two or more bytes at the start of s (the
// Unicode standard's table of well-formed byte sequences: no overlong forms, no surrogates,
// nothing above U+10FFFF); 0 when there is none.
size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  size_t nLength = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the range of the second byte; later ones are always 80..BF
  if (lead >= 0xC2 && lead <= 0xDF) {
    nLength = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    nLength = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    nLength = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < nLength || b(1) < low || b(1) > high) return 0;
  for (size_t i = 2; i < nLength; ++i) {
    if (!IsContinuation(b(i))) return 0;
  }
  return nLength;
}

void AppendEscaped(std::string& sOut, std::string_view sBytes) {
  for (const char c : sBytes) {
    char szHex[8];
    std::snprintf(szHex, sizeof szHex, "\\x%02X", static_cast<unsigned char>(c));
    sOut += szHex;
  }
}

// s without a UTF-8 sequence that the cut of a long line left unfinished at its end.
std::string_view WithoutUnfinishedSequence(std::string_view s) {
  for (size_t nBack = 1; nBack <= 3 && nBack <= s.size(); ++nBack) {
    const unsigned char b = static_cast<unsigned char>(s[s.size() - nBack]);
    if (IsContinuation(b)) continue;
    const size_t nWanted = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return nWanted > nBack ? s.substr(0, s.size() - nBack) : s;
  }
  return s;
}

}  // namespace

std::string PrintableLine(std::string_view sLine) {
  if (!sLine.empty() && sLine.back() == '\r') sLine.remove_suffix(1);
  std::string sOut;
  sOut.reserve(sLine.size());
  for (size_t i = 0; i < sLine.size();) {
    const unsigned char b = static_cast<unsigned char>(sLine[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t') || b == 0x7F) {
        AppendEscaped(sOut, sLine.substr(i, 1));
      } else {
        sOut += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const size_t nLength = Utf8SequenceLength(sLine.substr(i));
    const bool bC1Control = nLength == 2 && b == 0xC2 && static_cast<unsigned char>(sLine[i + 1]) < 0xA0;
    if (nLength == 0) {
      AppendEscaped(sOut, sLine.substr(i, 1));
      ++i;
    } else if (bC1Control) {
      AppendEscaped(sOut, sLine.substr(i, 2));
      i += 2;
    } else {
      sOut.append(sLine.substr(i, nLength));
      i += nLength;
    }
  }
  return sOut;
}

void CLineRelay::Feed(std::string_view sBytes) {
  while (!sBytes.empty()) {
    const size_t nEnd = sBytes.find('\n');
    const std::string_view sPart = sBytes.substr(0, nEnd);
    const size_t nRoom = kMaxOutputLineBytes - m_sLine.size();
    m_sLine.append(sPart.substr(0, nRoom));
    if (sPart.size() > nRoom) m_bCut = true;
    if (nEnd == std::string_view::npos) return;
    EndLine();
    sBytes.remove_prefix(nEnd + 1);
  }
}

void CLineRelay::Finish() {
  if (!m_sLine.empty() || m_bCut) EndLine();
  if (m_nLeftOut > 0) {
    m_onLine("(" + std::to_string(m_nLeftOut) + (m_nLeftOut == 1 ? " more line" : " more lines") + " not shown)");
  }
  m_nLeftOut = 0;
}

void CLineRelay::EndLine() {
  if (m_nLines == kMaxOutputLines) {
    ++m_nLeftOut;
  } else {
    ++m_nLines;
    // A cut line has lost its end, and with it any CR before the line end.
    m_onLine(m_bCut ? PrintableLine(WithoutUnfinishedSequence(m_sLine)) + " [...]" : PrintableLine(m_sLine));
  }
  m_sLine.clear();
  m_bCut = false;
}

}  // namespace corvisk

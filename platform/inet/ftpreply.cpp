/*
 * Turns the bytes of an FTP control connection into replies, and the text of replies and listing
 * lines into values. Feed cuts the bytes into lines, TakeLine gathers lines into the current
 * reply, and finished replies queue until Pop hands them out, so bytes may arrive split or joined
 * at any point. The parser keeps the unfinished line, the code of an open multi-line reply and the
 * first error between calls. The Parse functions keep no state: they check the form strictly and
 * give an empty result for what doesn't fit.
 */
#include "platform/inet/ftpreply.h"

#include <algorithm>

#include "platform/inet/ftptext.h"

namespace corvisk::inet {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "DDD" with a first digit of 1 to 5.
bool StartsWithCode(std::string_view line) {
  return line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && IsDigit(line[1]) && IsDigit(line[2]);
}

// Reads three bytes unchecked, so StartsWithCode must have accepted the line first.
int CodeOf(std::string_view line) { return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'); }

// Everything after the first line's code and separator, lines and all.
std::string_view TextAfterCode(const CFtpReply& reply) {
  std::string_view text = reply.sText;
  // A bare "227" is stored as "227\r\n" and leaves just "\n" here, in which the callers find
  // neither a digit nor a parenthesis.
  return text.size() > 4 ? text.substr(4) : std::string_view{};
}

// A decimal number of at most nMaxDigits digits at text[nPos]; advances nPos past it.
std::optional<uint64_t> ReadNumber(std::string_view text, size_t& nPos, size_t nMaxDigits) {
  uint64_t nValue = 0;
  size_t nDigits = 0;
  while (nPos < text.size() && IsDigit(text[nPos])) {
    // Leading zeros count as digits too: "0021" fails with a limit of 3.
    if (++nDigits > nMaxDigits) return std::nullopt;
    const uint64_t nDigit = static_cast<uint64_t>(text[nPos] - '0');
    // Tests before multiplying, so the value can't wrap. After 1844674407370955161 a digit 5 still
    // fits (it makes UINT64_MAX), while a 6 is refused.
    if (nValue > (UINT64_MAX - nDigit) / 10) return std::nullopt;
    nValue = nValue * 10 + nDigit;
    ++nPos;
  }
  if (nDigits == 0) return std::nullopt;
  return nValue;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view CFtpReply::FirstLineText() const {
  std::string_view text = sText;
  // Cutting the line end first makes a bare "213" give an empty text. Without a line end, find
  // gives npos and the whole text stays.
  text = text.substr(0, text.find("\r\n"));
  return text.size() > 4 ? text.substr(4) : std::string_view{};
}

// Control characters other than tab, DEL and bytes that start no UTF-8 sequence each become one
// '?'. A stray CR inside a line is replaced too, so "\r\n" in a reply's text marks line ends
// alone, which FirstLineText and InnerLines rely on.
std::string CleanReplyText(std::string_view raw) {
  std::string clean;
  clean.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    if (byte < 0x80) {
      clean += (byte < 0x20 && byte != '\t') || byte == 0x7F ? '?' : raw[i];
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(raw, i);
    if (n == 0) {
      clean += '?';
      // Skips one byte only, so a sound character right after a bad byte is still kept.
      ++i;
    } else {
      clean.append(raw.substr(i, n));
      i += n;
    }
  }
  return clean;
}

bool CFtpReplyParser::Feed(std::string_view bytes) {
  while (!bytes.empty() && m_eError == EError::kNone) {
    const size_t nLineEnd = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nLineEnd);
    // One byte more than the limit may be a CR that belongs to the line end.
    if (m_sLine.size() + part.size() > m_limits.nMaxLineBytes + 1) {
      Fail(EError::kLineTooLong);
      break;
    }
    m_sLine.append(part);
    // The start of a line stays in m_sLine for the next call; the check above keeps it to one byte
    // over the limit.
    if (nLineEnd == std::string_view::npos) break;
    bytes.remove_prefix(nLineEnd + 1);
    std::string_view line = m_sLine;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Catches the line whose extra byte was no CR: with a limit of 512, 513 bytes pass the first
    // check and are allowed here only if the last was the CR.
    if (line.size() > m_limits.nMaxLineBytes) {
      Fail(EError::kLineTooLong);
      break;
    }
    TakeLine(line);
    // Only after TakeLine, since line is a view into m_sLine.
    m_sLine.clear();
  }
  return m_eError == EError::kNone;
}

// m_nCode is 0 between replies and holds the awaited code inside a multi-line one. "211-Features"
// sets it to 211, " SIZE" is added as text, and "211 End" completes the reply and sets it back to
// 0.
void CFtpReplyParser::TakeLine(std::string_view line) {
  if (m_nCode == 0) {
    // Empty lines are skipped between replies only; inside a multi-line reply they are stored and
    // count towards nMaxLines.
    if (line.empty()) return;
    if (!StartsWithCode(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      Fail(EError::kMalformed);
      return;
    }
    m_current = CFtpReply{CodeOf(line), {}};
    m_nLines = 1;
    AppendLine(line);
    if (m_eError != EError::kNone) return;
    if (line.size() > 3 && line[3] == '-') {
      m_nCode = m_current.nCode;
      return;
    }
  } else {
    if (++m_nLines > m_limits.nMaxLines) {
      Fail(EError::kTooManyLines);
      return;
    }
    AppendLine(line);
    if (m_eError != EError::kNone) return;
    // A line with another code, or with the same code and a '-', is still text of the open reply.
    const bool bLastLine = StartsWithCode(line) && CodeOf(line) == m_nCode && (line.size() == 3 || line[3] == ' ');
    if (!bLastLine) return;
    m_nCode = 0;
  }
  m_replies.push_back(std::move(m_current));
  m_current = {};
}

void CFtpReplyParser::AppendLine(std::string_view line) {
  const std::string clean = CleanReplyText(line);
  // The 2 is for the line end. Testing before appending keeps the stored text within
  // nMaxReplyBytes.
  if (m_current.sText.size() + clean.size() + 2 > m_limits.nMaxReplyBytes) {
    Fail(EError::kReplyTooLong);
    return;
  }
  m_current.sText += clean;
  m_current.sText += "\r\n";
}

// Oldest reply first; with none waiting, reply is left as it was.
bool CFtpReplyParser::Pop(CFtpReply& reply) {
  if (m_replies.empty()) return false;
  reply = std::move(m_replies.front());
  m_replies.pop_front();
  return true;
}

std::optional<CPasvReply> ParsePasvReply(const CFtpReply& reply) {
  if (reply.nCode != 227) return std::nullopt;
  const std::string_view text = TextAfterCode(reply);
  size_t nPos = 0;
  while (nPos < text.size() && !IsDigit(text[nPos])) ++nPos;
  uint64_t aNumbers[6] = {};
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (nPos >= text.size() || text[nPos] != ',') return std::nullopt;
      ++nPos;
      while (nPos < text.size() && text[nPos] == ' ') ++nPos;
    }
    const auto nValue = ReadNumber(text, nPos, 3);
    if (!nValue || *nValue > 255) return std::nullopt;
    aNumbers[i] = *nValue;
  }
  if (nPos < text.size() && text[nPos] == ',') return std::nullopt;  // a seventh number
  CPasvReply pasv;
  for (int i = 0; i < 4; ++i) pasv.aHost[i] = static_cast<uint8_t>(aNumbers[i]);
  pasv.nPort = static_cast<uint16_t>(aNumbers[4] * 256 + aNumbers[5]);
  if (pasv.nPort == 0) return std::nullopt;
  return pasv;
}

// Takes "(|||6446|)" as port 6446. The three delimiters must be adjacent, so a reply that names a
// protocol or address between them is refused.
std::optional<uint16_t> ParseEpsvReply(const CFtpReply& reply) {
  if (reply.nCode != 229) return std::nullopt;
  const std::string_view text = TextAfterCode(reply);
  size_t nPos = text.find('(');
  // The shortest form, "(|||1|", has 6 bytes, which also keeps the fixed indexes below inside the
  // text.
  if (nPos == std::string_view::npos || text.size() - nPos < 6) return std::nullopt;
  const char delimiter = text[++nPos];
  // A digit as delimiter couldn't be told from the port's own digits.
  if (delimiter < '!' || delimiter > '~' || IsDigit(delimiter)) return std::nullopt;
  if (text[nPos + 1] != delimiter || text[nPos + 2] != delimiter) return std::nullopt;
  nPos += 3;
  const auto nPort = ReadNumber(text, nPos, 5);
  if (!nPort || *nPort == 0 || *nPort > 65535) return std::nullopt;
  if (nPos >= text.size() || text[nPos] != delimiter) return std::nullopt;
  return static_cast<uint16_t>(*nPort);
}

std::optional<uint64_t> ParseSizeReply(const CFtpReply& reply) {
  if (reply.nCode != 213) return std::nullopt;
  const std::string_view text = TrimBlanks(reply.FirstLineText());
  size_t nPos = 0;
  const auto nSize = ReadNumber(text, nPos, 20);
  // The number must fill the line: "213 12 bytes" gives nothing rather than 12. The 20 digits
  // allowed above are the length of UINT64_MAX.
  if (!nSize || nPos != text.size()) return std::nullopt;
  return nSize;
}

namespace {

// The inner lines of a multi-line reply, which RFC 2389 and 3659 start with a space, without it:
// the features of FEAT, the facts of MLST.
std::vector<std::string_view> InnerLines(const CFtpReply& reply) {
  // The lines are views into reply.sText, so the reply must outlive them.
  std::vector<std::string_view> lines;
  std::string_view text = reply.sText;
  while (!text.empty()) {
    const size_t nEnd = text.find("\r\n");
    const std::string_view line = text.substr(0, nEnd);
    // npos + 2 would wrap to 1, so a last line without an end has to be removed by its own size.
    text.remove_prefix(nEnd == std::string_view::npos ? text.size() : nEnd + 2);
    if (!line.empty() && line[0] == ' ') lines.push_back(line.substr(1));
  }
  return lines;
}

// Changes ASCII letters only, whatever the locale, and leaves UTF-8 bytes alone.
std::string Lowercase(std::string_view text) {
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return s;
}

// The facts "name=value;name=value;" of MLST and MLSD, each to fn(name in lower case, value).
template <typename Fn>
void ForEachFact(std::string_view facts, Fn fn) {
  while (!facts.empty()) {
    const size_t nSemicolon = facts.find(';');
    const std::string_view fact = facts.substr(0, nSemicolon);
    facts.remove_prefix(nSemicolon == std::string_view::npos ? facts.size() : nSemicolon + 1);
    const size_t nEquals = fact.find('=');
    // A fact without '=' is skipped; an empty value is still passed on.
    if (nEquals != std::string_view::npos) fn(Lowercase(fact.substr(0, nEquals)), fact.substr(nEquals + 1));
  }
}

}  // namespace

std::optional<uint64_t> ParseMlstSize(const CFtpReply& reply) {
  if (reply.nCode != 250) return std::nullopt;
  for (const std::string_view line : InnerLines(reply)) {
    // "fact=value;fact=value; pathname": the facts hold no space.
    std::optional<uint64_t> nSize;
    bool bSizeFact = false;
    ForEachFact(line.substr(0, line.find(' ')), [&](const std::string& sName, std::string_view value) {
      // The first size fact decides, even if its value is unreadable.
      if (sName != "size" || bSizeFact) return;
      bSizeFact = true;
      size_t nPos = 0;
      nSize = ReadNumber(value, nPos, 20);
      // "12x" stops at position 2 of 3, so the 12 read so far is dropped.
      if (nPos != value.size()) nSize.reset();
    });
    if (bSizeFact) return nSize;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseFtpTime(std::string_view text) {
  // "YYYYMMDDHHMMSS", then at most a fraction of a second, which does not count.
  if (text.size() < 14) return std::nullopt;
  for (size_t i = 0; i < 14; ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
  }
  const std::string_view fraction = text.substr(14);
  if (!fraction.empty()) {
    // A dot and one to nine digits.
    if (fraction[0] != '.' || fraction.size() < 2 || fraction.size() > 10) return std::nullopt;
    for (size_t i = 1; i < fraction.size(); ++i) {
      if (!IsDigit(fraction[i])) return std::nullopt;
    }
  }
  const auto field = [&](size_t nAt, size_t nDigits) {
    int n = 0;
    for (size_t i = nAt; i < nAt + nDigits; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  const int nYear = field(0, 4), nMonth = field(4, 2), nDay = field(6, 2);
  const int nHour = field(8, 2), nMinute = field(10, 2), nSecond = field(12, 2);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool bLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
  // The month is checked before it indexes kDays, so the order matters. February has 29 days
  // there, and the leap test then refuses the 29th in other years. Second 60 is a leap second and
  // counts as the first second of the next minute.
  if (nYear < 1970 || nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > kDays[nMonth - 1] ||
      (nMonth == 2 && nDay == 29 && !bLeap) || nHour > 23 || nMinute > 59 || nSecond > 60) {
    return std::nullopt;
  }
  // Days since 1970 by the civil calendar (March-based years, so the leap day comes last).
  const int nY = nMonth <= 2 ? nYear - 1 : nYear;
  const int nEra = nY / 400;
  const int nYearOfEra = nY - nEra * 400;
  // Counts from 1 March as day 0: 1 January is (153 * 10 + 2) / 5 = 306, and 29 February is 337 +
  // 28 = 365, the last day.
  const int nDayOfYear = (153 * (nMonth + (nMonth > 2 ? -3 : 9)) + 2) / 5 + nDay - 1;
  const int nDayOfEra = nYearOfEra * 365 + nYearOfEra / 4 - nYearOfEra / 100 + nDayOfYear;
  // 146097 is the number of days in 400 years. For 1 January 1970, era 4 and day 135080 of it make
  // 584388 + 135080 = 719468, hence day 0.
  const int64_t nDays = static_cast<int64_t>(nEra) * 146097 + nDayOfEra - 719468;
  return nDays * 86400 + nHour * 3600 + nMinute * 60 + nSecond;
}

std::optional<int64_t> ParseMdtmReply(const CFtpReply& reply) {
  if (reply.nCode != 213) return std::nullopt;
  return ParseFtpTime(TrimBlanks(reply.FirstLineText()));
}

std::optional<CListingEntry> ParseMlsdLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // The facts hold no space; a single space separates them from the name, which may hold any.
  const size_t nSpace = line.find(' ');
  // Refuses a line without a space or with nothing after it, so an entry has a name.
  if (nSpace == std::string_view::npos || nSpace + 1 >= line.size()) return std::nullopt;
  CListingEntry entry;
  entry.sName = std::string(line.substr(nSpace + 1));
  if (entry.sName.find('/') != std::string::npos) return std::nullopt;  // a name, never a path
  ForEachFact(line.substr(0, nSpace), [&](const std::string& sName, std::string_view value) {
    if (sName == "type") entry.bFile = Lowercase(value) == "file";
    // An unreadable time leaves nModified empty but keeps the entry.
    if (sName == "modify") entry.nModified = ParseFtpTime(value);
  });
  return entry;
}

// Keeps the first word of each inner line, in capitals as HasFeature expects its names: " REST
// STREAM" becomes "REST". A code other than 211 gives an empty list, the same as a server without
// features.
std::vector<std::string> ParseFeatReply(const CFtpReply& reply) {
  std::vector<std::string> features;
  if (reply.nCode != 211) return features;
  for (std::string_view line : InnerLines(reply)) {
    line = TrimBlanks(line);
    std::string sFeature(line.substr(0, line.find(' ')));
    std::transform(sFeature.begin(), sFeature.end(), sFeature.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    if (!sFeature.empty()) features.push_back(std::move(sFeature));
  }
  return features;
}

}  // namespace corvisk::inet

#pragma once
// The FTP reply parser and the parsers of the reply payloads the client relies on (227, 229, 213,
// MLST facts). Pure: bytes in, replies out, no sockets and no clocks, so that it can be tested and
// fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvisk::inet {

// One complete reply of the server.
struct CFtpReply {
  int nCode = 0;      // 100..599
  std::string sText;  // every line, code included, each ending CR LF; always valid UTF-8 without
                      // control characters other than TAB (others, NUL included, became '?')

  // The first digit: 1 preliminary, 2 completion, 3 intermediate, 4 transient and 5 permanent failure.
  int Class() const { return nCode / 100; }
  bool IsPreliminary() const { return Class() == 1; }
  bool IsPositive() const { return Class() == 2; }
  bool IsIntermediate() const { return Class() == 3; }
  bool IsNegative() const { return Class() >= 4; }
  // The text of the first line after the code and its separator, without the line end.
  std::string_view FirstLineText() const;
};

// Bounds that keep a hostile server from exhausting memory.
struct CFtpReplyLimits {
  size_t nMaxLineBytes = 64 * 1024;      // one line, without its line end
  size_t nMaxLines = 1000;               // lines of one multi-line reply
  size_t nMaxReplyBytes = 1024 * 1024;   // one reply as a whole
};

// Splits the control connection's byte stream into replies. Bytes may come in any split; a line
// ends at LF (a CR before it is dropped, so LF-only servers work). A reply is one line "DDD text",
// or "DDD-text" followed by any lines up to one that starts with the same code and a space; the
// inner lines need not carry a code. Empty lines between replies are skipped. Anything else, or a
// line, reply or line count over the limits, breaks the stream for good.
class CFtpReplyParser {
 public:
  enum class EError { kNone, kMalformed, kLineTooLong, kTooManyLines, kReplyTooLong };

  explicit CFtpReplyParser(const CFtpReplyLimits& limits = {}) : m_limits(limits) {}

  // Takes the bytes. false once the stream is broken (Error() tells why); replies completed before
  // the fault can still be taken with Pop.
  bool Feed(std::string_view bytes);
  // Moves the oldest complete reply into reply; false when none is complete yet.
  bool Pop(CFtpReply& reply);
  bool HasReply() const { return !m_replies.empty(); }
  EError Error() const { return m_eError; }
  // True when no bytes of an unfinished line or reply are held.
  bool IsBetweenReplies() const { return m_sLine.empty() && m_nCode == 0; }

 private:
  void TakeLine(std::string_view line);
  void Fail(EError error) { m_eError = error; }
  void AppendLine(std::string_view line);

  CFtpReplyLimits m_limits;
  EError m_eError = EError::kNone;
  std::string m_sLine;              // the line being received, raw
  int m_nCode = 0;                  // the code of the multi-line reply being received, 0 when none
  size_t m_nLines = 0;
  CFtpReply m_current;
  std::deque<CFtpReply> m_replies;  // complete replies not yet taken
};

// The text made safe to keep and show: every control character but TAB, and every byte that is not
// part of valid UTF-8, becomes '?'.
std::string CleanReplyText(std::string_view raw);

// The port of a 227 reply "Entering Passive Mode (h1,h2,h3,h4,p1,p2)". The client never connects
// to the address it names, but a reply whose six numbers are missing, not decimal, over 255, or
// whose port is 0 is refused (nullopt).
struct CPasvReply {
  uint8_t aHost[4] = {};
  uint16_t nPort = 0;
};
std::optional<CPasvReply> ParsePasvReply(const CFtpReply& reply);

// The port of a 229 reply "Entering Extended Passive Mode (|||port|)" with any delimiter from '!'
// to '~'; nullopt when malformed or the port is not 1..65535.
std::optional<uint16_t> ParseEpsvReply(const CFtpReply& reply);

// The size of a 213 reply to SIZE; nullopt when the code is not 213 or the text is not a decimal
// number that fits in 64 bits.
std::optional<uint64_t> ParseSizeReply(const CFtpReply& reply);

// The "size" fact of a 250 reply to MLST (" size=123;type=file; name" on an inner line); nullopt
// when the reply carries none.
std::optional<uint64_t> ParseMlstSize(const CFtpReply& reply);

// A time value of RFC 3659 ("20240131235959", optionally with ".sss"), in UTC, as seconds since
// 1970; nullopt when it is not one (a field out of range, a missing or extra digit).
std::optional<int64_t> ParseFtpTime(std::string_view text);
// The time of a 213 reply to MDTM; nullopt for any other reply.
std::optional<int64_t> ParseMdtmReply(const CFtpReply& reply);

// One line of an MLSD listing, "fact=value;...; name" (RFC 3659): the name, whether the entry is a
// plain file (a "type" fact of "file", or no type fact), and its "modify" time when it has one;
// nullopt for a line that is no entry.
struct CListingEntry {
  std::string sName;
  bool bFile = true;
  std::optional<int64_t> nModified;
};
std::optional<CListingEntry> ParseMlsdLine(std::string_view line);

// The features a 211 reply to FEAT lists, each by its name in capitals ("SIZE", "MDTM", "MLST"),
// without its parameters; empty for any other reply.
std::vector<std::string> ParseFeatReply(const CFtpReply& reply);

}  // namespace corvisk::inet

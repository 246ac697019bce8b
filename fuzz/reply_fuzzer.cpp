// Fuzzes the FTP reply parser (CFtpReplyParser) and the reply payload parsers (227, 229, 213 and
// the MLST size fact).
//
// The input is what a server sends on the control connection. It is fed to the parser once whole
// and once in pieces whose lengths are taken from the input's own tail bytes (FuzzedDataProvider),
// as a socket would deliver it, with the default bounds and with small bounds taken from the first
// bytes, so that the line, line-count and reply-size limits are reached too.
//
// Properties checked:
//   - the replies, and the fault that breaks the stream, do not depend on how the bytes were split;
//   - a broken stream stays broken;
//   - every reply is within the bounds, has a code 100..599 that its first line starts with, and a
//     multi-line reply ends at the first later line with that code and a blank (so the code of the
//     first line equals the last line's); its text is CRLF-ended lines of well-formed UTF-8 without
//     control characters other than TAB;
//   - a PASV reply never gives port 0 (so always 1..65535), an EPSV reply gives 1..65535 and names
//     that port, a SIZE or MLST size is the number written in the reply; each parser only accepts
//     its own reply code;
//   - a reply masked for a password (a piece of the input) no longer holds the password;
//   - text accepted for the control connection is non-empty, at most 1024 bytes of well-formed
//     UTF-8 without any control character (so no CR, LF or NUL), and all such text is accepted.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzcheck.h"
#include "platform/inet/ftpreply.h"
#include "platform/inet/ftptext.h"

namespace {

using corvisk::inet::CFtpReply;
using corvisk::inet::CFtpReplyLimits;
using corvisk::inet::CFtpReplyParser;

[[noreturn]] void Fail(const char* pszWhat, std::string_view sDetail = {}) {
  corvisk::fuzz::Fail("reply_fuzzer", pszWhat, sDetail);
}

struct CRun {
  std::vector<CFtpReply> replies;
  CFtpReplyParser::EError eError = CFtpReplyParser::EError::kNone;
  bool bBetweenReplies = true;
};

void Take(CFtpReplyParser& parser, std::string_view sBytes, CRun& run) {
  const bool bOk = parser.Feed(sBytes);
  if (bOk != (parser.Error() == CFtpReplyParser::EError::kNone)) Fail("Feed's result disagrees with Error()");
  CFtpReply reply;
  while (parser.Pop(reply)) run.replies.push_back(std::move(reply));
  if (parser.HasReply()) Fail("a reply is left after Pop said there was none");
}

void Finish(CFtpReplyParser& parser, CRun& run) {
  run.eError = parser.Error();
  run.bBetweenReplies = parser.IsBetweenReplies();
  if (run.eError != CFtpReplyParser::EError::kNone) {
    // Once broken, always broken: nothing more is taken.
    if (parser.Feed("220 more\r\n") || parser.HasReply()) Fail("a broken stream takes more replies");
  }
}

CRun FeedWhole(std::string_view sStream, const CFtpReplyLimits& limits) {
  CFtpReplyParser parser(limits);
  CRun run;
  Take(parser, sStream, run);
  Finish(parser, run);
  return run;
}

// Pieces of 1 to 16 bytes mostly, sometimes up to 32 KiB; the rest in one piece once the tail
// bytes that choose the lengths run out.
CRun FeedInPieces(std::string_view sStream, const uint8_t* pData, size_t nSize, const CFtpReplyLimits& limits) {
  FuzzedDataProvider provider(pData, nSize);
  CFtpReplyParser parser(limits);
  CRun run;
  while (!sStream.empty()) {
    size_t nPiece = sStream.size();
    if (provider.remaining_bytes() > 0) {
      const uint8_t b = provider.ConsumeIntegral<uint8_t>();
      nPiece = b < 192 ? 1 + b % 16 : 1 + (b - 192) * 512u;
    }
    nPiece = std::min(nPiece, sStream.size());
    Take(parser, sStream.substr(0, nPiece), run);
    sStream.remove_prefix(nPiece);
  }
  Finish(parser, run);
  return run;
}

bool SameReplies(const CRun& a, const CRun& b) {
  if (a.replies.size() != b.replies.size() || a.eError != b.eError) return false;
  for (size_t i = 0; i < a.replies.size(); ++i) {
    if (a.replies[i].nCode != b.replies[i].nCode || a.replies[i].sText != b.replies[i].sText) return false;
  }
  // An unfinished line may be held to a different length when a limit breaks the stream.
  return a.eError != CFtpReplyParser::EError::kNone || a.bBetweenReplies == b.bBetweenReplies;
}

// A line that would end a multi-line reply with code sCode: the code, then a blank or nothing.
bool EndsReply(std::string_view sLine, std::string_view sCode) {
  return sLine.substr(0, 3) == sCode && (sLine.size() == 3 || sLine[3] == ' ');
}

std::vector<std::string_view> LinesOf(const CFtpReply& reply) {
  std::string_view sText = reply.sText;
  if (sText.size() < 2 || sText.substr(sText.size() - 2) != "\r\n") Fail("a reply does not end with CR LF", sText);
  std::vector<std::string_view> lines;
  while (!sText.empty()) {
    const size_t nEnd = sText.find("\r\n");
    lines.push_back(sText.substr(0, nEnd));
    sText.remove_prefix(nEnd + 2);
  }
  return lines;
}

void CheckPayloadParsers(const CFtpReply& reply) {
  const std::string_view sText = reply.sText;
  if (const auto pasv = corvisk::inet::ParsePasvReply(reply)) {
    if (reply.nCode != 227) Fail("a PASV address from another reply code", sText);
    if (pasv->nPort == 0) Fail("a PASV port outside 1..65535", sText);
  }
  if (const auto nPort = corvisk::inet::ParseEpsvReply(reply)) {
    if (reply.nCode != 229) Fail("an EPSV port from another reply code", sText);
    if (*nPort == 0) Fail("an EPSV port outside 1..65535", sText);
    if (sText.find(std::to_string(*nPort)) == std::string_view::npos) Fail("an EPSV port the reply does not name", sText);
  }
  if (const auto nSize = corvisk::inet::ParseSizeReply(reply)) {
    if (reply.nCode != 213) Fail("a size from another reply code", sText);
    if (reply.FirstLineText().find(std::to_string(*nSize)) == std::string_view::npos) {
      Fail("a size the reply does not name", sText);
    }
  }
  if (const auto nSize = corvisk::inet::ParseMlstSize(reply)) {
    if (reply.nCode != 250) Fail("an MLST size from another reply code", sText);
    if (sText.find(std::to_string(*nSize)) == std::string_view::npos) Fail("an MLST size the reply does not name", sText);
  }
}

void CheckReply(const CFtpReply& reply, const CFtpReplyLimits& limits) {
  if (reply.nCode < 100 || reply.nCode > 599 || reply.Class() < 1 || reply.Class() > 5) {
    Fail("a reply code outside 100..599", reply.sText);
  }
  if (reply.sText.size() > limits.nMaxReplyBytes) Fail("a reply over the size bound", reply.sText);
  const std::vector<std::string_view> lines = LinesOf(reply);
  if (lines.empty() || lines.size() > limits.nMaxLines) Fail("a reply over the line bound", reply.sText);
  for (const std::string_view sLine : lines) {
    if (sLine.size() > limits.nMaxLineBytes) Fail("a reply line over the bound", sLine);
    if (!corvisk::fuzz::IsCleanText(sLine, true)) Fail("a reply line that is not clean text", sLine);
  }
  const std::string sCode = std::to_string(reply.nCode);
  const std::string_view sFirst = lines.front();
  if (sFirst.substr(0, 3) != sCode || (sFirst.size() > 3 && sFirst[3] != ' ' && sFirst[3] != '-')) {
    Fail("a reply whose first line does not start with its code", reply.sText);
  }
  const bool bMultiLine = sFirst.size() > 3 && sFirst[3] == '-';
  if (bMultiLine != (lines.size() > 1)) Fail("a multi-line reply of one line, or one-line reply of more", reply.sText);
  if (bMultiLine) {
    if (!EndsReply(lines.back(), sCode)) Fail("a multi-line reply that ends on another code", reply.sText);
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      if (EndsReply(lines[i], sCode)) Fail("a multi-line reply that runs past its last line", reply.sText);
    }
  }
  const std::string_view sExpected = sFirst.size() > 4 ? sFirst.substr(4) : std::string_view{};
  if (reply.FirstLineText() != sExpected) Fail("FirstLineText is not the first line's text", reply.sText);
  CheckPayloadParsers(reply);
}

// The payload parsers on the input's first line given as the reply they parse, so that they see far
// more shapes than the stream alone would bring.
void CheckPayloadsOfFirstLine(std::string_view sStream) {
  std::string_view sLine = sStream.substr(0, std::min<size_t>(sStream.find('\n'), 4096));
  if (!sLine.empty() && sLine.back() == '\r') sLine.remove_suffix(1);
  const std::string sLineText(sLine);
  for (const std::string& sReply : {"227 " + sLineText + "\r\n", "229 " + sLineText + "\r\n",
                                    "213 " + sLineText + "\r\n", "250-Listing\r\n " + sLineText + "\r\n250 End\r\n"}) {
    CFtpReplyParser parser;
    parser.Feed(sReply);
    CFtpReply reply;
    while (parser.Pop(reply)) CheckReply(reply, CFtpReplyLimits{});
  }
}

// The password the replies are masked for: a piece from the middle of the input, when it could be
// a password at all. A password with '*' is left out, since the mask itself is made of them.
std::string_view SecretOf(std::string_view sStream) {
  const std::string_view sSecret = sStream.substr(sStream.size() / 2, 1 + sStream.size() % 8);
  if (sSecret.empty() || corvisk::inet::CheckCommandText(sSecret) != 0 || sSecret.find('*') != std::string_view::npos) {
    return {};
  }
  return sSecret;
}

void CheckMasking(const std::vector<CFtpReply>& replies, std::string_view sSecret) {
  if (sSecret.empty()) return;
  for (const CFtpReply& reply : replies) {
    const std::string sMasked = corvisk::inet::MaskSecret(reply.sText, sSecret);
    if (sMasked.find(sSecret) != std::string::npos) Fail("a masked reply still holds the password", sMasked);
  }
}

// CheckCommandText against a check of our own, on a piece of the input.
void CheckCommandRule(std::string_view sText) {
  const bool bAccepted = corvisk::inet::CheckCommandText(sText) == 0;
  const bool bClean = !sText.empty() && sText.size() <= corvisk::inet::kMaxCommandArgumentBytes &&
                      corvisk::fuzz::IsCleanText(sText, false);
  if (bAccepted != bClean) Fail(bAccepted ? "unsafe text accepted for a command" : "safe text refused for a command", sText);
  if (corvisk::inet::IsValidUtf8(sText) != corvisk::fuzz::IsWellFormedUtf8(sText)) Fail("IsValidUtf8 is wrong", sText);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const std::string_view sStream(reinterpret_cast<const char*>(pData), nSize);

  const CFtpReplyLimits defaults;
  CRun whole = FeedWhole(sStream, defaults);
  if (!SameReplies(whole, FeedInPieces(sStream, pData, nSize, defaults))) Fail("the split changes the replies");
  for (const CFtpReply& reply : whole.replies) CheckReply(reply, defaults);
  CheckMasking(whole.replies, SecretOf(sStream));
  CheckCommandRule(sStream.substr(0, 1100));
  CheckCommandRule(sStream.substr(0, std::min(sStream.find_first_of("\r\n"), size_t{1100})));

  if (nSize >= 3) {
    CFtpReplyLimits small;
    small.nMaxLineBytes = 4 + pData[0] % 128;
    small.nMaxLines = 1 + pData[1] % 8;
    small.nMaxReplyBytes = 8 + pData[2] * 4u;
    whole = FeedWhole(sStream, small);
    if (!SameReplies(whole, FeedInPieces(sStream, pData, nSize, small))) Fail("the split changes the replies (small bounds)");
    for (const CFtpReply& reply : whole.replies) CheckReply(reply, small);
  }

  CheckPayloadsOfFirstLine(sStream);
  return 0;
}

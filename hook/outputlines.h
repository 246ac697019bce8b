#pragma once
// The bytes a command writes, cut into lines fit for the program's own standard error: no line
// longer than kMaxOutputLineBytes, no control character or broken UTF-8 that a terminal or a log
// would act on, and no more than kMaxOutputLines lines from one run of the command.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace corvisk {

// The bytes of a line that are shown; the rest is cut and " [...]" says so.
inline constexpr size_t kMaxOutputLineBytes = 1000;
// Lines shown of one run; the lines after them are counted and said in one line at the end.
inline constexpr size_t kMaxOutputLines = 1000;

// The line as it is shown: a control character (but a tab), DEL, a C1 control and each byte that
// is no part of well-formed UTF-8 become \xNN; a CR at its end (a CRLF line end) is dropped.
std::string PrintableLine(std::string_view sLine);

// Takes the bytes as they come and hands on each line, printable and without its line end.
class CLineRelay {
 public:
  using LineSink = std::function<void(const std::string& sLine)>;
  explicit CLineRelay(LineSink onLine) : m_onLine(std::move(onLine)) {}

  void Feed(std::string_view sBytes);
  // The end of the output: a last line without a line end, and how many lines were left out.
  void Finish();

 private:
  void EndLine();

  LineSink m_onLine;
  std::string m_sLine;
  bool m_bCut = false;  // the line in m_sLine was longer than kMaxOutputLineBytes
  size_t m_nLines = 0;
  size_t m_nLeftOut = 0;
};

}  // namespace corvisk

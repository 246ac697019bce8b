/*
 * Splits one command line into words by shell-like quoting, with no expansion of variables or
 * wildcards, and words its failures. SplitCommandLine goes over the bytes once and gives either
 * the words, the first a non-empty program name, or a fault with its kind and character position.
 * CommandLineFaultText turns that fault into a predicate, to which the caller adds the subject.
 */
#include "hook/commandline.h"

namespace corvisk {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The characters that a backslash stands for between double quotes, as in a POSIX shell.
bool IsEscapedInDoubleQuotes(char c) { return c == '"' || c == '\\' || c == '$' || c == '`'; }

// The character that the byte at nByte belongs to, counted from 1 (UTF-8 continuation bytes do
// not start a character).
size_t CharacterAt(std::string_view sLine, size_t nByte) {
  // In "é'" the quote is byte 2, but only the first byte of é counts, so the result is 2.
  size_t nCharacter = 1;
  for (size_t i = 0; i < nByte && i < sLine.size(); ++i) {
    if ((static_cast<unsigned char>(sLine[i]) & 0xC0) != 0x80) ++nCharacter;
  }
  return nCharacter;
}

CCommandLineFault FaultAt(ECommandLineFault eFault, std::string_view sLine, size_t nByte) {
  return CCommandLineFault{eFault, CharacterAt(sLine, nByte)};
}

}  // namespace

CErrorOr<std::vector<std::string>, CCommandLineFault> SplitCommandLine(std::string_view sLine) {
  // Looked for first, so a NUL is reported ahead of a quoting fault that stands before it.
  if (const size_t nNul = sLine.find('\0'); nNul != std::string_view::npos) {
    return FaultAt(ECommandLineFault::NulCharacter, sLine, nNul);
  }
  std::vector<std::string> vWords;
  std::string sWord;
  // Kept apart from sWord, since '' starts a word that stays empty: "a '' b" gives three words.
  bool bInWord = false;
  size_t nFirstWordByte = 0;
  for (size_t i = 0; i < sLine.size(); ++i) {
    const char c = sLine[i];
    if (IsBlank(c)) {
      if (bInWord) vWords.push_back(std::move(sWord));
      sWord.clear();
      bInWord = false;
      continue;
    }
    if (!bInWord && vWords.empty()) nFirstWordByte = i;
    bInWord = true;
    if (c == '\\') {
      if (i + 1 == sLine.size()) return FaultAt(ECommandLineFault::TrailingBackslash, sLine, i);
      sWord += sLine[++i];
    } else if (c == '\'') {
      const size_t nClose = sLine.find('\'', i + 1);
      if (nClose == std::string_view::npos) return FaultAt(ECommandLineFault::UnclosedSingleQuote, sLine, i);
      sWord.append(sLine.substr(i + 1, nClose - i - 1));
      // On the closing quote, the word stays open: a'b c'd gives the one word "ab cd".
      i = nClose;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < sLine.size() && sLine[j] != '"'; ++j) {
        // Before other characters the backslash stays: "\$" gives $, "\n" keeps both characters.
        const bool bEscape = sLine[j] == '\\' && j + 1 < sLine.size() && IsEscapedInDoubleQuotes(sLine[j + 1]);
        if (bEscape) ++j;
        sWord += sLine[j];
      }
      if (j == sLine.size()) return FaultAt(ECommandLineFault::UnclosedDoubleQuote, sLine, i);
      i = j;
    } else {
      sWord += c;
    }
  }
  if (bInWord) vWords.push_back(std::move(sWord));
  if (vWords.empty()) return CCommandLineFault{ECommandLineFault::NoProgram, 0};
  // Only the program must be non-empty; later empty words are valid arguments.
  if (vWords.front().empty()) return FaultAt(ECommandLineFault::EmptyProgram, sLine, nFirstWordByte);
  return vWords;
}

std::string CommandLineFaultText(const CCommandLineFault& fault) {
  const std::string sAt = "at character " + std::to_string(fault.nCharacter);
  switch (fault.eFault) {
    case ECommandLineFault::UnclosedSingleQuote: return "has a single quote " + sAt + " that is not closed";
    case ECommandLineFault::UnclosedDoubleQuote: return "has a double quote " + sAt + " that is not closed";
    case ECommandLineFault::TrailingBackslash: return "ends in a backslash " + sAt + " that stands before nothing";
    case ECommandLineFault::NulCharacter: return "has a NUL character " + sAt;
    case ECommandLineFault::NoProgram: return "names no program";
    case ECommandLineFault::EmptyProgram: return "has an empty program name " + sAt;
  }
  return {};
}

}  // namespace corvisk

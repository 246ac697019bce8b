#pragma once
// A command written as one line of text, split into the words that become its program and its
// arguments, as a POSIX shell splits a simple command, but without a shell: nothing is expanded
// and nothing but blanks, quotes and backslashes has a meaning.
//
//   - Words are separated by blanks (spaces and tabs) outside quotes.
//   - '...': every character between single quotes stands for itself.
//   - "...": every character stands for itself, except that a backslash before ", \, $ or `
//     stands for that character (as in a shell, where those would mean something); any other
//     backslash stays as it is.
//   - Outside quotes a backslash makes the next character, whatever it is, part of the word.
//   - Quoted and unquoted parts next to each other make one word (--tag="my garden"); '' and ""
//     make an empty word.
//   - $HOME, ~, *, ;, |, &, <, >, #, ` and everything else are written as they are.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/erroror.h"

namespace corvisk {

// What makes a command line unusable.
enum class ECommandLineFault {
  UnclosedSingleQuote,
  UnclosedDoubleQuote,
  TrailingBackslash,  // the line ends in a backslash, which has nothing to make literal
  NulCharacter,       // no argument of a program can hold one
  NoProgram,          // only blanks
  EmptyProgram,       // the first word is empty ('' or "")
};

struct CCommandLineFault {
  ECommandLineFault eFault;
  size_t nCharacter;  // where, counted in characters (UTF-8) from 1; 0 for the whole line
};

// The words of sLine: the program first, then its arguments.
CErrorOr<std::vector<std::string>, CCommandLineFault> SplitCommandLine(std::string_view sLine);

// What is wrong, and where, in words that follow the value in a message: "has a double quote at
// character 17 that is not closed".
std::string CommandLineFaultText(const CCommandLineFault& fault);

}  // namespace corvisk

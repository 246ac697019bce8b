#pragma once
// The program's message box: a modal warning box with OK, titled "Corvisk" as the main window is,
// when there is a display; one line "corvisk: TEXT" on standard error, returning at once, without one.

#include <functional>
#include <string>

namespace corvisk {

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Shows sText and returns IDOK once the user has closed the box (at once when headless).
int AfxMessageBox(const std::string& sText);
// sText with a line before it that says why it comes: one box with both, or headless two lines
// "corvisk: NOTE" and "corvisk: TEXT", so that sText still starts its line. An empty note adds nothing.
int AfxMessageBox(const std::string& sNote, const std::string& sText);

// A question in a box with the buttons sYes and sNo (sYes the default); true when the user chose
// sYes. Without a display, or once the boxes are ended, nobody can answer: false.
bool AskQuestion(const std::string& sText, const std::string& sYes, const std::string& sNo);

// For a program that is ending: closes every box that is open, as OK would, and shows none from
// now on; later texts are written to standard error as without a display. Call it on the window's
// thread.
void EndMessageBoxes();

// The one-line form written headless: line breaks become blanks, trailing blanks are dropped.
std::string MessageLine(const std::string& sText);

// Replaces the box for the tests of this process: every message goes to fn instead. An empty
// function restores the normal box.
void SetMessageBoxHook(std::function<void(const std::string&)> fn);

// The title of every box.
inline constexpr const char* kMessageBoxTitle = "Corvisk";

}  // namespace corvisk

// The first start on a desktop: without any settings file the program offers to write a starting
// one from the snapshot example, or says where the examples are.
#include <QStandardPaths>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "app/corviskapp.h"
#include "app/snapshotexample.h"
#include "platform/appinfo.h"
#include "platform/file.h"
#include "platform/messagebox.h"
#include "platform/profile.h"

namespace corvisk {
namespace {

// sPath with the home folder written "~", as the user knows it.
std::string ShortPath(const std::string& sPath) {
  const std::string sHome = ExpandHomeFolder("~/");
  if (sHome != "~/" && sPath.starts_with(sHome)) return "~/" + sPath.substr(sHome.size());
  return sPath;
}

// Where the examples are: beside an installed program, else in the source tree it was built from.
std::string ExamplesFolder() {
  std::error_code ec;
  const std::filesystem::path exe = GetExecutablePath();
  const std::filesystem::path installed = exe.parent_path().parent_path() / "share/doc/corvisk/examples";
  if (std::filesystem::is_directory(installed, ec)) return installed.lexically_normal().string();
  if (std::filesystem::is_directory(kSourceExamplesFolder, ec)) return kSourceExamplesFolder;
  return {};
}

// The folder the pictures of the starting settings go to (made when it is missing).
std::string PicturesFolder() {
  std::string sFolder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation).toStdString();
  if (sFolder.empty()) sFolder = ExpandHomeFolder("~/Pictures");
  std::error_code ec;
  std::filesystem::create_directories(sFolder, ec);
  return sFolder;
}

// The snapshot example, its pictures saved in sPictures, with a head that says what the file is.
std::string StartingSettings(const std::string& sPictures, const std::string& sExamples) {
  std::string sText =
      "; Corvisk's settings, written at its first start from the snapshot example" +
      (sExamples.empty() ? std::string() : "\n; (" + sExamples + "/snapshot.ini)") +
      ". Corvisk reads this file whenever\n"
      "; it starts without a settings file named on its command line, as from the desktop's menu.\n"
      "; Edit it to change what Corvisk does: \"man corvisk\" and \"corvisk --help\" describe every\n"
      "; setting, and \"corvisk --check\" checks the file.\n;\n";
  std::istringstream example(kSnapshotExample);
  for (std::string sLine; std::getline(example, sLine);) {
    if (sLine.starts_with("File=")) {
      sText += "; The pictures go to your pictures folder, a new name for every run.\n";
      sLine = "File=" + ShortPath(sPictures) + "/snapshot-%Y-%m-%d_%H%M%S.jpg";
    }
    sText += sLine + "\n";
  }
  return sText;
}

// Writes a new file (never over one) readable by its owner only, as it may come to hold a password.
bool WriteNewFile(const std::string& sPath, const std::string& sText, std::string& sError) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(sPath).parent_path(), ec);
  const CUniqueFd file(::open(sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  const CSysResult<> written =
      file.IsValid() ? WriteAll(file.Get(), sText.data(), sText.size()) : CSysResult<>(CSysError::FromErrno());
  if (written.IsError()) {
    sError = std::strerror(written.Error().nErrno);
    ::unlink(sPath.c_str());
    return false;
  }
  return true;
}

std::string ExamplesMessage(const std::string& sExamples, const std::string& sUserIni) {
  const std::string sWhere = sExamples.empty() ? "examples/ of Corvisk's source" : sExamples;
  return "Corvisk needs a settings file to start. Examples are in " + sWhere +
         ": copy one (snapshot.ini saves one picture) to " + ShortPath(sUserIni) +
         " and edit it; \"man corvisk\" describes every setting.";
}

}  // namespace

bool CCorviskApp::OfferStartingSettings() {
  const std::string sUserIni = UserIniPath();
  if (sUserIni.empty()) return true;  // nowhere to write one: the start goes on as without a file
  const std::string sExamples = ExamplesFolder();
  const std::string sPictures = PicturesFolder();
  const std::string sQuestion =
      "Corvisk has no settings file yet.\n\n"
      "It can write one for you at " + ShortPath(sUserIni) +
      ", made from the snapshot example: the window shows the camera /dev/video0, takes one picture "
      "two seconds after it opens, saves it in " + ShortPath(sPictures) +
      " and closes. File > Capture (Space) takes more pictures meanwhile.\n\n"
      "To change what Corvisk does, edit that file: \"man corvisk\" and \"corvisk --help\" describe every "
      "setting, and \"corvisk --check\" checks the file.";
  if (!AskQuestion(sQuestion, "Write it and open the window", "Do not write it")) {
    AfxMessageBox(ExamplesMessage(sExamples, sUserIni));
    return false;
  }
  std::string sError;
  if (!WriteNewFile(sUserIni, StartingSettings(sPictures, sExamples), sError)) {
    AfxMessageBox("The settings file " + sUserIni + " cannot be written: " + sError);
    return false;
  }
  CCommandLineInfo cmdInfo;
  cmdInfo.sFileName = sUserIni;
  ReadSettingsFile(cmdInfo);
  return m_read->sNoFileReason.empty();
}

}  // namespace corvisk

// The real program, run headless: what a user sees on standard error and in the exit status.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

// The tests use the two messages as a probe for which file was read. Width is asked for before
// height, so a file holding only Width=320 ends in the height message, while an empty or absent
// file ends in the width message. The whole of standard error is compared, so the trailing newline
// counts.
const std::string kWidthMessage = "corvisk: Please specify a \"m_nWidth\" value in the ini file\n";
const std::string kHeightMessage = "corvisk: Please specify a \"m_nHeight\" value in the ini file\n";

// What a start without a settings file at sPath (an absolute path) prints: why, then the width message.
std::string NoSettingsFileMessages(const std::string& sPath, const std::string& sReason = "No such file or directory",
                                   const std::string& sAlsoSearched = "") {
  // sAlsoSearched goes in directly after the closing parenthesis, so a caller that passes it must
  // start it with its own separator, as in ", nor at ...". The width message ends the text because
  // a start without settings has no width either.
  return "corvisk: There is no settings file to read at " + sPath + " (" + sReason + ")" + sAlsoSearched +
         "; \"corvisk --help\" shows where it is looked for and what it holds\n" + kWidthMessage;
}

// Runs the program with the display variables unset, so the desktop of whoever runs the tests
// can't change the output. The test's folder is both the current folder and TMPDIR: relative
// settings paths resolve there, and a temporary file left behind would show up in its listing.
CRunResult RunHeadless(const std::string& sProgram, const std::vector<std::string>& args, const CTempDir& dir) {
  std::vector<std::string> argv{sProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunProgram(argv,
                          {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
                           {"TMPDIR", dir.Path()}, {"CORVISK_TEST_PATTERN", kUnset}},
                          dir.Path());
}

// A copy of the program in its own folder, so that the settings file beside it is the test's own.
std::string CopyProgramInto(const CTempDir& dir) {
  const std::string sCopy = dir / "corvisk";
  // Without copy options, copy_file throws when the target exists, so this can be called once per
  // folder.
  std::filesystem::copy_file(test::ProgramPath(), sCopy);
  return sCopy;
}

TEST(StartupTest, NoIniFileSaysSoThenGivesTheWidthMessageAndStatus2) {
  CTempDir dir;
  const CRunResult r = RunHeadless(test::ProgramPath(), {dir / "none.ini"}, dir);
  EXPECT_EQ(r.sStderr, NoSettingsFileMessages(dir / "none.ini"));
  EXPECT_EQ(r.nExitStatus, 2);
  // The empty listing covers two things at once: the missing settings file was not created, and
  // nothing was left in TMPDIR, which is the same folder.
  EXPECT_EQ(test::ListDirectory(dir.Path()), std::vector<std::string>{});
}

TEST(StartupTest, WidthAloneGivesTheHeightMessage) {
  CTempDir dir;
  test::WriteFileBytes(dir / "w.ini", "[General]\nWidth=320\n");
  const CRunResult r = RunHeadless(test::ProgramPath(), {dir / "w.ini"}, dir);
  EXPECT_EQ(r.sStderr, kHeightMessage);
  EXPECT_EQ(r.nExitStatus, 2);
}

TEST(StartupTest, ThePathArgumentIsReadExactlyAsWritten) {
  CTempDir dir;
  const std::string sProgram = CopyProgramInto(dir);
  test::WriteFileBytes(dir / "corvisk.ini", "[General]\nWidth=320\n");  // beside the program
  test::WriteFileBytes(dir / " odd name.ini", "[General]\nWidth=320\n");
  // Relative to the current folder, blanks included; the file beside the program is not read.
  EXPECT_EQ(RunHeadless(sProgram, {" odd name.ini"}, dir).sStderr, kHeightMessage);
  EXPECT_EQ(RunHeadless(sProgram, {"missing.ini"}, dir).sStderr, NoSettingsFileMessages(dir / "missing.ini"));
  EXPECT_EQ(RunHeadless(sProgram, {"-p", "missing.ini", "corvisk.ini"}, dir).sStderr,
            "corvisk: -p is ignored; corvisk --help lists the switches\n" + NoSettingsFileMessages(dir / "missing.ini"));
}

TEST(StartupTest, OnlySwitchesReadTheFileBesideTheProgram) {
  CTempDir dir;
  const std::string sProgram = CopyProgramInto(dir);
  test::WriteFileBytes(dir / "corvisk.ini", "[General]\nWidth=320\n");
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-p"},
                           std::vector<std::string>{"/p", "-dde"}}) {
    if (!args.empty() && args[0] == "/p") continue;  // "/p" is a path on Linux, not a switch
    const CRunResult r = RunHeadless(sProgram, args, dir);
    // A switch is ignored, and named on a line of its own first.
    EXPECT_EQ(r.sStderr, (args.empty() ? "" : "corvisk: -p is ignored; corvisk --help lists the switches\n") +
                             kHeightMessage);
    EXPECT_EQ(r.nExitStatus, 2);
  }
}

TEST(StartupTest, UnusualIniFilesGiveTheDefaults) {
  CTempDir dir;
  ::mkdir((dir / "folder.ini").c_str(), 0700);
  test::WriteFileBytes(dir / "empty.ini", "");
  std::string sGarbage;
  // 131 is odd, so i * 131 modulo 256 passes through all 256 byte values before it repeats: 0,
  // 131, 6, 137 and so on. The 4096 bytes are 16 such rounds, zero bytes and line ends included.
  for (int i = 0; i < 4096; ++i) sGarbage += static_cast<char>((i * 131) & 0xFF);
  test::WriteFileBytes(dir / "garbage.ini", sGarbage);
  // A folder can't be read as a file, so it counts as no settings file, with its own reason in the
  // message. The empty and the garbage file can be read but give no width, so only the width
  // message is expected for them.
  const std::pair<std::string, std::string> cases[] = {
      {"folder.ini", NoSettingsFileMessages(dir / "folder.ini", "Is a directory")},
      {"empty.ini", kWidthMessage},
      {"garbage.ini", kWidthMessage},
  };
  for (const auto& [sName, sStderr] : cases) {
    const CRunResult r = RunHeadless(test::ProgramPath(), {dir / sName}, dir);
    EXPECT_EQ(r.sStderr, sStderr) << sName;
    EXPECT_EQ(r.nExitStatus, 2) << sName;
  }
}

// A display that is named but does not answer: the run goes on headless, as without one, and says so.
TEST(StartupTest, UnreachableDisplayFallsBackToHeadless) {
  // kUnset stands in for a variable that is to be absent. The expected line names just the
  // variables that are set, with DISPLAY before WAYLAND_DISPLAY when both are.
  const struct {
    std::string sDisplay, sWayland, sLine;
  } cases[] = {
      {":987", kUnset, "corvisk: no display can be opened at DISPLAY=:987; running headless\n"},
      {kUnset, "corvisk-none", "corvisk: no display can be opened at WAYLAND_DISPLAY=corvisk-none; running headless\n"},
      {":987", "corvisk-none",
       "corvisk: no display can be opened at DISPLAY=:987, WAYLAND_DISPLAY=corvisk-none; running headless\n"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that a cam.jpg from the case before can't satisfy the check
    // for the picture.
    CTempDir dir;
    std::filesystem::create_directories(dir / "tmp");
    // Qt complains on standard error about a runtime folder that others can enter, and standard
    // error is compared whole below; hence the mode 0700.
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    test::WriteFileBytes(dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nFile=cam.jpg\n");
    const CRunResult r = test::RunProgram({test::ProgramPath(), "cam.ini"},
                                          {{"DISPLAY", c.sDisplay}, {"WAYLAND_DISPLAY", c.sWayland},
                                           {"QT_QPA_PLATFORM", kUnset}, {"XDG_RUNTIME_DIR", dir / "run"},
                                           {"TMPDIR", dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"}},
                                          dir.Path());
    EXPECT_EQ(r.nExitStatus, 0) << c.sLine;
    // Equality, not a search: the fallback line must appear exactly once and with nothing else
    // beside it.
    EXPECT_EQ(r.sStderr, c.sLine);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "cam.jpg")) << c.sLine;
    // TMPDIR is a folder apart from the one that receives cam.jpg, so it can be required to be
    // empty after a run that saved a picture.
    EXPECT_EQ(test::ListDirectory(dir / "tmp"), std::vector<std::string>{}) << c.sLine;
    // Without settings the status is the start-up's, and the width message is still the last line.
    const CRunResult none = test::RunProgram({test::ProgramPath(), "none.ini"},
                                             {{"DISPLAY", c.sDisplay}, {"WAYLAND_DISPLAY", c.sWayland},
                                              {"QT_QPA_PLATFORM", kUnset}, {"TMPDIR", dir / "tmp"}},
                                             dir.Path());
    EXPECT_EQ(none.nExitStatus, 2) << c.sLine;
    EXPECT_EQ(none.sStderr, c.sLine + NoSettingsFileMessages(dir / "none.ini"));
  }
}

// A compositor that answers is of no use to a Qt without its Wayland platform (the qt6-wayland
// package): without an X server too, the run goes headless.
TEST(StartupTest, CompositorWithoutQtWaylandFallsBackToHeadless) {
  // With the Wayland platform installed, Qt would try the socket below, which accepts connections
  // but speaks no protocol, so the case can't be tested there.
  for (const char* pszFolder :
       {"/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms", "/usr/lib/aarch64-linux-gnu/qt6/plugins/platforms"}) {
    for (const std::string& sName : test::ListDirectory(pszFolder)) {
      // rfind with position 0 looks at the start of the name alone, which makes this a prefix
      // test.
      if (sName.rfind("libqwayland", 0) == 0) GTEST_SKIP() << "Qt's Wayland platform is installed";
    }
  }
  CTempDir dir;
  std::filesystem::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  // A listening socket where a compositor's would be.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed first, because string::copy below writes no terminating zero; the rest of sun_path
  // provides it.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A WAYLAND_DISPLAY without a slash is looked up under XDG_RUNTIME_DIR, so "wayland-7" in the
  // run below leads to this socket.
  const std::string sSocket = dir / "run/wayland-7";
  // Strictly less, to leave room for the terminating zero. A long path to the temporary folder can
  // fail here, since sun_path holds only about a hundred bytes.
  ASSERT_LT(sSocket.size(), sizeof addr.sun_path);
  sSocket.copy(addr.sun_path, sSocket.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog, so a client can connect although the test
  // doesn't call accept. The descriptor has to stay open until the run has ended.
  ASSERT_EQ(::listen(fd, 4), 0);
  const CRunResult r = test::RunProgram({test::ProgramPath(), "none.ini"},
                                        {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", "wayland-7"},
                                         {"QT_QPA_PLATFORM", kUnset}, {"XDG_RUNTIME_DIR", dir / "run"},
                                         {"TMPDIR", dir.Path()}},
                                        dir.Path());
  ::close(fd);
  EXPECT_EQ(r.nExitStatus, 2);
  EXPECT_EQ(r.sStderr, "corvisk: no display can be opened at WAYLAND_DISPLAY=wayland-7; running headless\n" +
                           NoSettingsFileMessages(dir / "none.ini"));
}

// An unknown specifier expands to its letter, as always, but the start says so once; only the pattern
// in use counts ("File" when it is set).
TEST(StartupTest, UnknownSpecifiersAreNamedOnceAtStart) {
  CTempDir dir;
  std::filesystem::create_directories(dir / "tmp");
  // %F stands twice in File but is to be named once, and %q in RemoteFile is not to be named at
  // all, as File is set. MaxCaptures=2 ends the run after two pictures, which also shows that the
  // warning isn't repeated for each.
  test::WriteFileBytes(dir / "cam.ini",
                       "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nPeriodicInterval=50\nMaxCaptures=2\n"
                       "IncrementFilename=1\nFile=%F_%T_%F.jpg\nRemoteFile=/%q.jpg\nServer=127.0.0.1\n");
  const CRunResult r = test::RunProgram({test::ProgramPath(), "cam.ini"},
                                        {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
                                         {"TMPDIR", dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"}},
                                        dir.Path());
  EXPECT_EQ(r.nExitStatus, 0);
  EXPECT_EQ(r.sStderr,
            "corvisk: warning: \"File\" holds %F and %T, which are not date or time specifiers (each is written as "
            "its character alone)\n");
  // %F and %T shrink to F and T, and the counter from IncrementFilename goes before the extension:
  // F_T_F0.jpg, then F_T_F1.jpg.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "F_T_F0.jpg"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "F_T_F1.jpg"));
}

TEST(StartupTest, VersionAndHelpPrintAndExitWithZero) {
  CTempDir dir;
  const CRunResult version = RunHeadless(test::ProgramPath(), {"--version"}, dir);
  EXPECT_EQ(version.nExitStatus, 0);
  EXPECT_EQ(version.sStdout, "corvisk 1.0.7.0\n");
  const CRunResult help = RunHeadless(test::ProgramPath(), {"--help"}, dir);
  EXPECT_EQ(help.nExitStatus, 0);
  EXPECT_NE(help.sStdout.find("Usage: corvisk [INI-FILE]"), std::string::npos);
  // The first line says what the program does, with every way it uploads.
  EXPECT_EQ(help.sStdout.substr(0, help.sStdout.find('\n')),
            "Corvisk saves camera pictures as JPEG files or uploads them by FTP, FTPS or SFTP,");
  EXPECT_EQ(help.sStderr, "");
}

}  // namespace
}  // namespace corvisk

namespace corvisk {
namespace {

// The settings file search when no path is given, with HOME and XDG_CONFIG_HOME in the test's folder.
class IniSearchTest : public testing::Test {
 protected:
  // The program runs from bin while the current folder is the one above it, so a file beside the
  // program and one in the current folder are told apart. HOME need not exist until WriteIni makes
  // it.
  test::CRunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv) {
    std::map<std::string, std::string> env{{"DISPLAY", test::kUnset},     {"WAYLAND_DISPLAY", test::kUnset},
                                           {"QT_QPA_PLATFORM", test::kUnset}, {"TMPDIR", m_dir.Path()},
                                           {"HOME", m_dir / "home"},        {"XDG_CONFIG_HOME", test::kUnset}};
    // Assignment through operator[] replaces a default of the same name; insert would keep the
    // default and drop the test's value.
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> argv{m_sProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(argv, env, m_dir.Path());
  }
  void WriteIni(const std::string& sPath, const std::string& sText) {
    std::filesystem::create_directories(std::filesystem::path(sPath).parent_path());
    test::WriteFileBytes(sPath, sText);
  }

  test::CTempDir m_dir;
  // Members are initialized in the order they are declared, so m_dir must stay above this one,
  // whose initializer copies the program into it. Each test gets its own fixture object, and so
  // starts with no settings files.
  std::string m_sProgram = [this] {
    std::filesystem::create_directories(m_dir / "bin");
    std::filesystem::copy_file(test::ProgramPath(), m_dir / "bin/corvisk");
    return m_dir / "bin/corvisk";
  }();
};

// The test adds files from the later places in the search to the earlier ones, leaving the older
// files in place, so each step shows which one wins. It expects no /etc/corvisk/corvisk.ini on the
// machine.
TEST_F(IniSearchTest, BesideTheProgramThenConfigHomeThenDefaultConfigFolder) {
  const std::string kHeight = "[General]\nWidth=320\n";
  // Only ~/.config: it is read.
  WriteIni(m_dir / "home/.config/corvisk/corvisk.ini", kHeight);
  EXPECT_EQ(Run({}, {}).sStderr, kHeightMessage);
  // XDG_CONFIG_HOME takes the place of ~/.config; without a file there every place is named.
  EXPECT_EQ(Run({}, {{"XDG_CONFIG_HOME", m_dir / "xdg"}}).sStderr,
            NoSettingsFileMessages(m_dir / "bin/corvisk.ini", "No such file or directory",
                                   ", nor at " + m_dir / "xdg/corvisk/corvisk.ini or /etc/corvisk/corvisk.ini"));
  WriteIni(m_dir / "xdg/corvisk/corvisk.ini", kHeight);
  EXPECT_EQ(Run({}, {{"XDG_CONFIG_HOME", m_dir / "xdg"}}).sStderr, kHeightMessage);
  // The file beside the program comes first.
  WriteIni(m_dir / "bin/corvisk.ini", "");
  // The file beside the program is empty while the other two have a width, so the width message
  // can only come from the first.
  EXPECT_EQ(Run({}, {{"XDG_CONFIG_HOME", m_dir / "xdg"}}).sStderr, kWidthMessage);
}

TEST_F(IniSearchTest, HelpNamesTheFileThatWouldBeRead) {
  // None of the places holds a file: --help says so rather than naming one that is not there.
  const std::string sNone = Run({"--help"}, {}).sStdout;
  EXPECT_EQ(sNone.find("The file read now:"), std::string::npos);
  EXPECT_NE(sNone.find("\nNone of them exists now: without INI-FILE a run has no settings.\n"), std::string::npos);
  WriteIni(m_dir / "home/.config/corvisk/corvisk.ini", "");
  const test::CRunResult r = Run({"--help"}, {});
  EXPECT_NE(r.sStdout.find("The file read now: " + m_dir / "home/.config/corvisk/corvisk.ini"), std::string::npos);
  EXPECT_NE(r.sStdout.find("/etc/corvisk/corvisk.ini"), std::string::npos);
  EXPECT_EQ(r.nExitStatus, 0);
}

TEST_F(IniSearchTest, PasswordInAFileOthersCanReadGivesAWarning) {
  const std::string sIni = m_dir / "cam.ini";
  // There is no Width, so the run stops at the width message, after the warning has had its chance
  // to appear.
  WriteIni(sIni, "[General]\nPassword=secret\n");
  const std::string sWarning =
      "corvisk: warning: " + sIni + " holds an FTP password and can be read by other users; run chmod 600 on it\n";
  // Read permission for the group (0640) or for others (0604) is enough for the warning; 0600 and
  // 0400 leave the owner alone and give none.
  for (const auto& [mode, bWarn] : std::vector<std::pair<mode_t, bool>>{{0644, true}, {0640, true}, {0604, true},
                                                                           {0600, false}, {0400, false}}) {
    ::chmod(sIni.c_str(), mode);
    const test::CRunResult r = Run({sIni}, {});
    EXPECT_EQ(r.sStderr, (bWarn ? sWarning : "") + kWidthMessage) << std::oct << mode;
    // The password itself must not reach standard error, with or without the warning.
    EXPECT_EQ(r.sStderr.find("secret"), std::string::npos);
  }
  WriteIni(sIni, "[General]\nPassword=\n");
  ::chmod(sIni.c_str(), 0644);
  // An empty password is nothing to protect, so mode 0644 gives no warning here.
  EXPECT_EQ(Run({sIni}, {}).sStderr, kWidthMessage);
}

}  // namespace
}  // namespace corvisk

// What the settings reader says about a file that is not what it meant to be: names it does not
// know, numbers not written plainly, values outside their ranges, and the settings in effect.
#include <gtest/gtest.h>
#include <stdexcept>
#include <string_view>

#include "app/corviskapp.h"
#include "app/settings.h"
#include "envguard.h"
#include "testutil.h"

namespace corvisk {
namespace {

struct CUnreadCase {
  const char* pszName;
  const char* pszIni;
  std::vector<std::string> vMessages;  // whole lines, in the order of the file
  std::vector<std::string> vUnreadOfFirst;
};

class UnreadNamesTest : public testing::TestWithParam<CUnreadCase> {};

TEST_P(UnreadNamesTest, NamesWhereItStandsAndWhatWasMeant) {
  const std::vector<CUnreadName> unread = UnreadNames(CProfileFile::Parse(GetParam().pszIni), "cam.ini");
  std::vector<std::string> vMessages;
  for (const CUnreadName& name : unread) vMessages.push_back(name.sMessage);
  EXPECT_EQ(vMessages, GetParam().vMessages);
  if (!unread.empty()) {
    EXPECT_EQ(unread.front().vUnread, GetParam().vUnreadOfFirst);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadNamesTest,
    testing::Values(
        CUnreadCase{"known_names_in_any_case", "[general]\nwidth=640\nHEIGHT=480\n", {}, {}},
        CUnreadCase{"swapped_letters", "[General]\nWidht=640\n",
                    {"cam.ini:2: \"Widht\" is not a setting; did you mean \"Width\"?"}, {"Width"}},
        CUnreadCase{"letter_left_out", "[General]\n; a comment\nJpegQulity=80\nSever=ftp.example.com\n",
                    {"cam.ini:3: \"JpegQulity\" is not a setting; did you mean \"JpegQuality\"?",
                     "cam.ini:4: \"Sever\" is not a setting; did you mean \"Server\"?"},
                    {"JpegQuality"}},
        CUnreadCase{"nothing_near", "[General]\nBrightness=3\n",
                    {"cam.ini:2: \"Brightness\" is not a setting, so it is not read; corvisk --help lists them"}, {}},
        CUnreadCase{"said_once", "[General]\nFoo=1\nfoo=2\n",
                    {"cam.ini:2: \"Foo\" is not a setting, so it is not read; corvisk --help lists them"}, {}},
        CUnreadCase{"misspelt_section", "[Genral]\nWidth=640\nHeight=480\nFile=a.jpg\n",
                    {"cam.ini:1: [Genral] is not a section of the settings, so its keys are not read; did you mean "
                     "[General]?"},
                    {"Width", "Height", "File"}},
        CUnreadCase{"other_section", "[General]\nWidth=1\n[Camera]\nWidth=2\n[camera]\nX=1\n",
                    {"cam.ini:3: [Camera] is not a section of the settings, so its keys are not read; they all go in "
                     "[General]"},
                    {"Width"}},
        CUnreadCase{"before_any_section", "Width=640\nHeight=480\n[General]\nFile=a.jpg\n",
                    {"cam.ini:1: the 2 keys from Width on stand before any section, so nothing there is read; the "
                     "settings go below a line [General]"},
                    {"Width", "Height"}},
        CUnreadCase{"one_before_any_section", "Width=640\n",
                    {"cam.ini:1: Width stands before any section, so nothing there is read; the settings go below a "
                     "line [General]"},
                    {"Width"}},
        // The first occurrence wins, and a file may rely on it.
        CUnreadCase{"set_twice", "[General]\nWidth=640\n[General]\nwidth=320\n", {}, {}},
        CUnreadCase{"no_settings_before_any_section", "title=My camera\n[General]\n", {}, {}}),
    [](const testing::TestParamInfo<CUnreadCase>& info) { return std::string(info.param.pszName); });

TEST(NearestNameTest, OnlyASlipOfTheKeyboardIsNear) {
  static constexpr const char* kNames[] = {"Port", "Width", "Caption", "CaptionColor", "General"};
  const struct {
    const char* pszName;
    const char* pszNearest;
  } cases[] = {{"Prot", "Port"},        {"Widht", "Width"},          {"width", "Width"},
               {"Wdth", "Width"},       {"CaptionColour", "CaptionColor"}, {"Captoin", "Caption"},
               {"Genral", "General"},   {"Gnrl", nullptr},           {"Po", nullptr},
               {"Pixel", nullptr},      {"X", nullptr},              {"", nullptr}};
  for (const auto& c : cases) {
    const char* pszFound = NearestName(c.pszName, kNames);
    EXPECT_STREQ(pszFound ? pszFound : "(none)", c.pszNearest ? c.pszNearest : "(none)") << c.pszName;
  }
}

struct CReadingCase {
  const char* pszName;
  const char* pszLine;
  std::vector<std::string> vWarnings;  // whole messages
  std::string sInEffect;               // the key's line of the settings in effect, without its source
};

class NumberReadingTest : public testing::TestWithParam<CReadingCase> {};

// The Windows rule still reads the value; the warning names the key, the text and the value taken.
TEST_P(NumberReadingTest, WarnsOnceWithTheValueUsed) {
  const CProfileFile profile = CProfileFile::Parse(std::string("[General]\n") + GetParam().pszLine + "\n");
  std::vector<CSettingProblem> problems;
  const CSettings settings = ReadSettings(profile, &problems);
  std::vector<std::string> vWarnings;
  for (const CSettingProblem& problem : problems) {
    EXPECT_FALSE(problem.bFatal) << problem.sMessage;
    vWarnings.push_back(problem.sMessage);
  }
  EXPECT_EQ(vWarnings, GetParam().vWarnings);
  const std::string sInEffect = SettingsInEffectText(settings, profile);
  EXPECT_NE(sInEffect.find("\n  " + GetParam().sInEffect + " "), std::string::npos) << sInEffect;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NumberReadingTest,
    testing::Values(
        CReadingCase{"unit_after_the_number", "PeriodicInterval=60s",
                     {"PeriodicInterval=60s is read as 60, as a number ends at its first character that is not a "
                      "digit"},
                     "PeriodicInterval=60"},
        CReadingCase{"thousands_apart", "PeriodicInterval=10 000",
                     {"PeriodicInterval=10 000 is read as 10, as a number ends at its first character that is not a "
                      "digit"},
                     "PeriodicInterval=10"},
        CReadingCase{"exponent", "FrameRate=1e9",
                     {"FrameRate=1e9 is read as 1, as a number ends at its first character that is not a digit"},
                     "FrameRate=1"},
        CReadingCase{"beyond_32_bits", "ArchiveMaxMB=99999999999",
                     {"ArchiveMaxMB=99999999999 is read as 1215752191, as it does not fit in 32 bits"},
                     "ArchiveMaxMB=1215752191"},
        CReadingCase{"flag_in_words", "FTPS=yes", {"FTPS=yes is read as 0 (off), as it does not begin with a number"},
                     "FTPS=0"},
        CReadingCase{"flag_on", "FTPUI=1 # on", {"FTPUI=1 # on is read as 1 (on), as a number ends at its first "
                                                 "character that is not a digit"},
                     "FTPUI=1"},
        CReadingCase{"any_nonzero_is_tls", "FTPS=2", {}, "FTPS=1"},
        CReadingCase{"port_beyond_16_bits", "Port=65557", {"Port=65557 is not 1 to 65535; 21 is used"}, "Port=21"},
        CReadingCase{"port_zero", "Port=0", {"Port=0 is not 1 to 65535; 0 is used"}, "Port=0"},
        CReadingCase{"port_not_a_number", "Port=ftp", {"Port=ftp is read as 0, which is not 1 to 65535; 0 is used"},
                     "Port=0"},
        CReadingCase{"port_fine", "Port=2121", {}, "Port=2121"},
        CReadingCase{"negative_width", "Width=-640", {"Width=-640 is not 1 to 16384; 1 is used"}, "Width=1"},
        CReadingCase{"huge_height", "Height=100000", {"Height=100000 is not 1 to 16384; 16384 is used"},
                     "Height=16384"},
        CReadingCase{"zero_width_is_the_size_message", "Width=0", {}, "Width=0"},
        CReadingCase{"quality_out_of_range", "JpegQuality=150", {"JpegQuality=150 is not 0 to 100; 70 is used"},
                     "JpegQuality=70"},
        CReadingCase{"quality_with_a_percent", "JpegQuality=150%",
                     {"JpegQuality=150% is read as 150, which is not 0 to 100; 70 is used"}, "JpegQuality=70"},
        CReadingCase{"status_file_without_format", "StatusFile=/run/cam/status.txt",
                     {"StatusFile=/run/cam/status.txt does not end in .json or .prom; no status file is written"},
                     "StatusFile="}),
    [](const testing::TestParamInfo<CReadingCase>& info) { return std::string(info.param.pszName); });

// A value of 100 KB is named by its start and its length, in every warning about it.
TEST(ShownValueTest, LongValuesAreCutInWarnings) {
  EXPECT_EQ(ShownValue("DejaVu Sans"), "DejaVu Sans");
  EXPECT_EQ(ShownValue(std::string(60, 'a')), std::string(60, 'a'));
  EXPECT_EQ(ShownValue(std::string(100 * 1024, 'a')), std::string(40, 'a') + "... (102400 bytes)");
  // Never in the middle of a character: "ü" is two bytes, the 40th and 41st.
  const std::string sUmlauts = std::string(39, 'a') + "\xC3\xBC" + std::string(30, 'b');
  EXPECT_EQ(ShownValue(sUmlauts), std::string(39, 'a') + "... (71 bytes)");
  EXPECT_EQ(ShownValue("a\x1b[2Jb\x7f"), "a?[2Jb?");

  std::vector<CSettingProblem> problems;
  ReadSettings(CProfileFile::Parse("[General]\nCaptionColor=#" + std::string(100 * 1024, '1') + "\n"), &problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].sMessage, "CaptionColor=#" + std::string(39, '1') +
                                      "... (102401 bytes) is not a colour (#RRGGBB or #AARRGGBB); #FFFFFF is used");
  const std::vector<CUnreadName> unread =
      UnreadNames(CProfileFile::Parse("[General]\n" + std::string(5000, 'K') + "=1\n"), "cam.ini");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_LT(unread[0].sMessage.size(), 200u);
}

// Every key once, with its value in effect and where it comes from; the password never shows.
TEST(SettingsInEffectTest, EveryKeyWithItsSourceAndThePasswordMasked) {
  const CProfileFile profile =
      CProfileFile::Parse("[General]\nWidth=640\nPassword=s3cret\nJpegQuality=500\nProtocol=SFTP\nUser=\n");
  std::vector<CSettingProblem> problems;
  const std::string sText = SettingsInEffectText(ReadSettings(profile, &problems), profile);
  EXPECT_EQ(sText.find("s3cret"), std::string::npos);
  const auto line = [&sText](const std::string& sKey) {
    const size_t nAt = sText.find("\n  " + sKey + "=");
    return nAt == std::string::npos ? std::string() : sText.substr(nAt + 1, sText.find('\n', nAt + 1) - nAt - 1);
  };
  const auto compact = [](std::string s) {
    std::string sOut;
    for (const char c : s) {
      if (c != ' ' || (!sOut.empty() && sOut.back() != ' ')) sOut += c;
    }
    return sOut;
  };
  EXPECT_EQ(compact(line("Width")), "Width=640 line 2");
  EXPECT_EQ(compact(line("Password")), "Password=******** line 3");
  EXPECT_EQ(compact(line("JpegQuality")), "JpegQuality=70 default, line 4 refused");
  EXPECT_EQ(compact(line("Protocol")), "Protocol=sftp line 5");
  EXPECT_EQ(compact(line("Port")), "Port=22 default");
  EXPECT_EQ(compact(line("User")), "User= default");
  size_t nLines = 0;
  for (const char c : sText) nLines += c == '\n';
  EXPECT_EQ(nLines, std::size(kSettingKeys));
}

// "~/" at the start of the file keys is the home folder, as for IdentityFile.
TEST(SettingsHomeFolderTest, FileArchiveLogoAndStatusFileStartAtHome) {
  const test::CScopedEnv home{{"HOME", "/home/cam"}};
  const CSettings s = ReadSettings(CProfileFile::Parse(
      "[General]\nFile=~/pics/%Y.jpg\nArchive=~/archive/%H.jpg\nLogo=~/logo.png\nStatusFile=~/status.json\n"
      "RemoteFile=~/web/cam.jpg\n"));
  EXPECT_EQ(s.m_sFile, "/home/cam/pics/%Y.jpg");
  EXPECT_EQ(s.m_sArchive, "/home/cam/archive/%H.jpg");
  EXPECT_EQ(s.m_sLogo, "/home/cam/logo.png");
  EXPECT_EQ(s.m_sStatusFile, "/home/cam/status.json");
  EXPECT_EQ(s.m_sFTPRemoteFile, "~/web/cam.jpg");  // a path on the server: the server's to read
}

TEST(IgnoredSwitchTest, ASwitchWithoutAMeaningIsNamedWithTheOneItLooksLike) {
  const CCommandLineInfo info = ParseCommandLine({"-h", "cam.ini", "--verbos", "--check", "-x"});
  EXPECT_EQ(info.action, CCommandLineInfo::Action::Check);
  EXPECT_EQ(info.sFileName, "cam.ini");
  EXPECT_EQ(info.vIgnoredSwitches, (std::vector<std::string>{"-h", "--verbos", "-x"}));
  EXPECT_EQ(IgnoredSwitchHint("-h"), "-h is ignored; did you mean --help?");
  EXPECT_EQ(IgnoredSwitchHint("--verbos"), "--verbos is ignored; did you mean --verbose?");
  EXPECT_EQ(IgnoredSwitchHint("--chek"), "--chek is ignored; did you mean --check?");
  EXPECT_EQ(IgnoredSwitchHint("--list-camera"), "--list-camera is ignored; did you mean --list-cameras?");
  EXPECT_EQ(IgnoredSwitchHint("-x"), "-x is ignored; corvisk --help lists the switches");
  EXPECT_EQ(IgnoredSwitchHint("--print"), "--print is ignored; corvisk --help lists the switches");
}

}  // namespace
}  // namespace corvisk

namespace corvisk {
namespace {

const CSettingKey& Row(const char* pszName) {
  for (const CSettingKey& key : kSettingKeys) {
    if (std::string_view(key.pszName) == pszName) return key;
  }
  throw std::runtime_error(std::string("no row ") + pszName);
}

// FTPS is an on/off key like the others, and any value but 0 still asks for TLS.
TEST(SettingsRowsTest, FtpsIsAFlag) {
  EXPECT_EQ(Row("FTPS").eKind, ESettingKind::Flag);
  EXPECT_EQ(ReadSettings(CProfileFile::Parse("[General]\nFTPS=-7\n")).m_nFTPS, 1);
}

// --help, the README and the man page say the same of Width: the window's picture area.
TEST(SettingsRowsTest, WidthIsThePictureAreaOfTheWindowEverywhere) {
  EXPECT_EQ(std::string(Row("Width").pszHelp).rfind("width of the window's picture area", 0), 0u) << Row("Width").pszHelp;
  const std::string sReadme = test::ReadFileBytes(test::SourceDir() + "/README.md");
  EXPECT_NE(sReadme.find("| `Width` | 0 | width of the window's picture area"), std::string::npos);
  const std::string sManPage = test::ReadFileBytes(test::SourceDir() + "/packaging/corvisk.1");
  EXPECT_NE(sManPage.find(".B Width \\fR(integer, default 0)\nWidth of the window's picture area"), std::string::npos);
}

}  // namespace
}  // namespace corvisk

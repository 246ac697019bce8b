#include "app/settings.h"

#include <gtest/gtest.h>

namespace corvisk {
namespace {

// Passes no problem list, so a refused value shows up here only as the default that replaced it. A
// test that must tell a refusal from an absent key has to call ReadSettings with a list.
CSettings Read(const std::string& sIni) { return ReadSettings(CProfileFile::Parse(sIni)); }

TEST(SettingsTest, EveryDefault) {
  const CSettings s = Read("");
  EXPECT_EQ(s.m_nDeviceIndex, 0);
  EXPECT_EQ(s.m_sDeviceName, "");
  EXPECT_EQ(s.m_nWidth, 0);
  EXPECT_EQ(s.m_nHeight, 0);
  EXPECT_EQ(s.m_sFile, "");
  EXPECT_EQ(s.m_sFTPServer, "");
  EXPECT_EQ(s.m_sFTPRemoteFile, "");
  EXPECT_EQ(s.m_nFTPPort, 21);
  EXPECT_EQ(s.m_sFTPUser, "");
  EXPECT_EQ(s.m_sFTPPassword, "");
  EXPECT_EQ(s.m_nTimerInterval, 1000);
  EXPECT_EQ(s.m_nJpegQuality, 70);
  EXPECT_EQ(s.m_nPeriodicInterval, -1);
  EXPECT_EQ(s.m_nMaxCaptures, -1);
  EXPECT_FALSE(s.m_bIncrementFilename);
  EXPECT_FALSE(s.m_bFTPUI);
  EXPECT_TRUE(s.m_bLocalTime);
  EXPECT_FALSE(s.m_bPassive);
  EXPECT_FALSE(s.m_bAtomicUpload);
  EXPECT_EQ(s.m_nFTPS, 0);
  EXPECT_FALSE(s.m_bFTPSInsecure);
  EXPECT_EQ(s.m_nUploadTimeout, 0);
  EXPECT_EQ(s.m_nUploadLowSpeedLimit, 1024);
  EXPECT_EQ(s.m_nUploadLowSpeedTime, 60);
  EXPECT_EQ(s.m_nProtocol, kProtocolFtp);
  EXPECT_EQ(s.m_sIdentityFile, "");
  EXPECT_EQ(s.m_sKnownHosts, "");
  EXPECT_EQ(s.m_sHostKey, "");
}

// Each value written here differs from the default in the test above, so a key that is not read
// fails its own line. Keep that so when adding a key.
TEST(SettingsTest, EveryKeyIsRead) {
  const CSettings s = Read(
      "[General]\n"
      "DeviceIndex=3\nDeviceName=  USB Camera  \nWidth=640\nHeight=480\n"
      "File=\" /srv/cam/%Y.jpg \"\nServer=ftp.example.org\nRemoteFile=/web/cam.jpg\nPort=2121\n"
      "User=web\nPassword=\"p ss;word\"\nTimerInterval=250\nJpegQuality=90\n"
      "PeriodicInterval=60000\nMaxCaptures=5\nIncrementFilename=7\nFTPUI=1\nLocalTime=0\n"
      "Passive=1\nAtomicUpload=1\nFTPS=1\nFTPSInsecure=1\nUploadTimeout=15\n");
  EXPECT_EQ(s.m_nDeviceIndex, 3);
  // Blanks around an unquoted value are dropped.
  EXPECT_EQ(s.m_sDeviceName, "USB Camera");
  EXPECT_EQ(s.m_nWidth, 640);
  EXPECT_EQ(s.m_nHeight, 480);
  // Quotes are removed but the blanks inside them stay, and %Y is stored as written, not expanded
  // while reading.
  EXPECT_EQ(s.m_sFile, " /srv/cam/%Y.jpg ");
  EXPECT_EQ(s.m_sFTPServer, "ftp.example.org");
  EXPECT_EQ(s.m_sFTPRemoteFile, "/web/cam.jpg");
  EXPECT_EQ(s.m_nFTPPort, 2121);
  EXPECT_EQ(s.m_sFTPUser, "web");
  // Inside quotes a semicolon is part of the value and starts no comment.
  EXPECT_EQ(s.m_sFTPPassword, "p ss;word");
  EXPECT_EQ(s.m_nTimerInterval, 250);
  EXPECT_EQ(s.m_nJpegQuality, 90);
  EXPECT_EQ(s.m_nPeriodicInterval, 60000);
  EXPECT_EQ(s.m_nMaxCaptures, 5);
  EXPECT_TRUE(s.m_bIncrementFilename);
  EXPECT_TRUE(s.m_bFTPUI);
  EXPECT_FALSE(s.m_bLocalTime);
  EXPECT_TRUE(s.m_bPassive);
  EXPECT_TRUE(s.m_bAtomicUpload);
  EXPECT_EQ(s.m_nFTPS, 1);
  EXPECT_TRUE(s.m_bFTPSInsecure);
  EXPECT_EQ(s.m_nUploadTimeout, 15);
}

// In milliseconds the upload's time limits must fit the engine's 32 bits; a stall must always end.
TEST(SettingsTest, UploadTimeLimitsOutsideTheirRangesWarnAndAreTheDefault) {
  struct CCase {
    const char* pszLine;
    const char* pszMessage;
  };
  for (const CCase& c : {
           CCase{"UploadTimeout=-5", "UploadTimeout=-5 is not 0 to 4294967; 0 is used"},
           CCase{"UploadTimeout=4294968", "UploadTimeout=4294968 is not 0 to 4294967; 0 is used"},
           CCase{"UploadLowSpeedTime=0", "UploadLowSpeedTime=0 is not 1 to 4294967; 60 is used"},
           CCase{"UploadLowSpeedLimit=-1", "UploadLowSpeedLimit=-1 is not 0 to 2147483647; 1024 is used"},
       }) {
    std::vector<CSettingProblem> problems;
    const CSettings s = ReadSettings(CProfileFile::Parse(std::string("[General]\n") + c.pszLine), &problems);
    EXPECT_EQ(s, Read("")) << c.pszLine;
    ASSERT_EQ(problems.size(), 1u) << c.pszLine;
    EXPECT_EQ(problems[0].sMessage, c.pszMessage);
  }
  EXPECT_EQ(Read("[General]\nUploadTimeout=4294967\n").m_nUploadTimeout, 4294967);
  EXPECT_EQ(Read("[General]\nUploadLowSpeedLimit=0\n").m_nUploadLowSpeedLimit, 0);
}

TEST(SettingsTest, CaptionKeysDefaultsAndValues) {
  const CSettings d = Read("");
  EXPECT_EQ(d.m_sCaption, "");
  EXPECT_EQ(d.m_sCaptionPosition, "bottom-left");
  EXPECT_EQ(d.m_nCaptionSize, 0);
  EXPECT_EQ(d.m_sCaptionColor, "#FFFFFF");
  EXPECT_EQ(d.m_sCaptionBackground, "#80000000");
  EXPECT_EQ(d.m_sCaptionFont, "");
  EXPECT_EQ(d.m_sLogo, "");
  EXPECT_EQ(d.m_sLogoPosition, "top-right");
  // The string literal is split after \xBC because a hex escape takes in every hex digit that
  // follows: without the split, the "c" of "che" would become part of the escape. The colours also
  // show that a # in a value starts no comment.
  const CSettings s = Read(
      "[General]\nCaption=K\xC3\xBC" "che, %A %H:%M\nCaptionPosition=top-centre\nCaptionSize=24\n"
      "CaptionColor=#FFFF00\nCaptionBackground=#40102030\nCaptionFont=DejaVu Serif\nLogo=/srv/logo.png\n"
      "LogoPosition=bottom-right\n");
  EXPECT_EQ(s.m_sCaption, "K\xC3\xBC" "che, %A %H:%M");
  EXPECT_EQ(s.m_sCaptionPosition, "top-centre");
  EXPECT_EQ(s.m_nCaptionSize, 24);
  EXPECT_EQ(s.m_sCaptionColor, "#FFFF00");
  EXPECT_EQ(s.m_sCaptionBackground, "#40102030");
  EXPECT_EQ(s.m_sCaptionFont, "DejaVu Serif");
  EXPECT_EQ(s.m_sLogo, "/srv/logo.png");
  EXPECT_EQ(s.m_sLogoPosition, "bottom-right");
}

// The caption keys' own checks: places and colours that do not parse warn and take the default.
TEST(SettingsTest, CaptionPlacesAndColoursAreChecked) {
  // Four of the five values are refused. LogoPosition is the good one among them and must leave no
  // message.
  std::vector<CSettingProblem> problems;
  const CSettings s = ReadSettings(
      CProfileFile::Parse("[General]\nCaptionPosition=middle\nCaptionSize=10000\nCaptionColor=#12\n"
                          "CaptionBackground=black\nLogoPosition=Bottom-Center\n"),
      &problems);
  EXPECT_EQ(s.m_sCaptionPosition, "bottom-left");
  EXPECT_EQ(s.m_nCaptionSize, 0);
  EXPECT_EQ(s.m_sCaptionColor, "#FFFFFF");
  EXPECT_EQ(s.m_sCaptionBackground, "#80000000");
  // Capitals and the spelling "Center" are accepted, and the text is stored as written, not in a
  // normal form. Code that uses the position later must therefore cope with both.
  EXPECT_EQ(s.m_sLogoPosition, "Bottom-Center");
  std::vector<std::string> messages;
  for (const CSettingProblem& problem : problems) messages.push_back(problem.sMessage);
  // Comparing the whole list fixes the number and order of the messages too, so an extra warning
  // fails the test as surely as a missing one.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "CaptionPosition=middle is not a place (top or bottom, a dash, then left, centre or right); "
                "bottom-left is used",
                "CaptionSize=10000 is not 0 to 1000; 0 is used",
                "CaptionColor=#12 is not a colour (#RRGGBB or #AARRGGBB); #FFFFFF is used",
                "CaptionBackground=black is not a colour (#RRGGBB or #AARRGGBB); #80000000 is used"}));
}

// The mode is reduced to 0 or 1 while reading: 2 and -1 both come out as 1, so an unfamiliar
// number turns TLS on, not off.
TEST(SettingsTest, AnyFtpsModeButZeroRequiresTls) {
  EXPECT_EQ(Read("[General]\nFTPS=2\n").m_nFTPS, 1);
  EXPECT_EQ(Read("[General]\nFTPS=-1\n").m_nFTPS, 1);
  EXPECT_EQ(Read("[General]\nFTPS=0\n").m_nFTPS, 0);
  EXPECT_EQ(InsecureTlsWarning(Read("[General]\nFTPSInsecure=1\n")), "");  // no TLS, nothing to verify
  // Only the presence of a warning is checked, not its wording.
  EXPECT_NE(InsecureTlsWarning(Read("[General]\nFTPS=1\nFTPSInsecure=1\n")), "");
}

// The protocol and its port: sftp takes 22 where the port is not written; a written port stays.
struct ProtocolCase {
  // Becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* pszName;
  // Whole lines to put after [General], each with its own line end.
  const char* pszIni;
  int32_t nProtocol;
  uint16_t nPort;
};

class SettingsProtocolTest : public testing::TestWithParam<ProtocolCase> {};

TEST_P(SettingsProtocolTest, ProtocolAndPortAsRead) {
  std::vector<CSettingProblem> problems;
  const CSettings s = ReadSettings(CProfileFile::Parse(std::string("[General]\n") + GetParam().pszIni), &problems);
  // The streamed text is evaluated only when the expectation fails, which is when the list has a
  // front element.
  EXPECT_TRUE(problems.empty()) << problems.front().sMessage;
  EXPECT_EQ(s.m_nProtocol, GetParam().nProtocol);
  EXPECT_EQ(s.m_nFTPPort, GetParam().nPort);
}

// The port depends on whether Port was given a value, not on what the value is. With sftp, an
// absent or empty Port gives 22, but a written 21 stays 21 although it equals the FTP default, so
// the reader must tell the two apart. Port=2222 ahead of Protocol=sftp shows that the order of the
// lines does not matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsProtocolTest,
    testing::Values(ProtocolCase{"absent_is_ftp_on_21", "", kProtocolFtp, 21},
                    ProtocolCase{"ftp_on_21", "Protocol=ftp\n", kProtocolFtp, 21},
                    ProtocolCase{"sftp_on_22", "Protocol=sftp\n", kProtocolSftp, 22},
                    ProtocolCase{"sftp_in_capitals", "Protocol=SFTP\n", kProtocolSftp, 22},
                    ProtocolCase{"sftp_empty_port_is_22", "Protocol=sftp\nPort=\n", kProtocolSftp, 22},
                    ProtocolCase{"sftp_written_21_stays", "Protocol=sftp\nPort=21\n", kProtocolSftp, 21},
                    ProtocolCase{"sftp_port_before_protocol", "Port=2222\nProtocol=sftp\n", kProtocolSftp, 2222},
                    ProtocolCase{"ftp_written_22_stays", "Port=22\n", kProtocolFtp, 22}),
    [](const testing::TestParamInfo<ProtocolCase>& info) { return std::string(info.param.pszName); });

// A protocol the program does not have, or a pin that is no fingerprint, stops the start.
TEST(SettingsTest, UnknownProtocolAndBadPinFailTheStart) {
  for (const auto& [pszIni, pszMessage] : {
           // The pair type is spelled out because the loop has to deduce its element type from the
           // braces.
           std::pair{"Protocol=scp\n", "Protocol=scp is not ftp or sftp"},
           std::pair{"Protocol=sftp\nHostKey=MD5:16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48\n",
                     "HostKey=MD5:16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48 is not a SHA256 fingerprint as "
                     "ssh-keygen -l prints it"},
       }) {
    // A fresh list for each case, so that the count of one below does not include the problem of
    // the case before.
    std::vector<CSettingProblem> problems;
    ReadSettings(CProfileFile::Parse(std::string("[General]\n") + pszIni), &problems);
    ASSERT_EQ(problems.size(), 1u) << pszIni;
    EXPECT_EQ(problems[0].sMessage, pszMessage);
    // ReadSettings returns even after a fatal problem, so the flag is what tells the caller not to
    // go on. The message names no replacement value, unlike that of a warning.
    EXPECT_TRUE(problems[0].bFatal);
  }
}

TEST(SettingsTest, SftpKeysAreRead) {
  std::vector<CSettingProblem> problems;
  const CSettings s = ReadSettings(
      CProfileFile::Parse("[General]\nProtocol=sftp\nIdentityFile=~/.ssh/id_ed25519\nKnownHosts=/etc/cam/hosts\n"
                          "HostKey=256 SHA256:4sg4gy0T2nRCTQM05pzxMcwMNHazijWgpkdGZGsLOvg cam (ED25519)\n"),
      &problems);
  EXPECT_TRUE(problems.empty()) << problems.front().sMessage;
  // The tilde is kept: reading does not turn it into the home folder.
  EXPECT_EQ(s.m_sIdentityFile, "~/.ssh/id_ed25519");
  EXPECT_EQ(s.m_sKnownHosts, "/etc/cam/hosts");
  // The whole line is accepted as a pin and stored unchanged, with the key length, comment and
  // type around the fingerprint. Whoever compares keys has to pick the fingerprint out.
  EXPECT_EQ(s.m_sHostKey, "256 SHA256:4sg4gy0T2nRCTQM05pzxMcwMNHazijWgpkdGZGsLOvg cam (ED25519)");
  // FTPS settings mean nothing to SFTP: no warning about them.
  EXPECT_EQ(InsecureTlsWarning(Read("[General]\nProtocol=sftp\nFTPS=1\nFTPSInsecure=1\n")), "");
}

struct IntegerCase {
  const char* pszName;
  const char* pszIni;
  // A pointer to member lets one test body check different settings; it fits only members of type
  // int.
  int CSettings::*pMember;
  int nExpected;
};

class SettingsIntegerTest : public testing::TestWithParam<IntegerCase> {};

TEST_P(SettingsIntegerTest, ValueAsRead) {
  // The line end is added here, so the cases leave it out, unlike those of ProtocolCase.
  EXPECT_EQ(Read(std::string("[General]\n") + GetParam().pszIni + "\n").*(GetParam().pMember), GetParam().nExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsIntegerTest,
    testing::Values(IntegerCase{"periodic_minus_one", "PeriodicInterval=-1", &CSettings::m_nPeriodicInterval, -1},
                    IntegerCase{"max_minus_one", "MaxCaptures=-1", &CSettings::m_nMaxCaptures, -1},
                    IntegerCase{"trailing_letters", "Width=12abc", &CSettings::m_nWidth, 12},
                    IntegerCase{"minus_alone", "Width=-", &CSettings::m_nWidth, 0},
                    IntegerCase{"hex_reads_zero", "JpegQuality=0x10", &CSettings::m_nJpegQuality, 0},
                    IntegerCase{"quoted_number", "Height=\"480\"", &CSettings::m_nHeight, 480},
                    IntegerCase{"empty_gives_default", "TimerInterval=", &CSettings::m_nTimerInterval, 1000},
                    IntegerCase{"overflow_wraps", "TimerInterval=99999999999", &CSettings::m_nTimerInterval,
                                1215752191},
                    // The window is at least 1 and at most 16384 pixels on a side; 0 keeps the size message.
                    IntegerCase{"negative_width", "Width=-1", &CSettings::m_nWidth, 1},
                    IntegerCase{"huge_height", "Height=100000", &CSettings::m_nHeight, 16384},
                    IntegerCase{"zero_width", "Width=0", &CSettings::m_nWidth, 0},
                    IntegerCase{"quality_out_of_range", "JpegQuality=250", &CSettings::m_nJpegQuality, 70}),
    [](const testing::TestParamInfo<IntegerCase>& info) { return std::string(info.param.pszName); });

// 65557 is 65536 + 21 and leaves 21, -1 leaves 65535 and 65536 leaves 0. The first result equals
// the default, so it is the other two that show the number is cut down and not refused. A port of
// 0 can therefore come out of reading.
TEST(SettingsTest, PortKeepsTheLow16Bits) {
  EXPECT_EQ(Read("[General]\nPort=65557\n").m_nFTPPort, 21);
  EXPECT_EQ(Read("[General]\nPort=-1\n").m_nFTPPort, 65535);
  EXPECT_EQ(Read("[General]\nPort=65536\n").m_nFTPPort, 0);
}

TEST(SettingsTest, FlagsAreAnyNonzeroValue) {
  EXPECT_TRUE(Read("[General]\nFTPUI=-3\n").m_bFTPUI);
  EXPECT_FALSE(Read("[General]\nFTPUI=no\n").m_bFTPUI);  // does not begin with a number: 0
  // An empty value is not zero: it counts as absent, and LocalTime is on by default.
  EXPECT_TRUE(Read("[General]\nLocalTime=\n").m_bLocalTime);
  EXPECT_TRUE(Read("[General]\nLocalTime=2\n").m_bLocalTime);
}

// Section and key names match in any case, and of two equal keys the first wins, so width=320
// beats the later WIDTH=640. The Width under [Camera] and the one behind the semicolon are
// ignored, and the blanks around an equals sign are dropped.
TEST(SettingsTest, KeysInOtherCasesAndOtherSectionsAndDuplicates) {
  const CSettings s = Read(
      "[Camera]\nWidth=1\n"
      "[general]\n; Width=2\nwidth=320\nWIDTH=640\nheight = 240\n");
  EXPECT_EQ(s.m_nWidth, 320);
  EXPECT_EQ(s.m_nHeight, 240);
}

// Every row of the table: a file that writes the documented default out, or leaves the value
// empty, reads exactly as a file without the key, and no default is refused by its own row.
TEST(SettingsTableTest, TheDefaultWrittenOutReadsAsAnAbsentKey) {
  std::vector<CSettingProblem> problems;
  const CSettings absent = ReadSettings(CProfileFile::Parse(""), &problems);
  EXPECT_TRUE(problems.empty()) << problems.front().sMessage;
  for (const CSettingKey& key : kSettingKeys) {
    // The whole structure is compared, so writing one key out must not disturb another setting
    // either. Read drops the problems, so the loop itself checks values only.
    EXPECT_EQ(Read(std::string("[General]\n") + key.pszName + "=" + key.pszDefault + "\n"), absent) << key.pszName;
    EXPECT_EQ(Read(std::string("[General]\n") + key.pszName + "=\n"), absent) << key.pszName;
  }
}

// No two rows fill the same member (a parsed text names its member in its parser), and each has help.
TEST(SettingsTableTest, EachRowFillsAMemberOfItsOwn) {
  for (size_t i = 0; i < std::size(kSettingKeys); ++i) {
    EXPECT_FALSE(kSettingKeys[i].pszHelp[0] == '\0') << kSettingKeys[i].pszName << " has no help line";
    // A parsed row carries no member pointer to compare. The help check comes before this line so
    // that such rows are covered by it too.
    if (std::holds_alternative<std::monostate>(kSettingKeys[i].member)) continue;
    // Stopping at i compares each pair of rows once and never a row with itself.
    for (size_t j = 0; j < i; ++j) {
      EXPECT_TRUE(kSettingKeys[i].member != kSettingKeys[j].member)
          << kSettingKeys[i].pszName << " and " << kSettingKeys[j].pszName;
    }
  }
}

// The kinds a row can have, with their checks, on a table of their own: a refused value warns once
// (or fails the start) and the default applies; a good value is stored.
constexpr CSettingChoice kCorners[] = {{"top-left", 1}, {"bottom-left", 2}, {"bottom-right", 3}};
// The allowed values also supply the wording of the refusal, in this order: "0, 90, 180 or 270".
constexpr int32_t kRightAngles[] = {0, 90, 180, 270};

// A check returns null to accept. Otherwise it returns the middle of the message, which the reader
// completes with the key, the value and the default: "Font=Deja Vu has a blank in it; Sans is
// used".
const char* RefuseSpaces(std::string_view sValue) {
  return sValue.find(' ') == std::string_view::npos ? nullptr : "has a blank in it";
}

// "a,b,c" stored as "a;b;c"; an empty item is left out with a note, a "!" refuses the whole value.
const char* ParseList(std::string_view sValue, std::string& sItems, std::vector<std::string>& vNotes) {
  // The items are appended below, so anything already in the member has to go first. The default
  // text passes through this parser as well, which is why "x,y" is expected as "x;y".
  sItems.clear();
  if (sValue.find('!') != std::string_view::npos) return "is no list";
  // The <= lets a comma at the very end count as one more, empty item: for "a," the second round
  // starts at 2, the size, and adds a note. An entirely empty value skips the loop and gives none.
  for (size_t nStart = 0; nStart <= sValue.size() && !sValue.empty();) {
    // The last item has no comma after it, so find returns npos and the size of the value takes
    // its place. In "a,,b" the items end at 1, 2 and 4; the second starts at 2 as well and is the
    // empty one.
    const size_t nEnd = std::min(sValue.find(',', nStart), sValue.size());
    // A note is a complete message, key name included, and does not refuse the value: the
    // remaining items are still stored.
    if (nEnd == nStart) vNotes.push_back("List: an empty item is left out");
    if (nEnd > nStart) sItems += (sItems.empty() ? "" : ";") + std::string(sValue.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  return nullptr;
}

// The members are borrowed for their types and have nothing to do with the key names: Size lands
// in m_nJpegQuality and Mode in m_nFTPS. Each row has a member of its own, so one row's result
// cannot hide another's.
constexpr CSettingKey kCheckedKeys[] = {
    IntegerKey("Size", &CSettings::m_nJpegQuality, "0", "a size").Range(0, 1000),
    IntegerKey("Level", &CSettings::m_nWidth, "3", "a level").Range(1, 5).FailOnBadValue(),
    IntegerKey("Rotate", &CSettings::m_nMaxCaptures, "0", "an angle").OneOf(kRightAngles),
    ChoiceKey("Corner", &CSettings::m_nHeight, kCorners, "bottom-left", "a corner"),
    ChoiceKey("Mode", &CSettings::m_nFTPS, kCorners, "top-left", "a mode").FailOnBadValue(),
    TextKey("Font", &CSettings::m_sFile, "a font").Check(RefuseSpaces).Default("Sans"),
    ParsedKey<&CSettings::m_sFTPServer, ParseList>("List", "x,y", "a list"),
    FlagKey("On", &CSettings::m_bFTPUI, "1", "a flag"),
};
// Evaluated while compiling, so a row that SettingKeysAreSound rejects stops the build before any
// test runs.
static_assert(SettingKeysAreSound(kCheckedKeys));

struct CheckedCase {
  const char* pszName;
  const char* pszIni;
  // In the order of the first five table rows. nCorner and nMode are the numbers paired with the
  // names in kCorners, not positions in that list.
  int32_t nSize, nLevel, nRotate, nCorner, nMode;
  const char* pszFont;
  const char* pszList;
  // The expected problems in the order they are reported; empty where the input is accepted in
  // full.
  std::vector<CSettingProblem> problems;
};

class SettingsCheckTest : public testing::TestWithParam<CheckedCase> {};

// Every case checks all the members, not only the one its key fills, so a refusal that spoils a
// neighbouring setting is noticed.
TEST_P(SettingsCheckTest, RefusedValuesGiveOneProblemAndTheDefault) {
  const CheckedCase& c = GetParam();
  CSettings s;
  std::vector<CSettingProblem> problems;
  ReadSettingKeys(kCheckedKeys, CProfileFile::Parse(std::string("[General]\n") + c.pszIni), s, problems);
  EXPECT_EQ(s.m_nJpegQuality, c.nSize);
  EXPECT_EQ(s.m_nWidth, c.nLevel);
  EXPECT_EQ(s.m_nMaxCaptures, c.nRotate);
  EXPECT_EQ(s.m_nHeight, c.nCorner);
  EXPECT_EQ(s.m_nFTPS, c.nMode);
  EXPECT_EQ(s.m_sFile, c.pszFont);
  EXPECT_EQ(s.m_sFTPServer, c.pszList);
  // No case writes the On key, so this is its default of "1" each time.
  EXPECT_TRUE(s.m_bFTPUI);
  // Stops here when the counts differ, because the loop below indexes both lists. The message may
  // be built while problems is empty, hence the test before front().
  ASSERT_EQ(problems.size(), c.problems.size()) << (problems.empty() ? "" : problems.front().sMessage);
  for (size_t i = 0; i < problems.size(); ++i) {
    EXPECT_EQ(problems[i].sMessage, c.problems[i].sMessage);
    EXPECT_EQ(problems[i].bFatal, c.problems[i].bFatal) << problems[i].sMessage;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsCheckTest,
    testing::Values(
        CheckedCase{"defaults", "", 0, 3, 0, 2, 1, "Sans", "x;y", {}},
        CheckedCase{"good_values",
                    "Size=1000\nLevel=5\nRotate=270\nCorner=Bottom-Right\nMode=bottom-left\nFont=Serif\nList=a,b,c\n",
                    1000, 5, 270, 3, 2, "Serif", "a;b;c", {}},
        CheckedCase{"integer_below_range", "Size=-3\n", 0, 3, 0, 2, 1, "Sans", "x;y",
                    {{"Size=-3 is not 0 to 1000; 0 is used", false}}},
        CheckedCase{"integer_read_as_windows_does", "Size=1001x\nRotate=90th\n", 0, 3, 90, 2, 1, "Sans", "x;y",
                    {{"Size=1001x is read as 1001, which is not 0 to 1000; 0 is used", false},
                     {"Rotate=90th is read as 90, as a number ends at its first character that is not a digit",
                      false}}},
        CheckedCase{"integer_not_allowed", "Rotate=45\n", 0, 3, 0, 2, 1, "Sans", "x;y",
                    {{"Rotate=45 is not 0, 90, 180 or 270; 0 is used", false}}},
        CheckedCase{"fatal_integer", "Level=9\n", 0, 3, 0, 2, 1, "Sans", "x;y", {{"Level=9 is not 1 to 5", true}}},
        CheckedCase{"unknown_choice", "Corner=middle\n", 0, 3, 0, 2, 1, "Sans", "x;y",
                    {{"Corner=middle is not top-left, bottom-left or bottom-right; bottom-left is used", false}}},
        CheckedCase{"fatal_choice", "Mode=sideways\n", 0, 3, 0, 2, 1, "Sans", "x;y",
                    {{"Mode=sideways is not top-left, bottom-left or bottom-right", true}}},
        CheckedCase{"text_check", "Font=Deja Vu\n", 0, 3, 0, 2, 1, "Sans", "x;y",
                    {{"Font=Deja Vu has a blank in it; Sans is used", false}}},
        CheckedCase{"parsed_in_part", "List=a,,b\n", 0, 3, 0, 2, 1, "Sans", "a;b",
                    {{"List: an empty item is left out", false}}},
        CheckedCase{"parsed_refused", "List=a!\n", 0, 3, 0, 2, 1, "Sans", "x;y",
                    {{"List=a! is no list; x,y is used", false}}},
        CheckedCase{"every_problem_in_table_order", "Font=a b\nSize=5000\n", 0, 3, 0, 2, 1, "Sans", "x;y",
                    {{"Size=5000 is not 0 to 1000; 0 is used", false},
                     {"Font=a b has a blank in it; Sans is used", false}}}),
    [](const testing::TestParamInfo<CheckedCase>& info) { return std::string(info.param.pszName); });

// What a reload needs comes from the rows of the keys whose values changed, parsed texts included.
struct CReloadCase {
  const char* pszName;
  const char* pszIni;  // read again, against a file without keys
  std::vector<EReload> vNeeds;
};

class SettingsReloadTest : public testing::TestWithParam<CReloadCase> {};

TEST_P(SettingsReloadTest, TheChangedKeysRowsSayWhatAReloadNeeds) {
  const CSettings before = Read("");
  const CSettings after = Read(std::string("[General]\n") + GetParam().pszIni);
  CReloadNeeds expected;
  for (const EReload eNeed : GetParam().vNeeds) expected.Add(eNeed);
  const CReloadNeeds needs = ReloadNeeds(before, after);
  for (const EReload eNeed : {EReload::NextCapture, EReload::Timers, EReload::Overlay, EReload::Layout,
                              EReload::Camera}) {
    EXPECT_EQ(needs.Has(eNeed), expected.Has(eNeed)) << static_cast<int>(eNeed);
  }
  EXPECT_EQ(ReloadNeeds(after, after), CReloadNeeds{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReloadTest,
    testing::Values(CReloadCase{"nothing_changed", "", {}},
                    CReloadCase{"a_file_name", "File=out/b.jpg\n", {EReload::NextCapture}},
                    CReloadCase{"the_camera_by_name", "DeviceName=USB Camera\n", {EReload::Camera}},
                    CReloadCase{"a_pixel_format", "PixelFormat=YUYV\n", {EReload::Camera}},
                    CReloadCase{"a_camera_control", "Controls=brightness=3\n", {EReload::Camera}},
                    CReloadCase{"the_preview_scaled", "PreviewScale=1\n", {EReload::Camera}},
                    CReloadCase{"the_status_line", "StatusBar=1\n", {EReload::Layout}},
                    CReloadCase{"the_logos_place", "LogoPosition=bottom-left\n", {EReload::Overlay}},
                    CReloadCase{"the_period", "PeriodicInterval=5000\n", {EReload::Timers}},
                    CReloadCase{"several", "Caption=%H:%M\nRotate=90\nStatusBar=1\nJpegQuality=90\n",
                                {EReload::Overlay, EReload::Camera, EReload::Layout, EReload::NextCapture}}),
    [](const testing::TestParamInfo<CReloadCase>& info) { return std::string(info.param.pszName); });

// The messages about keys take the keys' names from the table, and read as they always have.
TEST(SettingsTableTest, MessagesNameTheKeysOfTheirRows) {
  EXPECT_STREQ(kMsgCameraJpegUnused, "CameraJpeg=1 needs a camera that sends MJPG, and no Rotate, Flip, Frames, "
                                     "Caption or Logo; pictures are encoded");
  EXPECT_STREQ(kMsgCaptureSizeHalf, "CaptureWidth and CaptureHeight go together; the camera's current size is used");
  EXPECT_STREQ(KeyName(&CSettings::m_nPeriodicInterval), "PeriodicInterval");
}

}  // namespace
}  // namespace corvisk

#include "app/settings.h"

#include <gtest/gtest.h>

namespace corvisk {
namespace {

CSettings Read(const std::string& sIni) { return ReadSettings(CProfileFile::Parse(sIni)); }

TEST(SettingsTest, EveryDefault) {
  const CSettings s = Read("");
  EXPECT_EQ(s.nDeviceIndex, 0);
  EXPECT_EQ(s.sDeviceName, "");
  EXPECT_EQ(s.nWidth, 0);
  EXPECT_EQ(s.nHeight, 0);
  EXPECT_EQ(s.sFile, "");
  EXPECT_EQ(s.sFTPServer, "");
  EXPECT_EQ(s.sFTPRemoteFile, "");
  EXPECT_EQ(s.nFTPPort, 21);
  EXPECT_EQ(s.sFTPUser, "");
  EXPECT_EQ(s.sFTPPassword, "");
  EXPECT_EQ(s.nTimerInterval, 1000);
  EXPECT_EQ(s.nJpegQuality, 70);
  EXPECT_EQ(s.nPeriodicInterval, -1);
  EXPECT_EQ(s.nMaxCaptures, -1);
  EXPECT_FALSE(s.bIncrementFilename);
  EXPECT_FALSE(s.bFTPUI);
  EXPECT_TRUE(s.bLocalTime);
  EXPECT_FALSE(s.bPassive);
  EXPECT_FALSE(s.bAtomicUpload);
  EXPECT_EQ(s.nFTPS, 0);
  EXPECT_FALSE(s.bFTPSInsecure);
}

TEST(SettingsTest, EveryKeyIsRead) {
  const CSettings s = Read(
      "[General]\n"
      "DeviceIndex=3\nDeviceName=  USB Camera  \nWidth=640\nHeight=480\n"
      "File=\" /srv/cam/%Y.jpg \"\nServer=ftp.example.org\nRemoteFile=/web/cam.jpg\nPort=2121\n"
      "User=web\nPassword=\"p ss;word\"\nTimerInterval=250\nJpegQuality=90\n"
      "PeriodicInterval=60000\nMaxCaptures=5\nIncrementFilename=7\nFTPUI=1\nLocalTime=0\n"
      "Passive=1\nAtomicUpload=1\nFTPS=1\nFTPSInsecure=1\n");
  EXPECT_EQ(s.nDeviceIndex, 3);
  EXPECT_EQ(s.sDeviceName, "USB Camera");
  EXPECT_EQ(s.nWidth, 640);
  EXPECT_EQ(s.nHeight, 480);
  EXPECT_EQ(s.sFile, " /srv/cam/%Y.jpg ");
  EXPECT_EQ(s.sFTPServer, "ftp.example.org");
  EXPECT_EQ(s.sFTPRemoteFile, "/web/cam.jpg");
  EXPECT_EQ(s.nFTPPort, 2121);
  EXPECT_EQ(s.sFTPUser, "web");
  EXPECT_EQ(s.sFTPPassword, "p ss;word");
  EXPECT_EQ(s.nTimerInterval, 250);
  EXPECT_EQ(s.nJpegQuality, 90);
  EXPECT_EQ(s.nPeriodicInterval, 60000);
  EXPECT_EQ(s.nMaxCaptures, 5);
  EXPECT_TRUE(s.bIncrementFilename);
  EXPECT_TRUE(s.bFTPUI);
  EXPECT_FALSE(s.bLocalTime);
  EXPECT_TRUE(s.bPassive);
  EXPECT_TRUE(s.bAtomicUpload);
  EXPECT_EQ(s.nFTPS, 1);
  EXPECT_TRUE(s.bFTPSInsecure);
}

TEST(SettingsTest, CaptionKeysDefaultsAndValues) {
  const CSettings d = Read("");
  EXPECT_EQ(d.sCaption, "");
  EXPECT_EQ(d.sCaptionPosition, "bottom-left");
  EXPECT_EQ(d.nCaptionSize, 0);
  EXPECT_EQ(d.sCaptionColor, "#FFFFFF");
  EXPECT_EQ(d.sCaptionBackground, "#80000000");
  EXPECT_EQ(d.sCaptionFont, "");
  EXPECT_EQ(d.sLogo, "");
  EXPECT_EQ(d.sLogoPosition, "top-right");
  const CSettings s = Read(
      "[General]\nCaption=K\xC3\xBC" "che, %A %H:%M\nCaptionPosition=top-centre\nCaptionSize=24\n"
      "CaptionColor=#FFFF00\nCaptionBackground=#40102030\nCaptionFont=DejaVu Serif\nLogo=/srv/logo.png\n"
      "LogoPosition=bottom-right\n");
  EXPECT_EQ(s.sCaption, "K\xC3\xBC" "che, %A %H:%M");
  EXPECT_EQ(s.sCaptionPosition, "top-centre");
  EXPECT_EQ(s.nCaptionSize, 24);
  EXPECT_EQ(s.sCaptionColor, "#FFFF00");
  EXPECT_EQ(s.sCaptionBackground, "#40102030");
  EXPECT_EQ(s.sCaptionFont, "DejaVu Serif");
  EXPECT_EQ(s.sLogo, "/srv/logo.png");
  EXPECT_EQ(s.sLogoPosition, "bottom-right");
}

TEST(SettingsTest, AnyFtpsModeButZeroRequiresTls) {
  EXPECT_EQ(Read("[General]\nFTPS=2\n").nFTPS, 1);
  EXPECT_EQ(Read("[General]\nFTPS=-1\n").nFTPS, 1);
  EXPECT_EQ(Read("[General]\nFTPS=0\n").nFTPS, 0);
  EXPECT_EQ(InsecureTlsWarning(Read("[General]\nFTPSInsecure=1\n")), "");  // no TLS, nothing to verify
  EXPECT_NE(InsecureTlsWarning(Read("[General]\nFTPS=1\nFTPSInsecure=1\n")), "");
}

struct IntegerCase {
  const char* pszName;
  const char* pszIni;
  int CSettings::*pMember;
  int nExpected;
};

class SettingsIntegerTest : public testing::TestWithParam<IntegerCase> {};

TEST_P(SettingsIntegerTest, ValueAsRead) {
  EXPECT_EQ(Read(std::string("[General]\n") + GetParam().pszIni + "\n").*(GetParam().pMember), GetParam().nExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsIntegerTest,
    testing::Values(IntegerCase{"periodic_minus_one", "PeriodicInterval=-1", &CSettings::nPeriodicInterval, -1},
                    IntegerCase{"max_minus_one", "MaxCaptures=-1", &CSettings::nMaxCaptures, -1},
                    IntegerCase{"trailing_letters", "Width=12abc", &CSettings::nWidth, 12},
                    IntegerCase{"minus_alone", "Width=-", &CSettings::nWidth, 0},
                    IntegerCase{"hex_reads_zero", "JpegQuality=0x10", &CSettings::nJpegQuality, 0},
                    IntegerCase{"quoted_number", "Height=\"480\"", &CSettings::nHeight, 480},
                    IntegerCase{"empty_gives_default", "TimerInterval=", &CSettings::nTimerInterval, 1000},
                    IntegerCase{"overflow_wraps", "Width=99999999999", &CSettings::nWidth, 1215752191},
                    IntegerCase{"negative_width", "Width=-1", &CSettings::nWidth, -1},
                    IntegerCase{"quality_out_of_range", "JpegQuality=250", &CSettings::nJpegQuality, 250}),
    [](const testing::TestParamInfo<IntegerCase>& info) { return std::string(info.param.pszName); });

TEST(SettingsTest, PortKeepsTheLow16Bits) {
  EXPECT_EQ(Read("[General]\nPort=65557\n").nFTPPort, 21);
  EXPECT_EQ(Read("[General]\nPort=-1\n").nFTPPort, 65535);
  EXPECT_EQ(Read("[General]\nPort=65536\n").nFTPPort, 0);
}

TEST(SettingsTest, FlagsAreAnyNonzeroValue) {
  EXPECT_TRUE(Read("[General]\nFTPUI=-3\n").bFTPUI);
  EXPECT_FALSE(Read("[General]\nFTPUI=no\n").bFTPUI);  // does not begin with a number: 0
  EXPECT_TRUE(Read("[General]\nLocalTime=\n").bLocalTime);
  EXPECT_TRUE(Read("[General]\nLocalTime=2\n").bLocalTime);
}

TEST(SettingsTest, KeysInOtherCasesAndOtherSectionsAndDuplicates) {
  const CSettings s = Read(
      "[Camera]\nWidth=1\n"
      "[general]\n; Width=2\nwidth=320\nWIDTH=640\nheight = 240\n");
  EXPECT_EQ(s.nWidth, 320);
  EXPECT_EQ(s.nHeight, 240);
}

}  // namespace
}  // namespace corvisk

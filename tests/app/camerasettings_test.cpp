// The camera's keys: their defaults keep today's picture, good values are taken, bad ones warn once
// and give the default.
#include <gtest/gtest.h>

#include "app/settings.h"

namespace corvisk {
namespace {

struct CRead {
  CSettings s;
  std::vector<std::string> vWarnings;
};

// Parses the lines from memory, with no file involved, and keeps the warnings in the order they
// were reported. Each line in sLines brings its own line break.
CRead Read(const std::string& sLines) {
  CRead read;
  std::vector<CSettingProblem> problems;
  read.s = ReadSettings(CProfileFile::Parse("[General]\n" + sLines), &problems);
  for (const CSettingProblem& p : problems) read.vWarnings.push_back(p.sMessage);
  return read;
}

TEST(CameraSettingsTest, DefaultsKeepTheDeviceAsItIs) {
  // Width and Height are given to show that they do not carry over into the capture size, which
  // stays 0.
  const CRead s = Read("Width=640\nHeight=480\n");
  EXPECT_EQ(s.s.m_nCaptureWidth, 0);
  EXPECT_EQ(s.s.m_nCaptureHeight, 0);
  EXPECT_EQ(s.s.m_dwPixelFormat, 0u);
  EXPECT_EQ(s.s.m_nFrameRate, 0);
  EXPECT_TRUE(s.s.m_vControls.empty());
  EXPECT_EQ(s.s.m_nRotate, 0);
  EXPECT_EQ(s.s.m_nFlip, 0);
  EXPECT_EQ(s.s.m_nSkipFrames, 15);
  EXPECT_EQ(s.s.m_nFrames, 1);
  EXPECT_FALSE(s.s.m_bCameraJpeg);
  EXPECT_FALSE(s.s.m_bPreviewScale);
  EXPECT_TRUE(s.vWarnings.empty());
}

TEST(CameraSettingsTest, GoodValuesAreTaken) {
  // The blanks around the control items must be dropped. SkipFrames=0 is a valid value and must
  // not turn into the default of 15, and Flip=2 and Rotate=270 are the highest values allowed.
  const CRead s = Read(
      "CaptureWidth=1920\nCaptureHeight=1080\nPixelFormat=MJPG\nFrameRate=15\n"
      "Controls= brightness=10 , white_balance_temperature_auto=0,exposure_absolute=-3\n"
      "Rotate=270\nFlip=2\nSkipFrames=0\nFrames=8\nCameraJpeg=1\nPreviewScale=1\n");
  EXPECT_EQ(s.s.m_nCaptureWidth, 1920);
  EXPECT_EQ(s.s.m_nCaptureHeight, 1080);
  EXPECT_EQ(FourCCText(s.s.m_dwPixelFormat), "MJPG");
  EXPECT_EQ(s.s.m_nFrameRate, 15);
  const std::vector<CControlSetting> want = {
      {"brightness", 10}, {"white_balance_temperature_auto", 0}, {"exposure_absolute", -3}};
  // The controls are compared as a list, so their order has to be kept as well.
  EXPECT_EQ(s.s.m_vControls, want);
  EXPECT_EQ(s.s.m_nRotate, 270);
  EXPECT_EQ(s.s.m_nFlip, 2);
  EXPECT_EQ(s.s.m_nSkipFrames, 0);
  EXPECT_EQ(s.s.m_nFrames, 8);
  EXPECT_TRUE(s.s.m_bCameraJpeg);
  EXPECT_TRUE(s.s.m_bPreviewScale);
  // The streamed text is evaluated only if the check fails, and then front() has an element to
  // give.
  EXPECT_TRUE(s.vWarnings.empty()) << s.vWarnings.front();
}

TEST(CameraSettingsTest, BadValuesWarnOnceAndTakeTheDefault) {
  struct CCase {
    const char* pszLine;
    const char* pszWarning;
  };
  const CCase cases[] = {
      {"Rotate=45", "Rotate=45 is not 0, 90, 180 or 270; 0 is used"},
      {"Flip=3", "Flip=3 is not 0 to 2; 0 is used"},
      {"SkipFrames=-1", "SkipFrames=-1 is not 0 to 1000; 15 is used"},
      {"Frames=0", "Frames=0 is not 1 to 100; 1 is used"},
      {"FrameRate=-5", "FrameRate=-5 is not 0 to 1000; 0 is used"},
      {"CaptureWidth=-640\nCaptureHeight=480",
       "CaptureWidth=-640 is not 0 to 16384; 0 is used"},
      {"PixelFormat=MJPEG", "PixelFormat=MJPEG is no FourCC such as MJPG or YUYV; the default is used"},
      {"Controls=brightness", "Controls: \"brightness\" is no name=value pair; it is left out"},
      {"Controls=contrast=high,brightness=3", "Controls: \"contrast=high\" is no name=value pair; it is left out"},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszLine);
    const CRead s = Read(std::string(c.pszLine) + "\n");
    // An ASSERT, because front() on the next line needs at least one warning.
    ASSERT_GE(s.vWarnings.size(), 1u);
    EXPECT_EQ(s.vWarnings.front(), c.pszWarning);
    // These defaults hold for every case: a key is either the one with the bad value or not given
    // at all.
    EXPECT_EQ(s.s.m_nRotate, 0);
    EXPECT_EQ(s.s.m_nFlip, 0);
    EXPECT_EQ(s.s.m_nSkipFrames, 15);
    EXPECT_EQ(s.s.m_nFrames, 1);
    EXPECT_EQ(s.s.m_dwPixelFormat, 0u);
  }
  // The good items of a list still count.
  const CRead s = Read("Controls=contrast=high,brightness=3\n");
  EXPECT_EQ(s.s.m_vControls, (std::vector<CControlSetting>{{"brightness", 3}}));
}

// Letters become lower case and digits stay; each run of other characters becomes one underscore,
// and none is left at either end. So the comma and blank in "Temperature, Auto" give a single
// underscore, and the closing bracket of "(Absolute)" gives none.
TEST(CameraSettingsTest, ControlNamesAreDerivedFromTheDriversNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"White Balance Temperature, Auto", "white_balance_temperature_auto"},
      {"Brightness", "brightness"},
      {"Exposure (Absolute)", "exposure_absolute"},
      {"  Power Line  Frequency ", "power_line_frequency"},
      {"Pan/Tilt Reset", "pan_tilt_reset"},
      {"LED1 Mode", "led1_mode"},
      {"", ""},
  };
  for (const auto& [pszDriver, pszName] : cases) EXPECT_EQ(ControlName(pszDriver), pszName) << pszDriver;
}

TEST(CameraSettingsTest, FourCCs) {
  // The first character is the lowest byte: Y, U, Y, V are 0x59, 0x55, 0x59, 0x56, read from the
  // right.
  EXPECT_EQ(ParseFourCC("YUYV"), 0x56595559u);
  EXPECT_EQ(FourCCText(*ParseFourCC("Y16")), "Y16");
  // A three-letter code is filled up with a blank, 0x20, in the highest byte, which FourCCText
  // leaves out again.
  EXPECT_EQ(*ParseFourCC("Y16"), 0x20363159u);
  EXPECT_EQ(ParseFourCC(""), std::nullopt);
  // A blank is accepted as filling at the end only, not between letters.
  EXPECT_EQ(ParseFourCC("MJ G"), std::nullopt);
  EXPECT_EQ(ParseFourCC("MJPEG"), std::nullopt);
}

}  // namespace
}  // namespace corvisk

// The camera's keys: their defaults keep today's picture, good values are taken, bad ones warn once
// and give the default.
#include <gtest/gtest.h>

#include "app/settings.h"

namespace corvisk {
namespace {

CSettings Read(const std::string& sLines) { return ReadSettings(CProfileFile::Parse("[General]\n" + sLines)); }

TEST(CameraSettingsTest, DefaultsKeepTheDeviceAsItIs) {
  const CSettings s = Read("Width=640\nHeight=480\n");
  EXPECT_EQ(s.nCaptureWidth, 0);
  EXPECT_EQ(s.nCaptureHeight, 0);
  EXPECT_EQ(s.dwPixelFormat, 0u);
  EXPECT_EQ(s.nFrameRate, 0);
  EXPECT_TRUE(s.vControls.empty());
  EXPECT_EQ(s.nRotate, 0);
  EXPECT_EQ(s.nFlip, 0);
  EXPECT_EQ(s.nSkipFrames, -1);  // the device's own
  EXPECT_EQ(s.nFrames, 1);
  EXPECT_FALSE(s.bCameraJpeg);
  EXPECT_FALSE(s.bPreviewScale);
  EXPECT_TRUE(s.vWarnings.empty());
}

TEST(CameraSettingsTest, GoodValuesAreTaken) {
  const CSettings s = Read(
      "CaptureWidth=1920\nCaptureHeight=1080\nPixelFormat=MJPG\nFrameRate=15\n"
      "Controls= brightness=10 , white_balance_temperature_auto=0,exposure_absolute=-3\n"
      "Rotate=270\nFlip=2\nSkipFrames=0\nFrames=8\nCameraJpeg=1\nPreviewScale=1\n");
  EXPECT_EQ(s.nCaptureWidth, 1920);
  EXPECT_EQ(s.nCaptureHeight, 1080);
  EXPECT_EQ(FourCCText(s.dwPixelFormat), "MJPG");
  EXPECT_EQ(s.nFrameRate, 15);
  const std::vector<CControlSetting> want = {
      {"brightness", 10}, {"white_balance_temperature_auto", 0}, {"exposure_absolute", -3}};
  EXPECT_EQ(s.vControls, want);
  EXPECT_EQ(s.nRotate, 270);
  EXPECT_EQ(s.nFlip, 2);
  EXPECT_EQ(s.nSkipFrames, 0);
  EXPECT_EQ(s.nFrames, 8);
  EXPECT_TRUE(s.bCameraJpeg);
  EXPECT_TRUE(s.bPreviewScale);
  EXPECT_TRUE(s.vWarnings.empty()) << s.vWarnings.front();
}

TEST(CameraSettingsTest, BadValuesWarnOnceAndTakeTheDefault) {
  struct CCase {
    const char* pszLine;
    const char* pszWarning;
  };
  const CCase cases[] = {
      {"Rotate=45", "Rotate=45 is not 0, 90, 180 or 270; 0 is used"},
      {"Flip=3", "Flip=3 is not 0, 1 or 2; 0 is used"},
      {"SkipFrames=-2", "SkipFrames=-2 is not 0 to 1000; the default is used"},
      {"Frames=0", "Frames=0 is not 1 to 100; 1 is used"},
      {"FrameRate=-5", "FrameRate=-5 is not 0 to 1000; 0 is used"},
      {"CaptureWidth=-640\nCaptureHeight=480",
       "CaptureWidth=-640 is not 0 to 16384; 0 is used"},
      {"CaptureWidth=640", "CaptureWidth and CaptureHeight go together; the camera's current size is used"},
      {"PixelFormat=MJPEG", "PixelFormat=MJPEG is no FourCC such as MJPG or YUYV; the default is used"},
      {"Controls=brightness", "Controls: \"brightness\" is no name=value pair; it is left out"},
      {"Controls=contrast=high,brightness=3", "Controls: \"contrast=high\" is no name=value pair; it is left out"},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszLine);
    const CSettings s = Read(std::string(c.pszLine) + "\n");
    ASSERT_GE(s.vWarnings.size(), 1u);
    EXPECT_EQ(s.vWarnings.front(), c.pszWarning);
    EXPECT_EQ(s.nRotate, 0);
    EXPECT_EQ(s.nFlip, 0);
    EXPECT_EQ(s.nSkipFrames, -1);
    EXPECT_EQ(s.nFrames, 1);
    EXPECT_EQ(s.dwPixelFormat, 0u);
  }
  // The good items of a list still count.
  const CSettings s = Read("Controls=contrast=high,brightness=3\n");
  EXPECT_EQ(s.vControls, (std::vector<CControlSetting>{{"brightness", 3}}));
  // A size given half gives the current size, once.
  const CSettings half = Read("CaptureWidth=-640\nCaptureHeight=480\n");
  EXPECT_EQ(half.vWarnings.size(), 2u);
  EXPECT_EQ(half.nCaptureHeight, 0);
}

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
  EXPECT_EQ(ParseFourCC("YUYV"), 0x56595559u);
  EXPECT_EQ(FourCCText(*ParseFourCC("Y16")), "Y16");
  EXPECT_EQ(*ParseFourCC("Y16"), 0x20363159u);
  EXPECT_EQ(ParseFourCC(""), std::nullopt);
  EXPECT_EQ(ParseFourCC("MJ G"), std::nullopt);
  EXPECT_EQ(ParseFourCC("MJPEG"), std::nullopt);
}

}  // namespace
}  // namespace corvisk

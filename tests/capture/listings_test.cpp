// The listings on fake cameras: every format, size, frame rate and control the camera answers with.
#include "app/listings.h"
#include "capture/capturerequest.h"

#include <gtest/gtest.h>

#include "fakecamera.h"
#include "scopedenv.h"

namespace corvisk {
namespace {

// Plugs fake cameras at chosen indexes and compares the whole text that the listing functions
// build from them, so a change in wording, spacing or order shows up as a failure. The fixture
// routes device access to m_cameras through m_ops and removes CORVISK_TEST_PATTERN, so the host's
// own environment cannot add a built-in camera. Tests plug or alter a camera first and ask for the
// text afterwards. m_ops is built from m_cameras and so must stay declared after it; members are
// destroyed in reverse order.
class CListingTest : public ::testing::Test {
 protected:
  test::CFakeCameras m_cameras;
  CScopedDeviceOps m_ops{m_cameras};
  test::CScopedEnv m_noPattern{"CORVISK_TEST_PATTERN", std::nullopt};
};

TEST_F(CListingTest, CamerasByIndexWithNodeNameAndBus) {
  EXPECT_EQ(CameraListText(), "No cameras.\n");
  test::CFakeCameraSpec webcam;
  webcam.sCard = "HD Webcam C270";
  m_cameras.Plug(0, webcam);
  test::CFakeCameraSpec metadata;  // the second node of a UVC camera is no camera
  metadata.dwDeviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  m_cameras.Plug(1, metadata);
  m_cameras.Plug(2);
  // Index 1 is occupied by a node that is no camera, so the list jumps from 0 to 2 instead of
  // renumbering. The Name column is as wide as its longest entry plus two spaces: 15 + 2 here, 20
  // + 2 once the test pattern is listed below.
  EXPECT_EQ(CameraListText(),
            "Index  Node         Name             Bus\n"
            "0      /dev/video0  HD Webcam C270   usb-0000:00:14.0-1\n"
            "2      /dev/video2  Fake UVC Camera  usb-0000:00:14.0-3\n");
  // This overrides the fixture's removal of the variable until the test body ends, then puts the
  // unset state back before the fixture restores the original value.
  test::CScopedEnv pattern("CORVISK_TEST_PATTERN", "1");
  EXPECT_EQ(CameraListText(),
            "Index  Node         Name                  Bus\n"
            "0      /dev/video0  HD Webcam C270        usb-0000:00:14.0-1\n"
            "1      built in     Corvisk Test Pattern  platform:corvisk-test-pattern\n"
            "2      /dev/video2  Fake UVC Camera       usb-0000:00:14.0-3\n");
}

TEST_F(CListingTest, FormatsSizesAndRates) {
  m_cameras.Plug(3);
  // MJPG 320x240 differs from the YUYV 640x480 a camera is plugged in with, so the header line
  // must come from the camera's present state.
  m_cameras.SetFormat(3, V4L2_PIX_FMT_MJPEG, 320, 240);
  std::string sText;
  ASSERT_TRUE(FormatListText(3, sText));
  EXPECT_EQ(sText,
            "Camera 3: Fake UVC Camera\n"
            "Current format: MJPG 320x240, 30 fps\n"
            "\n"
            "YUYV  YUYV 4:2:2\n"
            "  320x240     30, 15 fps\n"
            "  640x480     30, 15 fps\n"
            "  1280x720    10 fps\n"
            "\n"
            "MJPG  Motion-JPEG (compressed)\n"
            "  320x240     30, 15 fps\n"
            "  640x480     30, 15 fps\n"
            "  1280x720    30, 15 fps\n");
  // Nothing is plugged in at 4 or 10, so the call reports false.
  EXPECT_FALSE(FormatListText(4, sText));
  EXPECT_FALSE(FormatListText(10, sText));
}

// A big-endian format is written as v4l2-ctl writes it, and read back from a setting the same way.
TEST_F(CListingTest, BigEndianFormatsAsV4l2CtlWritesThem) {
  test::CFakeCameraSpec model;
  model.vMoreFormats = {v4l2_fourcc_be('Y', '1', '6', ' ')};
  m_cameras.Plug(0, model);
  m_cameras.SetFormat(0, v4l2_fourcc_be('Y', '1', '6', ' '), 320, 240);
  std::string sText;
  ASSERT_TRUE(FormatListText(0, sText));
  EXPECT_NE(sText.find("Current format: Y16 -BE 320x240"), std::string::npos) << sText;
  EXPECT_NE(sText.find("\nY16 -BE  Format 2\n"), std::string::npos) << sText;
  EXPECT_EQ(ParseFourCC("Y16 -BE"), v4l2_fourcc_be('Y', '1', '6', ' '));
  // The space that pads Y16 to four characters may be left out before the suffix; both spellings
  // give the same code. Five letters before the suffix, or a second suffix, give no code at all.
  EXPECT_EQ(ParseFourCC("Y16-BE"), v4l2_fourcc_be('Y', '1', '6', ' '));
  EXPECT_EQ(ParseFourCC("MJPEG-BE"), std::nullopt);
  EXPECT_EQ(ParseFourCC("Y16 -BE-BE"), std::nullopt);
}

TEST_F(CListingTest, ControlsWithRangesDefaultsValuesAndMenus) {
  // Both ways of querying controls must lead to the same text.
  for (const bool bExtended : {true, false}) {
    SCOPED_TRACE(bExtended ? "QUERY_EXT_CTRL" : "QUERYCTRL");
    test::CFakeCameraSpec model;
    model.bHasExtControls = bExtended;
    m_cameras.Plug(0, model);
    std::string sText;
    ASSERT_TRUE(ControlListText(0, sText));
    // The bitmask's limit and default lie above 2147483647, so they would come out negative if
    // printed as signed 32-bit numbers. The menu's range is 0 to 3, yet items 1 and 3 alone are
    // listed, because the indexes between have no entry.
    EXPECT_EQ(sText,
              "Camera 0: Fake UVC Camera\n"
              "Current format: YUYV 640x480, 30 fps\n"
              "\n"
              "brightness                      int      0 to 255, default 128, value 128\n"
              "contrast                        int      0 to 95, default 32, value 32\n"
              "white_balance_temperature_auto  bool     0 to 1, default 1, value 1\n"
              "white_balance_temperature       int      2800 to 6500 step 10, default 4600, value 4600 (inactive)\n"
              "bitmask                         bitmask  0 to 2151686160, default 2147491840, value 2147491840\n"
              "exposure_auto                   menu     0 to 3, default 3, value 3\n"
              "                                  1: Manual Mode\n"
              "                                  3: Aperture Priority Mode\n"
              "exposure_absolute               int      3 to 2047, default 250, value 250\n"
              "focus_absolute                  int      0 to 250 step 5, default 0, value 0 (read-only)\n");
  }
}

}  // namespace
}  // namespace corvisk

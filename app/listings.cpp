#include "app/listings.h"

#include <QString>

#include <algorithm>
#include <cstdio>

#include "app/corviskapp.h"
#include "app/settings.h"
#include "capture/cameradescription.h"
#include "capture/capturedriver.h"
#include "platform/appinfo.h"
#include "platform/profile.h"

namespace corvisk {
namespace {

bool IsIndex(const std::string& s) { return !s.empty() && s.size() <= 2 && s.find_first_not_of("0123456789") == std::string::npos; }

std::string Padded(const std::string& s, size_t nWidth) { return s + std::string(nWidth > s.size() ? nWidth - s.size() : 0, ' '); }

std::string RateText(double dRate) {
  char sz[32];
  std::snprintf(sz, sizeof sz, "%g", static_cast<double>(static_cast<long long>(dRate * 1000 + 0.5)) / 1000);
  return sz;
}

std::string SizeText(uint32_t nWidth, uint32_t nHeight) { return std::to_string(nWidth) + "x" + std::to_string(nHeight); }

std::string Header(const CCameraDescription& camera) {
  std::string s = "Camera " + std::to_string(camera.nIndex) + ": " + camera.sName + "\n";
  s += "Current format: " + FourCCText(camera.current.pixelformat) + " " + SizeText(camera.current.width, camera.current.height);
  if (camera.currentRate) s += ", " + RateText(*camera.currentRate) + " fps";
  return s + "\n";
}

std::string RatesText(const CFrameSize& size) {
  if (size.vFrameRates.empty()) return "";
  std::string s;
  if (size.bRateRange) {
    s = RateText(size.vFrameRates.back()) + " to " + RateText(size.vFrameRates.front());
  } else {
    for (double d : size.vFrameRates) s += (s.empty() ? "" : ", ") + RateText(d);
  }
  return s + " fps";
}

// The camera the settings name: DeviceName searched as at start-up, else DeviceIndex.
std::optional<int> SettingsCamera(const std::string& sIniPath) {
  const CSettings settings = ReadSettings(CProfileFile::Load(sIniPath.empty() ? FindIniFile(GetExecutablePath()) : sIniPath));
  if (settings.m_sDeviceName.empty()) return settings.m_nDeviceIndex;
  for (int nIndex = 0; nIndex <= kMaxDriverIndex; ++nIndex) {
    std::string sName;
    if (DescribeCaptureDriver(nIndex, sName) &&
        QString::fromStdString(sName).compare(QString::fromStdString(settings.m_sDeviceName), Qt::CaseInsensitive) == 0) {
      return nIndex;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<CListingRequest> ParseListingSwitches(const std::vector<std::string>& args) {
  std::optional<CListingRequest> request;
  std::string sIniPath;
  for (size_t n = 0; n < args.size(); ++n) {
    const std::string& sArg = args[n];
    std::optional<CListingRequest::EKind> kind;
    if (sArg == "--list-cameras") kind = CListingRequest::EKind::kCameras;
    if (sArg == "--list-formats") kind = CListingRequest::EKind::kFormats;
    if (sArg == "--list-controls") kind = CListingRequest::EKind::kControls;
    if (kind) {
      if (!request) {
        request = CListingRequest{*kind, std::nullopt, {}};
        if (*kind != CListingRequest::EKind::kCameras && n + 1 < args.size() && IsIndex(args[n + 1])) {
          request->index = std::stoi(args[++n]);
        }
      }
      continue;
    }
    if (!sArg.empty() && sArg[0] != '-' && sIniPath.empty()) sIniPath = sArg;
  }
  if (request) request->sIniPath = sIniPath;
  return request;
}

std::string CameraListText() {
  std::vector<CCameraDescription> vCameras;
  for (int nIndex = 0; nIndex <= kMaxDriverIndex; ++nIndex) {
    CCameraDescription camera;
    if (DescribeCamera(nIndex, false, camera)) vCameras.push_back(camera);
  }
  if (vCameras.empty()) return "No cameras.\n";
  size_t nNode = 4, nName = 4;
  for (const auto& c : vCameras) {
    nNode = std::max(nNode, c.sNode.empty() ? 8 : c.sNode.size());
    nName = std::max(nName, c.sName.size());
  }
  std::string s = "Index  " + Padded("Node", nNode) + "  " + Padded("Name", nName) + "  Bus\n";
  for (const auto& c : vCameras) {
    s += Padded(std::to_string(c.nIndex), 5) + "  " + Padded(c.sNode.empty() ? "built in" : c.sNode, nNode) + "  " +
         Padded(c.sName, nName) + "  " + c.sBus + "\n";
  }
  return s;
}

bool FormatListText(int nIndex, std::string& sText) {
  CCameraDescription camera;
  if (!DescribeCamera(nIndex, true, camera)) return false;
  sText = Header(camera);
  for (const CPixelFormatInfo& format : camera.vFormats) {
    sText += "\n" + Padded(FourCCText(format.dwPixelFormat), 4) + "  " + format.sDescription +
             (format.bCompressed ? " (compressed)" : "") + "\n";
    for (const CFrameSize& size : format.vSizes) {
      std::string sSize = SizeText(size.nWidth, size.nHeight);
      if (size.bRange) {
        sSize += " to " + SizeText(size.nMaxWidth, size.nMaxHeight) + " in steps of " +
                 SizeText(size.nStepWidth, size.nStepHeight);
      }
      sText += "  " + Padded(sSize, 10) + "  " + RatesText(size) + "\n";
    }
  }
  return true;
}

bool ControlListText(int nIndex, std::string& sText) {
  CCameraDescription camera;
  if (!DescribeCamera(nIndex, true, camera)) return false;
  sText = Header(camera) + "\n";
  size_t nName = 4;
  for (const CControlInfo& c : camera.vControls) nName = std::max(nName, c.sName.size());
  for (const CControlInfo& c : camera.vControls) {
    std::string sLine = Padded(c.sName, nName) + "  " + Padded(c.TypeName(), 7);
    if (c.nType != V4L2_CTRL_TYPE_BUTTON) {
      sLine += "  " + std::to_string(c.nMinimum) + " to " + std::to_string(c.nMaximum);
      if (c.nStep > 1) sLine += " step " + std::to_string(c.nStep);
      sLine += ", default " + std::to_string(c.nDefault);
      sLine += ", value " + (c.current ? std::to_string(*c.current) : std::string("unreadable"));
    }
    if (c.dwFlags & V4L2_CTRL_FLAG_READ_ONLY) sLine += " (read-only)";
    if (c.dwFlags & V4L2_CTRL_FLAG_INACTIVE) sLine += " (inactive)";
    sText += sLine + "\n";
    for (const CMenuItem& item : c.vMenu) sText += std::string(nName + 4, ' ') + std::to_string(item.nValue) + ": " + item.sName + "\n";
  }
  return true;
}

int RunListing(const CListingRequest& request) {
  if (request.kind == CListingRequest::EKind::kCameras) {
    std::fputs(CameraListText().c_str(), stdout);
    return 0;
  }
  const std::optional<int> index = request.index ? request.index : SettingsCamera(request.sIniPath);
  std::string sText;
  const bool bFound = index && (request.kind == CListingRequest::EKind::kFormats ? FormatListText(*index, sText)
                                                                                  : ControlListText(*index, sText));
  if (!bFound) {
    std::fprintf(stderr, "%s: there is no camera %s\n", GetApplicationName().c_str(),
                 index ? ("at index " + std::to_string(*index)).c_str() : "with the settings' DeviceName");
    return kExitStartupFailed;
  }
  std::fputs(sText.c_str(), stdout);
  return 0;
}

}  // namespace corvisk

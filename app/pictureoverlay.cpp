#include "app/pictureoverlay.h"

#include "caption/placement.h"

namespace corvisk {
namespace {

constexpr int kMaxCaptionSize = 1000;
constexpr CPlacement kDefaultCaptionPlace{EVerticalPlace::Bottom, EHorizontalPlace::Left};
constexpr CPlacement kDefaultLogoPlace{EVerticalPlace::Top, EHorizontalPlace::Right};
constexpr const char* kPlaces = "top or bottom, a dash, then left, centre or right";

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

CPlacement PlacementSetting(const char* pszKey, const std::string& sValue, CPlacement fallback,
                            const char* pszFallback, std::vector<std::string>& vWarnings) {
  if (const std::optional<CPlacement> placement = ParsePlacement(sValue)) return *placement;
  vWarnings.push_back(std::string(pszKey) + " " + Quoted(sValue) + " is not a place (" + kPlaces + "); " +
                      pszFallback + " is used");
  return fallback;
}

uint32_t ColourSetting(const char* pszKey, const std::string& sValue, const char* pszFallback,
                       std::vector<std::string>& vWarnings) {
  if (const std::optional<uint32_t> colour = ParseColour(sValue)) return *colour;
  vWarnings.push_back(std::string(pszKey) + " " + Quoted(sValue) + " is not a colour (#RRGGBB or #AARRGGBB); " +
                      pszFallback + " is used");
  return *ParseColour(pszFallback);
}

CCaptionStyle CaptionStyle(const CSettings& settings, std::vector<std::string>& vWarnings) {
  CCaptionStyle style;
  style.placement =
      PlacementSetting("CaptionPosition", settings.sCaptionPosition, kDefaultCaptionPlace, "bottom-left", vWarnings);
  if (settings.nCaptionSize >= 0 && settings.nCaptionSize <= kMaxCaptionSize) {
    style.nTextHeight = settings.nCaptionSize;
  } else {
    vWarnings.push_back("CaptionSize " + std::to_string(settings.nCaptionSize) + " is outside 0 to " +
                        std::to_string(kMaxCaptionSize) + " pixels; the text is scaled to the picture");
  }
  style.dwColour = ColourSetting("CaptionColor", settings.sCaptionColor, "#FFFFFF", vWarnings);
  style.dwBackground = ColourSetting("CaptionBackground", settings.sCaptionBackground, "#80000000", vWarnings);
  if (!settings.sCaptionFont.empty()) {
    if (IsFontFamilyInstalled(settings.sCaptionFont)) {
      style.sFontFamily = settings.sCaptionFont;
    } else {
      vWarnings.push_back("CaptionFont " + Quoted(settings.sCaptionFont) + " is not installed; " +
                          DefaultFontFamily() + " is used");
    }
  }
  return style;
}

}  // namespace

std::unique_ptr<CPictureOverlay> MakePictureOverlay(const CSettings& settings, std::vector<std::string>& vWarnings) {
  if (settings.sCaption.empty() && settings.sLogo.empty()) return nullptr;
  auto pOverlay = std::make_unique<CPictureOverlay>();
  if (!settings.sCaption.empty()) {
    const std::string sProblem = CaptionFontProblem();
    if (sProblem.empty()) {
      pOverlay->SetCaption(CaptionStyle(settings, vWarnings));
    } else {
      vWarnings.push_back("the caption is left out: " + sProblem);
    }
  }
  if (!settings.sLogo.empty()) {
    const CPlacement placement =
        PlacementSetting("LogoPosition", settings.sLogoPosition, kDefaultLogoPlace, "top-right", vWarnings);
    std::string sError;
    if (!pOverlay->SetLogo(settings.sLogo, placement, sError)) {
      vWarnings.push_back("Logo " + Quoted(settings.sLogo) + " cannot be used (" + sError +
                          "); pictures are made without it");
    }
  }
  if (!pOverlay->HasCaption() && !pOverlay->HasLogo()) return nullptr;
  return pOverlay;
}

}  // namespace corvisk

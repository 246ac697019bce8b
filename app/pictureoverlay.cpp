#include "app/pictureoverlay.h"

#include "caption/placement.h"
#include "platform/file.h"

namespace corvisk {
namespace {

// The table has refused what does not parse, so a value here does; the default is the fallback all
// the same.
CPlacement PlacementOf(const std::string& sValue, CPlacement fallback) {
  return ParsePlacement(sValue).value_or(fallback);
}

uint32_t ColourOf(const std::string& sValue, uint32_t dwFallback) { return ParseColour(sValue).value_or(dwFallback); }

CCaptionStyle CaptionStyle(const CSettings& settings, std::vector<std::string>& vWarnings) {
  CCaptionStyle style;
  style.placement = PlacementOf(settings.m_sCaptionPosition, style.placement);
  style.nTextHeight = settings.m_nCaptionSize;
  style.dwColour = ColourOf(settings.m_sCaptionColor, style.dwColour);
  style.dwBackground = ColourOf(settings.m_sCaptionBackground, style.dwBackground);
  if (!settings.m_sCaptionFont.empty()) {
    if (IsFontFamilyInstalled(settings.m_sCaptionFont)) {
      style.sFontFamily = settings.m_sCaptionFont;
    } else {
      vWarnings.push_back("CaptionFont=" + ShownValue(settings.m_sCaptionFont) + " is not installed; " + DefaultFontFamily() +
                          " is used");
    }
  }
  return style;
}

}  // namespace

std::unique_ptr<CPictureOverlay> MakePictureOverlay(const CSettings& settings, std::vector<std::string>& vWarnings) {
  if (settings.m_sCaption.empty() && settings.m_sLogo.empty()) return nullptr;
  auto pOverlay = std::make_unique<CPictureOverlay>();
  if (!settings.m_sCaption.empty()) {
    const std::string sProblem = CaptionFontProblem();
    if (sProblem.empty()) {
      pOverlay->SetCaption(CaptionStyle(settings, vWarnings));
    } else {
      vWarnings.push_back("the caption is left out: " + sProblem);
    }
  }
  if (!settings.m_sLogo.empty()) {
    constexpr CPlacement kTopRight{EVerticalPlace::Top, EHorizontalPlace::Right};
    std::string sError;
    // A FIFO or a device as the logo is refused without a wait: the start, or a reload, would hang.
    const CErrorOr<CUniqueFd, CReadFileError> logo = OpenRegularFile(settings.m_sLogo);
    if (logo.IsError()) sError = logo.Error().Text();
    if (logo.IsError() ||
        !pOverlay->SetLogo(logo.Value().Get(), PlacementOf(settings.m_sLogoPosition, kTopRight), sError)) {
      vWarnings.push_back("Logo=" + ShownValue(settings.m_sLogo) + " cannot be read (" + sError + "); pictures are made without it");
    }
  }
  if (!pOverlay->HasCaption() && !pOverlay->HasLogo()) return nullptr;
  return pOverlay;
}

}  // namespace corvisk

#pragma once
// The words of the caption and logo settings: where on the picture a thing goes, and colours.
// Pure C++, no Qt: the settings reader checks values with these before anything is drawn.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvisk {

enum class EVerticalPlace { Top, Bottom };
enum class EHorizontalPlace { Left, Centre, Right };

// A side of the picture and a place along it.
struct CPlacement {
  EVerticalPlace eVertical = EVerticalPlace::Bottom;
  EHorizontalPlace eHorizontal = EHorizontalPlace::Left;
  friend bool operator==(const CPlacement&, const CPlacement&) = default;
};

// "top" or "bottom", a '-', and "left", "centre" (or "center") or "right", without regard to ASCII
// case: "bottom-left", "Top-Centre". Nothing for any other text.
std::optional<CPlacement> ParsePlacement(std::string_view sText);

// A colour as 0xAARRGGBB from "#RRGGBB" (opaque) or "#AARRGGBB", hex digits in either case.
// Nothing for any other text.
std::optional<uint32_t> ParseColour(std::string_view sText);

}  // namespace corvisk

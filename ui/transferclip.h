#pragma once
// The transfer animation clip: 31 frames of 272 x 60 pixels at 15 frames per second, a sheet of
// paper flying from a globe at the left into an open folder at the right, drawn by the program on a
// transparent background, and the rule that picks the frame to show while a clip plays.

#include <QImage>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvisk {

// The id under which the dialog asks for the transfer clip.
constexpr uint32_t IDR_TRANSFER_AVI = 126;

struct CAnimationClip {
  int nWidth = 0;
  int nHeight = 0;
  uint32_t dwMicroSecPerFrame = 0;
  std::vector<QImage> frames;  // ARGB, transparent where the dialog's background shows through
};

constexpr int kTransferClipWidth = 272;
constexpr int kTransferClipHeight = 60;
constexpr int kTransferClipFrames = 31;
constexpr uint32_t kTransferClipMicroSecPerFrame = 66667;

// The clip with the given id; nullopt for an id the program has no clip for.
std::optional<CAnimationClip> LoadAnimationClip(uint32_t nClipId);
// The transfer clip itself (what LoadAnimationClip gives for IDR_TRANSFER_AVI).
CAnimationClip MakeTransferClip();

// Which frame a playback of frames nFrom..nTo (inclusive) shows nElapsedUs microseconds after it
// began, each frame lasting dwMicroSecPerFrame; nRepeat runs of the range, or without end when -1.
// nullopt once the runs are over (the playback then rests on nTo).
std::optional<int> PlaybackFrame(int nFrom, int nTo, int nRepeat, int64_t nElapsedUs, uint32_t dwMicroSecPerFrame);

}  // namespace corvisk

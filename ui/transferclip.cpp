/*
 * Draws the transfer animation in code: a turning globe, a sheet that flies out of it and a folder
 * that receives the sheet. LoadAnimationClip accepts one clip id and has MakeTransferClip render
 * the frames in order, each into its own transparent image that depends only on the frame number.
 * PlaybackFrame is separate from the drawing and keeps no state: it maps elapsed time to a frame
 * number within a range.
 */
#include "ui/transferclip.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <numbers>

namespace corvisk {
namespace {

constexpr QPointF kGlobeCentre{31.0, 31.0};
constexpr double kGlobeRadius = 23.0;
constexpr double kFolderLeft = 212.0;
constexpr double kFolderRight = 262.0;
constexpr double kFolderBottom = 53.0;
constexpr double kFolderBackTop = 17.0;
constexpr double kFolderFrontTop = 29.0;

// Continents as blobs on a strip one globe-width wide; the strip slides with the frame so that the
// globe seems to turn.
void DrawLand(QPainter& painter, double dShift) {
  static constexpr QPointF kBlobs[][5] = {
      {{4, -12}, {16, -16}, {22, -6}, {12, 2}, {6, -4}},
      {{10, 6}, {20, 4}, {24, 14}, {16, 20}, {12, 14}},
      {{30, -18}, {42, -14}, {44, -2}, {36, 6}, {30, -6}},
      {{34, 10}, {40, 8}, {42, 16}, {36, 18}, {34, 14}},
  };
  // 2 * 23 + 4 = 50. It must equal kStrip in DrawGlobe, which wraps the shift at that width;
  // otherwise the land would jump.
  constexpr double kStrip = 2 * kGlobeRadius + 4;
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(64, 160, 72));
  // The copy one strip to the left fills the gap that the shift opens: at a shift of 20 the two
  // start at -30 and 20 and together span the whole disc.
  for (double dBase : {dShift - kStrip, dShift}) {
    for (const auto& blob : kBlobs) {
      QPainterPath path;
      const QPointF origin(kGlobeCentre.x() - kGlobeRadius + dBase, kGlobeCentre.y());
      path.moveTo(origin + blob[0]);
      for (int i = 1; i < 5; ++i) {
        const QPointF p0 = origin + blob[i - 1];
        const QPointF p1 = origin + blob[i];
        // The control point lies a little up and right of the edge's midpoint, which bends the
        // straight edge into a curve.
        path.quadTo(p0 + (p1 - p0) * 0.5 + QPointF(1.5, -1.5), p1);
      }
      path.closeSubpath();
      painter.drawPath(path);
    }
  }
}

void DrawGlobe(QPainter& painter, int nFrame) {
  const QRectF disc(kGlobeCentre.x() - kGlobeRadius, kGlobeCentre.y() - kGlobeRadius, 2 * kGlobeRadius,
                    2 * kGlobeRadius);
  // The centre is moved up and left for a highlight. The farthest point of the disc is then about
  // 34.3 away, still inside the gradient's radius of 36.8.
  QRadialGradient sea(kGlobeCentre - QPointF(8, 8), kGlobeRadius * 1.6);
  sea.setColorAt(0.0, QColor(140, 200, 255));
  sea.setColorAt(1.0, QColor(20, 70, 160));
  painter.setPen(Qt::NoPen);
  painter.setBrush(sea);
  painter.drawEllipse(disc);

  painter.save();
  QPainterPath clip;
  clip.addEllipse(disc);
  painter.setClipPath(clip);
  constexpr double kStrip = 2 * kGlobeRadius + 4;
  // One pass over the frames moves the land by exactly one strip, so going from the last frame
  // back to frame 0 continues the turn evenly.
  DrawLand(painter, std::fmod(nFrame * kStrip / kTransferClipFrames, kStrip));

  QPen grid(QColor(255, 255, 255, 90), 0.8);
  painter.setPen(grid);
  painter.setBrush(Qt::NoBrush);
  for (double dWidth : {0.35, 0.75}) {
    painter.drawEllipse(kGlobeCentre, kGlobeRadius * dWidth, kGlobeRadius);
  }
  painter.drawLine(QPointF(kGlobeCentre.x(), disc.top()), QPointF(kGlobeCentre.x(), disc.bottom()));
  for (double dLatitude : {-0.5, 0.0, 0.5}) {
    const double y = kGlobeCentre.y() + dLatitude * kGlobeRadius;
    // Half the chord of the circle at this height, so the line ends on the rim: for 0.5 it is 23 *
    // sqrt(0.75), about 19.9.
    const double dHalf = kGlobeRadius * std::sqrt(1 - dLatitude * dLatitude);
    painter.drawLine(QPointF(kGlobeCentre.x() - dHalf, y), QPointF(kGlobeCentre.x() + dHalf, y));
  }
  // Drops the clip before the outline is drawn; with it the outer half of the rim's stroke would
  // be cut away.
  painter.restore();

  painter.setPen(QPen(QColor(16, 50, 110), 1.2));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(disc);
}

const QColor kFolderEdge(138, 96, 16);

void DrawFolderBack(QPainter& painter) {
  QPainterPath back;
  back.moveTo(kFolderLeft, kFolderBottom);
  // The first 16 pixels of the top edge stand 4 higher as the folder's tab, then slope down.
  back.lineTo(kFolderLeft, kFolderBackTop - 4);
  back.lineTo(kFolderLeft + 16, kFolderBackTop - 4);
  back.lineTo(kFolderLeft + 20, kFolderBackTop);
  back.lineTo(kFolderRight, kFolderBackTop);
  back.lineTo(kFolderRight, kFolderBottom);
  back.closeSubpath();
  painter.setPen(QPen(kFolderEdge, 1.0));
  painter.setBrush(QColor(214, 160, 36));
  painter.drawPath(back);

  // A sheet that is already inside.
  painter.setPen(QPen(QColor(150, 150, 150), 0.8));
  painter.setBrush(QColor(250, 250, 250));
  // Spans y from 20 to 34 while the front flap starts at 29, so the flap later hides its lower
  // part.
  painter.drawRect(QRectF(kFolderLeft + 8, kFolderBackTop + 3, 34, 14));
}

void DrawFolderFront(QPainter& painter) {
  // The front flap tilts towards the viewer, which opens the folder at the top.
  QPainterPath front;
  front.moveTo(kFolderLeft, kFolderBottom);
  front.lineTo(kFolderLeft + 6, kFolderFrontTop);
  front.lineTo(kFolderRight + 8, kFolderFrontTop);
  front.lineTo(kFolderRight, kFolderBottom);
  front.closeSubpath();
  QLinearGradient shade(0, kFolderFrontTop, 0, kFolderBottom);
  shade.setColorAt(0.0, QColor(255, 220, 100));
  shade.setColorAt(1.0, QColor(236, 180, 50));
  painter.setPen(QPen(kFolderEdge, 1.0));
  painter.setBrush(shade);
  painter.drawPath(front);
}

// The flying sheet: frame 0 leaves the globe, the last frame drops into the folder.
void DrawSheet(QPainter& painter, int nFrame) {
  // Dividing by the last index makes t run from 0 to exactly 1; this needs at least two frames.
  const double t = static_cast<double>(nFrame) / (kTransferClipFrames - 1);
  const double dArc = std::sin(std::numbers::pi * t);
  // A fixed point just outside the globe's right edge at x = 54, so it does not follow the globe's
  // constants, while the end follows the folder's.
  const QPointF start(56, 25);
  const QPointF end(kFolderLeft + 26, kFolderFrontTop + 1);
  // y grows downwards, so subtracting lifts the sheet: halfway it is at (147, 13.5), 14 above the
  // straight line.
  const QPointF centre = start + (end - start) * t - QPointF(0, 14 * dArc);
  const double dScale = 0.65 + 0.45 * dArc;

  painter.save();
  // The painter applies these to the points in reverse order: the sheet is scaled and turned about
  // its own centre, then moved into place.
  painter.translate(centre);
  painter.rotate(-30 + 60 * t);
  painter.scale(dScale, dScale);
  constexpr double w = 16;
  constexpr double h = 20;
  constexpr double fold = 4;
  QPainterPath sheet;
  sheet.moveTo(-w / 2, -h / 2);
  sheet.lineTo(w / 2 - fold, -h / 2);
  sheet.lineTo(w / 2, -h / 2 + fold);
  sheet.lineTo(w / 2, h / 2);
  sheet.lineTo(-w / 2, h / 2);
  sheet.closeSubpath();
  painter.setPen(QPen(QColor(96, 96, 96), 1.0));
  painter.setBrush(QColor(255, 255, 255));
  painter.drawPath(sheet);
  painter.drawLine(QPointF(w / 2 - fold, -h / 2), QPointF(w / 2 - fold, -h / 2 + fold));
  painter.drawLine(QPointF(w / 2 - fold, -h / 2 + fold), QPointF(w / 2, -h / 2 + fold));
  painter.setPen(QPen(QColor(120, 140, 190), 1.0));
  for (double y : {-3.0, 1.0, 5.0}) painter.drawLine(QPointF(-w / 2 + 3, y), QPointF(w / 2 - 3, y));
  painter.restore();
}

QImage DrawTransferFrame(int nFrame) {
  QImage image(kTransferClipWidth, kTransferClipHeight, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels, and the widget relies on the empty parts being
  // transparent.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The order is the depth: the globe covers the sheet as it leaves, and the front flap covers it
  // as it drops in.
  DrawFolderBack(painter);
  DrawSheet(painter, nFrame);
  DrawGlobe(painter, nFrame);
  DrawFolderFront(painter);
  return image;
}

}  // namespace

CAnimationClip MakeTransferClip() {
  CAnimationClip clip;
  clip.nWidth = kTransferClipWidth;
  clip.nHeight = kTransferClipHeight;
  clip.dwMicroSecPerFrame = kTransferClipMicroSecPerFrame;
  clip.frames.reserve(kTransferClipFrames);
  for (int i = 0; i < kTransferClipFrames; ++i) clip.frames.push_back(DrawTransferFrame(i));
  return clip;
}

std::optional<CAnimationClip> LoadAnimationClip(uint32_t nClipId) {
  if (nClipId != IDR_TRANSFER_AVI) return std::nullopt;
  return MakeTransferClip();
}

std::optional<int> PlaybackFrame(int nFrom, int nTo, int nRepeat, int64_t nElapsedUs, uint32_t dwMicroSecPerFrame) {
  if (nTo < nFrom || dwMicroSecPerFrame == 0 || nElapsedUs < 0) return std::nullopt;
  const int64_t nSpan = nTo - nFrom + 1;
  const int64_t nStep = nElapsedUs / dwMicroSecPerFrame;
  // Frames 2 to 5 played 3 times give a span of 4 and 12 steps: step 11 shows frame 5, step 12
  // ends the playback. A negative nRepeat skips this check and loops on.
  if (nRepeat >= 0 && nStep >= nSpan * nRepeat) return std::nullopt;
  return static_cast<int>(nFrom + nStep % nSpan);
}

}  // namespace corvisk

#pragma once
// Where a window of its own goes so that all of it, window frame included, is on screen.

#include <QMargins>
#include <QRect>
#include <QSize>

namespace veltora {

// The frame a window manager is taken to draw around a window before the real one is
// known (a title bar and thin borders); generous, so the first placement fits too.
inline constexpr QMargins kAssumedFrame{6, 32, 6, 6};

// The client geometry for a window that wants `wanted` (its client area, in the screen's
// device-independent pixels, as Qt gives them at any QT_SCALE_FACTOR) on a screen whose
// free area is `available`, with `frame` drawn around it: as large as wanted up to what
// fits with its frame, no smaller than `minimum` unless even that does not fit, and moved
// so that the frame lies wholly inside `available`. An empty `wanted` size takes what
// fits. Cannot fail.
QRect FitOnScreen(const QRect& wanted, const QMargins& frame, const QRect& available,
                  const QSize& minimum);

}  // namespace veltora

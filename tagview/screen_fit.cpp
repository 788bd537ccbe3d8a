/*
 * Fits a window's client area on screen by taking the frame off the free area, bounding the size
 * and then shifting the position.
 */
#include "tagview/screen_fit.h"

#include <algorithm>

namespace veltora {

QRect FitOnScreen(const QRect& wanted, const QMargins& frame, const QRect& available,
                  const QSize& minimum) {
    const QRect inside = available.marginsRemoved(frame);
    const int maxWidth = std::max(1, inside.width());
    const int maxHeight = std::max(1, inside.height());
    // The screen's limit is applied last and beats the minimum: wanting 200 with least 400 and
    // most 300 gives 300.
    const auto fit = [](int want, int least, int most) {
        if (want <= 0) return most;
        return std::min(std::max(want, least), most);
    };
    const int width = fit(wanted.width(), minimum.width(), maxWidth);
    const int height = fit(wanted.height(), minimum.height(), maxHeight);
    // The client's top left, kept where it was as far as the screen allows.
    const int x = std::clamp(wanted.x(), inside.left(), inside.left() + maxWidth - width);
    // The height is at most maxHeight, so the clamp's bounds stay in order.
    const int y = std::clamp(wanted.y(), inside.top(), inside.top() + maxHeight - height);
    return {x, y, width, height};
}

}  // namespace veltora

/*
 * Remembers the last translucency and motion preference so that fit() can tell the view when its
 * drawing must change.
 */
#include "app/Indicators/IndicatorSurface.hpp"

#include "app/Indicators/IndicatorWindow.hpp"

#include <QPainterPath>

namespace quillo::app {

IndicatorSurface::IndicatorSurface() : reduceMotion_(IndicatorWindow::reduceMotion()) {}

bool IndicatorSurface::fit(IndicatorWindow& panel, const QPainterPath& shape) {
    const bool translucent = panel.fitSurface(shape);
    const bool reduceMotion = IndicatorWindow::reduceMotion();
    // The panel is always refitted; only a change is reported. The first fit without a compositor
    // returns true because translucent_ starts as true.
    if (translucent == translucent_ && reduceMotion == reduceMotion_) {
        return false;
    }
    translucent_ = translucent;
    reduceMotion_ = reduceMotion;
    return true;
}

} // namespace quillo::app

/*
 * Each bar's height is its share of a wavy profile, scaled by level and clamped to
 * minHeight..maxHeight.
 */
#include "app/Indicators/LevelBars.hpp"

#include <algorithm>
#include <cmath>

namespace quillo::app {

QList<qreal> LevelBars::heights(float level) const {
    QList<qreal> bars(count, minHeight);
    const double span = maxHeight - minHeight;
    for (qsizetype i = 0; i < bars.size(); ++i) {
        const double shape = base + swing * std::sin(frequency * static_cast<double>(i));
        const double height = minHeight + shape * span * static_cast<double>(level);
        // A NaN level gives a NaN height, which std::clamp passes through unchanged, so such bars
        // fall back to minHeight.
        bars[i] = std::isnan(height) ? minHeight : std::clamp(height, minHeight, maxHeight);
    }
    return bars;
}

} // namespace quillo::app

#pragma once

#include <QList>

namespace quillo::app {

// A row of level bars with a fixed, gently wavy profile that rises and falls as a whole with
// the input level: bar i is min + (base + swing * sin(frequency * i)) * (max - min) * level,
// kept within [min, max].
struct LevelBars {
    int count;
    double minHeight;
    double maxHeight;
    double base;
    double swing;
    double frequency;

    // Heights while recording at `level` (0 silence, 1 full scale); a level that is not a
    // number draws flat bars rather than nothing.
    QList<qreal> heights(float level) const;
    QList<qreal> flat(int bars) const { return QList<qreal>(bars, minHeight); }
};

} // namespace quillo::app

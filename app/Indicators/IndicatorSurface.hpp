#pragma once

class QPainterPath;

namespace quillo::app {

class IndicatorWindow;

// How an indicator's panel is drawn: translucent where a compositor blends it (else clipped to
// its shape), and with motion unless the user asked the desktop for less. Either can change
// while Quillo runs, so both are looked at again whenever the panel is fitted.
class IndicatorSurface {
public:
    IndicatorSurface();

    // Fits `panel` to `shape` (window coordinates); true when what the view draws must change.
    bool fit(IndicatorWindow& panel, const QPainterPath& shape);

    bool translucent() const { return translucent_; }
    bool reduceMotion() const { return reduceMotion_; }

private:
    bool translucent_ = true;
    bool reduceMotion_ = false;
};

} // namespace quillo::app

#pragma once

#include "kesh-core/Math/Vector.h"
#include "viewer/views/VView.h"

namespace kesh {

// What the profiler view's GPU area shows while a saved session or a trace file is read: the
// title "Loading trace" centred, and the data source's progress text below it. No widgets,
// no input. The render thread only.
class ViewLoadProgress : public VView {
public:
    // Where the two lines go in a viewport of w x h pixels at `scale` pixels per point: the
    // title's bottom centre 16 points above the middle, the progress text's top centre 16
    // points below it.
    struct Layout {
        Vector2f titleAnchor;
        unsigned titlePixelSize = 0;
        Vector2f detailAnchor;
        unsigned detailPixelSize = 0;
    };
    static Layout ComputeLayout(float width, float height, float scale);

    using VView::VView;

    void SetAppState(AppState const& newState) override;
    void Render(PassProcessorGfx& pass) const override;
};

}  // namespace kesh

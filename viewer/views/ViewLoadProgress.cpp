/*
 * Draws two centred lines of text, a fixed title and the data server's current progress, placed
 * afresh from the viewport's size and the UI scale on each frame.
 */
#include "viewer/views/ViewLoadProgress.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gui/UITheme.h"
#include "viewer/draw/RenderTools.h"
#include "viewer/views/ScopeTraceRing.h"

namespace kesh {

// At 800 x 600 and a scale of 2, the title stands on (400, 268) at 64 pixels and the detail hangs
// from (400, 332) at 48 pixels, so the gap between them is 32 points at any scale.
ViewLoadProgress::Layout ViewLoadProgress::ComputeLayout(float width, float height, float scale) {
    Layout layout;
    layout.titleAnchor = {width / 2, height / 2 - 16 * scale};
    layout.titlePixelSize = static_cast<unsigned>(32 * scale);
    layout.detailAnchor = {width / 2, height / 2 + 16 * scale};
    layout.detailPixelSize = static_cast<unsigned>(24 * scale);
    return layout;
}

void ViewLoadProgress::SetAppState(AppState const& newState) { VView::SetAppState(newState); }

void ViewLoadProgress::Render(PassProcessorGfx& pass) const {
    ScopeTraceRing::Record("Rendering load progress");
    PassRect const& viewport = pass.GetViewport();
    Layout const layout = ComputeLayout(static_cast<float>(viewport.x1 - viewport.x0),
                                        static_cast<float>(viewport.y1 - viewport.y0), pass.GetUIScale());

    RenderTools tools(pass);
    uint32_t const primary = UITheme::Instance().primaryColor;
    // The theme packs red in bits 16 to 23 and blue in the lowest byte: 0xFF8000 becomes about (1,
    // 0.5, 0).
    tools.state.color = {static_cast<float>((primary >> 16) & 0xFF) / 255.0f,
                         static_cast<float>((primary >> 8) & 0xFF) / 255.0f, static_cast<float>(primary & 0xFF) / 255.0f,
                         1.0f};
    tools.SetNotoFont(layout.titlePixelSize);
    tools.DrawText("Loading trace", layout.titleAnchor.x, layout.titleAnchor.y, 0.0f, TextAnchor::BottomCenter,
                   TextAlignment::Left);
    tools.SetNotoFont(layout.detailPixelSize);
    tools.DrawText(state.dataServer->detailedState, layout.detailAnchor.x, layout.detailAnchor.y, 0.0f,
                   TextAnchor::TopCenter, TextAlignment::Left);
}

}  // namespace kesh

#include "viewer/views/VView.h"

#include "kesh-gui/UITheme.h"

namespace kesh {

namespace {

Vector4f OpaqueThemeColor(uint32_t argb) {
    return {static_cast<float>((argb >> 16) & 0xFF) / 255.0f, static_cast<float>((argb >> 8) & 0xFF) / 255.0f,
            static_cast<float>(argb & 0xFF) / 255.0f, 1.0f};
}

}  // namespace

VView::VView(EventSink& eventSink) : sink(eventSink) {
    SetClearColor(OpaqueThemeColor(UITheme::Instance().layerColors[0]));
}

void VView::SetAppState(AppState const& newState) { state = newState; }

}  // namespace kesh

#pragma once

#include "kesh-core/Math/Rectangle.h"

namespace kesh {

class PassProcessorGfx;

// Draws the rotating progress indicator (one turn a second) inside `rectangle`, in pixels of
// the pass's current viewport. Draws nothing when the program can't be set up or the
// viewport has no area.
void DrawProgressSpinner(PassProcessorGfx& pass, Rectangle<float> const& rectangle);

}  // namespace kesh

#pragma once

#include "kesh-core/ArrayProxy.h"

#include <array>

namespace kesh {

class PassProcessorGfx;
struct RenderState;
struct VertexStreamFormat;

// What the views' own programs ("ActivityChannels", "CounterLines", "Flows", "Progress", in
// the application's shader folder) have in common. Render thread only.

// Loads the program of that name through the pass's shader manager and sets up its pipeline
// without specialization constants; false when either fails.
bool SetupViewProgram(PassProcessorGfx& pass, char const* programName,
                      ArrayProxy<VertexStreamFormat const> vertexStreams, RenderState const& renderState);

// The column-major matrix that takes pixels of a viewport `width` x `height` (y down, from its
// top-left corner) to normalised device coordinates.
std::array<float, 16> PixelsToDeviceTransform(float width, float height);

}  // namespace kesh

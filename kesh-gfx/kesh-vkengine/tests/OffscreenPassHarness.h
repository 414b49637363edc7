#pragma once

#include "kesh-gfx/kesh-vkengine/tests/EngineTestSupport.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kesh {
class GraphicsEngine;
class PassProcessorGfx;
class ShaderManager;
}  // namespace kesh

namespace kesh::test {

// One RGBA8 image read back from the GPU: red, green, blue and alpha bytes, row after row.
struct RGBAImage {
    using Pixel = std::array<uint8_t, 4>;

    // The texel at (x, y); all zeros outside the image.
    Pixel At(uint32_t x, uint32_t y) const;
    // Whether the texel at (x, y) is `pixel`.
    bool Is(uint32_t x, uint32_t y, Pixel const& pixel) const { return At(x, y) == pixel; }

    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> texels;
};

// A graphics engine on lavapipe under the validation layer (each report fails the test), or
// without it for what the layer would change (the memory a process holds), with one offscreen
// output of W x H R8G8B8A8 pixels. Render draws one frame of one pass into it: the
// pass clears the output, and a depth-stencil attachment of the device's format, then hands the
// test function its PassProcessorGfx, whose viewport is the whole output; the frame's result
// is read back. The engine's application data (its pipeline cache) lives in a temporary folder
// for the harness's life. For tests of drawing code that check the pixels it leaves.
class OffscreenPassHarness {
public:
    using DrawFunction = std::function<void(PassProcessorGfx&)>;
    enum class Layers { Validated, None };

    // Fails the test (IsReady is false) when the engine or the output can't be made. The
    // device must offer what `device` requires (shader features the drawing code needs).
    OffscreenPassHarness(uint16_t width, uint16_t height, VulkanDeviceRequirements const& device = {},
                         Layers layers = Layers::Validated);
    ~OffscreenPassHarness();
    OffscreenPassHarness(OffscreenPassHarness const&) = delete;
    OffscreenPassHarness& operator=(OffscreenPassHarness const&) = delete;

    bool IsReady() const { return output != nullptr; }
    GraphicsEngine& GetEngine() const { return *engine; }
    ShaderManager& GetShaderManager() const;

    // Renders one frame whose pass clears to `clearColor` (stencil to 0, depth to 1) and then
    // calls `draw`, waits for the device and reads the output back. Empty, after a test
    // failure, when no frame was rendered.
    std::optional<RGBAImage> Render(DrawFunction const& draw, std::array<float, 4> const& clearColor = {0, 0, 0, 1});

private:
    EngineTestEnvironment environment;
    std::unique_ptr<GraphicsEngine> engine;
    std::unique_ptr<ValidationMessenger> validation;
    GfxOutputOffscreen* output = nullptr;
    RecordingStrategy strategy;
    uint16_t imageWidth;
    uint16_t imageHeight;
};

}  // namespace kesh::test

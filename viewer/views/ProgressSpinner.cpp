/*
 * Pushes a pixel transform, the rectangle's size and corner and a clock-driven angle as constants,
 * then draws six vertices; the viewport is read first because the transform needs its size.
 */
#include "viewer/views/ProgressSpinner.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"
#include "viewer/draw/PrimitiveState.h"
#include "viewer/views/ViewPrograms.h"

#include <array>
#include <chrono>
#include <numbers>

namespace kesh {

namespace {

constexpr char kProgressProgram[] = "Progress";

// The program writes premultiplied colour.
RenderState BuildSpinnerState() {
    return BuildPrimitiveState(PrimitiveBlend::Alpha, true);
}

}  // namespace

void DrawProgressSpinner(PassProcessorGfx& pass, Rectangle<float> const& rectangle) {
    PassRect const viewport = pass.GetViewport();
    auto const width = static_cast<float>(viewport.x1 - viewport.x0);
    auto const height = static_cast<float>(viewport.y1 - viewport.y0);
    if (width <= 0.0f || height <= 0.0f)
        return;
    if (!SetupViewProgram(pass, kProgressProgram, {}, BuildSpinnerState()))
        return;
    // Set by the first draw that gets this far and shared by all later ones, so spinners drawn at
    // one moment show the same angle.
    static auto const start = std::chrono::steady_clock::now();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct {
        std::array<float, 16> transform;
        float size[2];
        float corner[2];
        // Radians, growing by 2 pi a second: 0.25 s gives 1.571.
        float angle;
    } const constants{PixelsToDeviceTransform(width, height),
                      {rectangle.x1 - rectangle.x0, rectangle.y1 - rectangle.y0},
                      {rectangle.x0, rectangle.y0},
                      static_cast<float>(seconds * 360.0 * std::numbers::pi / 180.0)};
    // 64 + 8 + 8 + 4 bytes without padding; swapped fields would still pass, so their order has to
    // match the program too.
    static_assert(sizeof(constants) == 84, "the progress program's push-constant block");
    pass.PushConstants(&constants, sizeof(constants));
    pass.Draw(6, 1);
}

}  // namespace kesh

#pragma once

#include <cstdint>

namespace kesh {

class PassProcessorGfx;

// One flow as an instance of the "Flows" program: a curve of 32 vertices from (startX,
// startY) to (startX + dx, startY + dy), in pixels, bent by `shape` (3.0 for short flows down
// to 1.1 for long ones) and drawn at `intensity` times the flow colour.
struct FlowInstance {
    float shape;
    float startX;
    float startY;
    float dx;
    float dy;
    float intensity;

    // The flow from pixel (x0, y0) to (x1, y1); the shape follows the horizontal distance:
    // 3.0 up to 50 pixels, 1.1 from 600 on, linear in between.
    static FlowInstance Between(float x0, float y0, float x1, float y1, float intensity);
};
static_assert(sizeof(FlowInstance) == 24, "the flow program's instance stream");

// Sets up the "Flows" pipeline: the curve parameter per vertex (stream 0) and a FlowInstance
// per instance (stream 1), drawn as line strips. False when the program or pipeline can't be
// had.
bool SetupFlowPipeline(PassProcessorGfx& pass);

}  // namespace kesh

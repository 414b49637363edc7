#version 460

// A flow as a curve of 32 vertices: the parameter t runs 0..1 along it from the start
// activity to the stop activity. Horizontally t is eased by `shape` (steeper ends for short
// flows), vertically a smoothstep, so the curve leaves and meets both activities level.

layout(location = 0) in float aT;
layout(location = 1) in float aShape;
layout(location = 2) in vec4 aStartDelta;  // start x, start y, dx, dy in pixels
layout(location = 3) in float aIntensity;

layout(push_constant, std430) uniform FlowsPushConstants {
    mat4 transform;  // pixels to normalised device coordinates
    vec3 color;
} pc;

layout(location = 0) out vec3 vColor;

void main() {
    float t = aT;
    float ease = pow(t, aShape) / (pow(t, aShape) + pow(1.0 - t, aShape));
    vec2 p = aStartDelta.xy + vec2(aStartDelta.z * mix(t, ease, 0.5), aStartDelta.w * ease);
    gl_Position = pc.transform * vec4(p, 0.0, 1.0);
    vColor = min(pc.color * aIntensity, vec3(1.0));
}

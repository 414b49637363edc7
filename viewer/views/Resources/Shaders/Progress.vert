#version 460

// The progress indicator's rectangle as two triangles, from the push constants alone: each
// vertex carries where it lies in the unit square.

layout(push_constant, std430) uniform ProgressPushConstants {
    mat4 transform;  // pixels to normalised device coordinates
    vec2 size;
    vec2 corner;
    float angle;
} pc;

layout(location = 0) out vec2 vUnit;

void main() {
    const vec2 corners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(1, 1), vec2(0, 0), vec2(1, 1), vec2(0, 1));
    vec2 unit = corners[gl_VertexIndex];
    vUnit = unit;
    gl_Position = pc.transform * vec4(pc.corner + unit * pc.size, 0.0, 1.0);
}

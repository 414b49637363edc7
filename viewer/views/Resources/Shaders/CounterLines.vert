#version 460

// A counter's stepped line as a triangle strip, two vertices per point: x and y in pixels of
// the row, v across the line (0 on one side, 1 on the other).

layout(location = 0) in vec3 aPositionAcross;

layout(push_constant, std430) uniform CounterLinesPushConstants {
    mat4 transform;  // pixels to normalised device coordinates
    vec4 color;
} pc;

layout(location = 0) out float vAcross;

void main() {
    gl_Position = pc.transform * vec4(aPositionAcross.xy, 0.0, 1.0);
    vAcross = aPositionAcross.z;
}

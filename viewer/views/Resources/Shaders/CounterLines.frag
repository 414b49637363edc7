#version 460

// The line's colour weighted by the fade across it: brightest on the line's centre. Lines
// that overlap combine by the maximum (the pipeline's blending).

layout(set = 0, binding = 0) uniform sampler2D lineFade;

layout(push_constant, std430) uniform CounterLinesPushConstants {
    mat4 transform;
    vec4 color;
} pc;

layout(location = 0) in float vAcross;
layout(location = 0) out vec4 outColor;

void main() {
    float fade = texture(lineFade, vec2(0.5, vAcross)).r;
    outColor = pc.color * fade;
}

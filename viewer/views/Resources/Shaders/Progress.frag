#version 460

// A ring of twelve dots, their brightness fading behind the leading one as it turns; colour
// premultiplied by coverage.

layout(push_constant, std430) uniform ProgressPushConstants {
    mat4 transform;
    vec2 size;
    vec2 corner;
    float angle;
} pc;

layout(location = 0) in vec2 vUnit;
layout(location = 0) out vec4 outColor;

const float kPi = 3.14159265358979;
const float kDots = 12.0;

void main() {
    vec2 p = (vUnit - 0.5) * 2.0;  // -1..1 over the box
    float radius = length(p);
    float around = atan(p.y, p.x);
    float arc = 2.0 * kPi / kDots;
    // The nearest dot and how far it trails the leading one.
    float index = floor((around + arc * 0.5) / arc);
    vec2 centre = 0.72 * vec2(cos(index * arc), sin(index * arc));
    float dotRadius = 0.16;
    float coverage = clamp((dotRadius - length(p - centre)) * 40.0, 0.0, 1.0);
    float lead = mod(pc.angle, 2.0 * kPi);
    float behind = mod(lead - index * arc, 2.0 * kPi) / (2.0 * kPi);
    float alpha = coverage * mix(1.0, 0.15, behind) * step(radius, 1.0);
    outColor = vec4(vec3(0.85) * alpha, alpha);
}

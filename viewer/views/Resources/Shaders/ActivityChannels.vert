#version 460
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

// One activity bar per instance, six vertices (two triangles) each. Times arrive as 64-bit
// nanoseconds split into 32-bit halves and stay 64-bit until they are relative to the chart's
// start, so bars keep their place at any zoom however far the session runs.

layout(location = 0) in uvec2 iStart;     // high, low
layout(location = 1) in uvec2 iDuration;  // high, low
layout(location = 2) in vec4 iColorLevel; // red, green, blue, stack level / 255

layout(set = 0, binding = 0, std140) uniform ActivityChannelsUniforms {
    vec4 selectionBox;      // x0, y0, x1, y1 in normalised device coordinates
    int64_t chartStart;
    int64_t chartSpan;
    int64_t nanosPerPixel;
    float inverseWidth;
    float twoOverWidth;     // one pixel in normalised device coordinates
    float rowStep;          // one stack level, upwards
    float rowBase;          // the bottom of level 0
    uint hasSelectionBox;
    float boxRowStep;
    float boxRowBase;       // one pixel above the bottom of level 0
} u;

layout(location = 0) out vec4 vColor;

const vec2 kCorners[6] = vec2[](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));

void main() {
    int64_t start = int64_t((uint64_t(iStart.x) << 32) | uint64_t(iStart.y));
    int64_t duration = int64_t((uint64_t(iDuration.x) << 32) | uint64_t(iDuration.y));
    int64_t begin = start - u.chartStart;
    int64_t end = begin + max(duration, int64_t(0));
    // Ends far outside the chart are pulled in to one span beyond either side: what shows is
    // unchanged, and the conversion to float stays exact enough where it does show.
    int64_t span = max(u.chartSpan, int64_t(1));
    begin = clamp(begin, -span, 2 * span);
    end = clamp(end, -span, 2 * span);
    float x0 = float(begin) / float(span) * 2.0 - 1.0;
    float x1 = float(end) / float(span) * 2.0 - 1.0;
    // Bars shorter than a pixel still show as one pixel.
    x1 = max(x1, x0 + u.twoOverWidth);

    float level = floor(iColorLevel.w * 255.0 + 0.5);
    float yBottom = u.rowBase + level * u.rowStep;
    float yTop = u.rowBase + (level + 1.0) * u.rowStep;

    // A bar belongs to the selection when it overlaps the box in time and its level's band,
    // less its bottom pixel row, reaches into the box; with a box, the others are dimmed.
    // Worked out without a branch on the uniforms: lavapipe compiles a new copy of a large
    // shader whose branches test uniforms for each new uniform buffer it draws with, every
    // frame, and never frees those copies.
    float bandTop = u.rowBase + (level + 1.0) * u.boxRowStep;
    float bandBottom = u.boxRowBase + level * u.boxRowStep;
    vec4 box = vec4(min(u.selectionBox.xy, u.selectionBox.zw), max(u.selectionBox.xy, u.selectionBox.zw));
    bvec4 inside = bvec4(x1 >= box.x, x0 <= box.z, bandBottom >= box.y, bandTop <= box.w);
    float dimmed = float(u.hasSelectionBox != 0u) * (1.0 - float(all(inside)));
    vec3 color = iColorLevel.rgb * (1.0 - 0.5 * dimmed);

    vec2 corner = kCorners[gl_VertexIndex % 6];
    gl_Position = vec4(mix(x0, x1, corner.x), mix(yBottom, yTop, corner.y), 0.0, 1.0);
    vColor = vec4(color, 1.0);
}

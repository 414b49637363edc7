/*
 * Holds GLSL sources for the viewer's drawing tools as string constants and registers them when
 * the object is constructed. The constructor first adds each source as a module under a text id,
 * then adds the programs, which name one vertex and one fragment module by those ids. Several
 * programs share a vertex module, so its outputs have to suit each fragment module paired with it.
 * The two stages of a program also read one push-constant block, whose member order must agree
 * between them and with the bytes the drawing code writes.
 */
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"

#include "viewer/draw/ToolShaderSources.h"

namespace kesh {

namespace {

// Every module but FXAA takes the compiler's default GLSL version. The push-constant blocks
// are laid out std430 from offset 0; a vertex module declares only the leading members it
// reads, and the drawing code always writes the whole block.

constexpr char kWideLinesVert[] = R"(
layout(location = 0) in vec2 aPosition;
layout(push_constant, std430) uniform WideLinePushConstants {
    mat4 transform;
} pc;
void main() {
    gl_Position = pc.transform * vec4(aPosition, 0.0, 1.0);
}
)";

// Takes corners in viewport pixels; the matrix written by RenderTools::SetupFill brings them to
// clip space. The colour is declared but not used here, since the fragment stage reads it from the
// same block.
constexpr char kFillTrianglesVert[] = R"(
layout(location = 0) in vec2 aPosition;
layout(push_constant, std430) uniform FillPushConstants {
    mat4 transform;
    vec4 color;
} pc;
void main() {
    gl_Position = pc.transform * vec4(aPosition, 0.0, 1.0);
}
)";

// One glyph quad per instance, drawn as a strip of four vertices.
constexpr char kTextVert[] = R"(
layout(location = 0) in ivec4 iBounds;
layout(location = 1) in vec4 iUVBounds;
layout(push_constant, std430) uniform TextPushConstants {
    mat4 wvp;
    vec4 color;
} pc;
layout(set = 0, binding = 0) uniform sampler2D textAtlas;
layout(location = 0) out vec2 vUV1;
layout(location = 1) out vec4 vUVClampBounds;
void main() {
    int k = gl_VertexIndex % 4;
    float xPhase = float(k % 2);
    float yPhase = k > 1 ? 1.0 : 0.0;
    vec2 position = vec2(mix(float(iBounds.x), float(iBounds.z), xPhase),
                         mix(float(iBounds.y), float(iBounds.w), yPhase));
    gl_Position = pc.wvp * vec4(position, 0.0, 1.0);
    vUV1 = vec2(mix(iUVBounds.x, iUVBounds.z, xPhase), mix(iUVBounds.y, iUVBounds.w, yPhase));
    // Samples stay half a texel inside the glyph's own rectangle of the atlas.
    vec2 halfTexel = 0.5 / vec2(textureSize(textAtlas, 0));
    vUVClampBounds = vec4(iUVBounds.xy + halfTexel, iUVBounds.zw - halfTexel);
}
)";

// Reads no vertex buffer: the corners come from the vertex index, so a draw needs six vertices.
// The first two numbers of scale_position are the size and the last two the offset. With (200,
// 100, 10, 20) the corner (1, 1) lands at (210, 120) before the transform, while its texture
// coordinate stays (1, 1).
constexpr char kDrawImageVert[] = R"(
layout(push_constant, std430) uniform DrawImagePushConstants {
    mat4 transform;
    vec4 scale_position;
} pc;
layout(location = 0) out vec2 vUV1;
const vec2 kCorners[6] = vec2[](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));
void main() {
    vec2 corner = kCorners[gl_VertexIndex % 6];
    vUV1 = corner;
    gl_Position = pc.transform * vec4(corner * pc.scale_position.xy + pc.scale_position.zw, 0.0, 1.0);
}
)";

// Covers the viewport with two triangles given directly in clip space, so a draw needs six
// vertices but no vertex buffer or matrix. The coordinates are remapped from -1..1 to 0..1: the
// corner (-1, -1), the top left in Vulkan, samples (0, 0).
constexpr char kFullScreenQuadVert[] = R"(
layout(location = 0) out vec2 vUV1;
const vec2 kCorners[6] = vec2[](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0),
                                vec2(-1.0, 1.0), vec2(1.0, -1.0), vec2(1.0, 1.0));
void main() {
    vec2 corner = kCorners[gl_VertexIndex % 6];
    vUV1 = corner * 0.5 + 0.5;
    gl_Position = vec4(corner, 0.0, 1.0);
}
)";

// Positions have three components here, unlike the 2D modules, so this needs a vertex layout other
// than GetPositionStream. The one matrix takes them straight to clip space.
constexpr char kSolid3DVert[] = R"(
layout(location = 0) in vec3 aPosition;
layout(push_constant, std430) uniform Solid3DPushConstants {
    mat4 wvp;
    vec4 color;
} pc;
void main() {
    gl_Position = pc.wvp * vec4(aPosition, 1.0);
}
)";

// Transfer functions: 0 linear (scaled by a luminance), 1 SMPTE ST 2084 (PQ); any other value
// leaves the step out. One unit is 1 cd/m2 at signal 1.0.
constexpr char kColorSpaceTransformFrag[] = R"(
layout(set = 0, binding = 0) uniform sampler2D inputSampler;
layout(push_constant, std430) uniform ColorSpaceTransformPushConstants {
    int inputTransferFunction;
    float linearInputLuminance;
    int outputTransferFunction;
    float linearOuputLuminance;
};
layout(location = 0) in vec2 vUV1;
layout(location = 0) out vec4 outColor;
const float m1 = 1305.0 / 8192.0;
const float m2 = 2523.0 / 32.0;
const float c1 = 107.0 / 128.0;
const float c2 = 2413.0 / 128.0;
const float c3 = 2392.0 / 128.0;
void main() {
    vec4 s = texture(inputSampler, vUV1);
    vec3 rgb = s.rgb;
    if (inputTransferFunction == 0) {
        rgb *= linearInputLuminance;
    } else if (inputTransferFunction == 1) {
        vec3 e = pow(rgb, vec3(1.0 / m2));
        rgb = 10000.0 * pow(max(e - c1, vec3(0.0)) / (c2 - c3 * e), vec3(1.0 / m1));
    }
    if (outputTransferFunction == 0) {
        rgb /= linearOuputLuminance;
    } else if (outputTransferFunction == 1) {
        vec3 y = pow(max(rgb, vec3(0.0)) / 10000.0, vec3(m1));
        rgb = pow((c1 + c2 * y) / (1.0 + c3 * y), vec3(m2));
    }
    outColor = vec4(rgb, s.a);
}
)";

// The matrix is declared only to put the colour at its offset of 64 bytes. The colour leaves
// unmultiplied by alpha, which is why SetupFill asks BuildPrimitiveState for the variant that
// weighs it while blending.
constexpr char kSolidColorFrag[] = R"(
layout(push_constant, std430) uniform FillPushConstants {
    mat4 transform;
    vec4 color;
} pc;
layout(location = 0) out vec4 outColor;
void main() {
    outColor = pc.color;
}
)";

// Anti-aliased lines measured per fragment: the distance to the nearest segment of the strip
// in the storage block, feathered at the edge.
constexpr char kWideLinesFrag[] = R"(
layout(std430, set = 0, binding = 0) readonly buffer PointStrip {
    uvec4 numPoints_pad_pad_pad;
    vec2 points[128];
};
layout(push_constant, std430) uniform WideLinePushConstants {
    mat4 transform;
    vec4 color;
    vec2 viewportOffset;
    float halfLineWidth;
    float feather;
    uint sharpCorners;
} pc;
layout(location = 0) out vec4 outColor;

float DistanceToSegment(vec2 p, vec2 a, vec2 b) {
    vec2 ab = b - a;
    float lengthSquared = dot(ab, ab);
    // A segment of zero length is its point.
    float t = lengthSquared > 0.0 ? clamp(dot(p - a, ab) / lengthSquared, 0.0, 1.0) : 0.0;
    return length(p - (a + t * ab));
}

void main() {
    // The block holds 128 points; a larger count is never read past it.
    uint n = min(numPoints_pad_pad_pad.x, 128u);
    vec2 p = gl_FragCoord.xy - vec2(0.5) - pc.viewportOffset;
    if (pc.sharpCorners != 0u) {
        for (uint i = 0u; i + 1u < n; ++i) {
            vec2 d = points[i + 1u] - points[i];
            vec2 m = normalize(vec2(-d.y, d.x));
            if (dot(m, p) < dot(m, points[i]))
                discard;
        }
    }
    float dist = DistanceToSegment(p, points[0], points[1]);
    for (uint i = 1u; i + 1u < n; ++i)
        dist = min(dist, DistanceToSegment(p, points[i], points[i + 1u]));
    if (pc.sharpCorners != 0u)
        dist = abs(dist - pc.halfLineWidth);
    float coverage;
    if (pc.feather > 0.0) {
        coverage = 1.0 - clamp(smoothstep(pc.halfLineWidth - pc.feather, pc.halfLineWidth, dist), 0.0, 1.0);
    } else {
        // smoothstep with equal edges is undefined: a hard step, 1 inside and 0 from the edge on.
        coverage = 1.0 - step(pc.halfLineWidth, dist);
    }
    coverage = pow(coverage, 1.0 / 2.2);
    vec4 result = coverage * pc.color;
    // Nothing is written where nothing is drawn, stencil included.
    if (result.a <= 0.0)
        discard;
    outColor = result;
}
)";

// The clamp keeps filtered samples from picking up a neighbouring glyph in the atlas. The power
// lifts partial coverage, so 0.5 becomes about 0.73, while 0 and 1 stay as they are. It scales all
// four channels, alpha included, so the output is premultiplied only if the colour passed in
// already is.
constexpr char kTextBitmapFrag[] = R"(
layout(set = 0, binding = 0) uniform sampler2D textAtlas;
layout(push_constant, std430) uniform TextPushConstants {
    mat4 wvp;
    vec4 color;
} pc;
layout(location = 0) in vec2 vUV1;
layout(location = 1) in vec4 vUVClampBounds;
layout(location = 0) out vec4 outColor;
void main() {
    vec2 uv = clamp(vUV1, vUVClampBounds.xy, vUVClampBounds.zw);
    // The atlas holds linear coverage.
    outColor = pow(texture(textAtlas, uv).r, 1.0 / 2.2) * pc.color;
}
)";

// A black outline between the proximities 0.3 and 0.6, an anti-aliased outer edge between
// 0.3 and 0.4.
constexpr char kTextSdfFrag[] = R"(
layout(set = 0, binding = 0) uniform sampler2D textAtlas;
layout(push_constant, std430) uniform TextPushConstants {
    mat4 wvp;
    vec4 color;
} pc;
layout(location = 0) in vec2 vUV1;
layout(location = 1) in vec4 vUVClampBounds;
layout(location = 0) out vec4 outColor;
void main() {
    vec2 uv = clamp(vUV1, vUVClampBounds.xy, vUVClampBounds.zw);
    float d = texture(textAtlas, uv).r;
    vec4 c = mix(vec4(0.0, 0.0, 0.0, 1.0), pc.color, smoothstep(0.4, 0.6, d));
    c = mix(vec4(0.0), c, smoothstep(0.3, 0.4, d));
    outColor = pow(c, vec4(1.0 / 2.2));
}
)";

// The tint sits at offset 80, behind the two members that the vertex module also declares. It
// multiplies alpha as well as colour; a tint of all ones leaves the image unchanged.
constexpr char kDrawImageFrag[] = R"(
layout(set = 0, binding = 0) uniform sampler2D Texture1;
layout(push_constant, std430) uniform DrawImagePushConstants {
    mat4 transform;
    vec4 scale_position;
    vec4 tint;
} pc;
layout(location = 0) in vec2 vUV1;
layout(location = 0) out vec4 outColor;
void main() {
    outColor = texture(Texture1, vUV1) * pc.tint;
}
)";

// Copies the texture as it is, alpha included, with no tint or encoding step. Any scaling comes
// from the sampler, as the quad spans the whole texture.
constexpr char kPassthroughTexturedFrag[] = R"(
layout(set = 0, binding = 0) uniform sampler2D inputSampler;
layout(location = 0) in vec2 vUV1;
layout(location = 0) out vec4 outColor;
void main() {
    outColor = texture(inputSampler, vUV1);
}
)";

// A flat colour without lighting. The block must keep the layout of kSolid3DVert, with the colour
// straight after the matrix.
constexpr char kSolid3DFrag[] = R"(
layout(push_constant, std430) uniform Solid3DPushConstants {
    mat4 wvp;
    vec4 color;
} pc;
layout(location = 0) out vec4 outColor;
void main() {
    outColor = pc.color;
}
)";

// The product is x(1-x)y(1-y) times 16: 1 at the centre of the image and falling to 0 at every
// edge. `size` bends that curve: at 1 it is used as it is, and towards 0 it flattens to 1, so the
// effect fades out. For v = 0.2 and size 0.5 the result is 0.2 / 0.6, about 0.33. In std430
// `opacity` fills the four bytes after the vec3 and `size` follows at offset 16, so the block is
// five packed floats.
constexpr char kVignetteFrag[] = R"(
layout(set = 0, binding = 0) uniform sampler2D inputSampler;
layout(push_constant, std430) uniform VignettePushConstants {
    vec3 vignetteColor;
    float opacity;
    float size;
} pc;
layout(location = 0) in vec2 vUV1;
layout(location = 0) out vec4 outColor;
void main() {
    vec4 s = texture(inputSampler, vUV1);
    vec2 pattern = vUV1 * (1.0 - vUV1.yx);
    float v = pattern.x * pattern.y * 16.0;
    v = v / mix(1.0, v, 1.0 - pc.size);
    vec4 vignetted = vec4(mix(pc.vignetteColor, s.rgb, v), s.a);
    outColor = mix(s, vignetted, pc.opacity);
}
)";

// Mode 0 leaves the colour, 1 raises it to 1/2.2, 2 applies the sRGB encoding; the luma of the
// result replaces alpha.
constexpr char kRgbaToRgblFrag[] = R"(
layout(constant_id = 0) const int LINEAR_TO_SRGB_MODE = 1;
layout(set = 0, binding = 0) uniform sampler2D inputSampler;
layout(push_constant, std430) uniform LumaPushConstants {
    vec3 lumaCoeffs;
} pc;
layout(location = 0) in vec2 vUV1;
layout(location = 0) out vec4 outColor;
void main() {
    vec3 rgb = texture(inputSampler, vUV1).rgb;
    if (LINEAR_TO_SRGB_MODE == 1) {
        rgb = pow(rgb, vec3(1.0 / 2.2));
    } else if (LINEAR_TO_SRGB_MODE == 2) {
        vec3 low = rgb * 12.92;
        vec3 high = 1.055 * pow(rgb, vec3(1.0 / 2.4)) - 0.055;
        rgb = mix(low, high, step(vec3(0.0031308), rgb));
    }
    outColor = vec4(rgb, dot(rgb, pc.lumaCoeffs));
}
)";

// Joins the colour of one image with the alpha of another. It undoes the loss in kRgbaToRgblFrag,
// which overwrites alpha with luma, so the image from before that step has to be kept and bound as
// alphaSource at binding 1.
constexpr char kRgblToRgbaFrag[] = R"(
layout(set = 0, binding = 0) uniform sampler2D rgbSource;
layout(set = 0, binding = 1) uniform sampler2D alphaSource;
layout(location = 0) in vec2 vUV1;
layout(location = 0) out vec4 outColor;
void main() {
    outColor = vec4(texture(rgbSource, vUV1).rgb, texture(alphaSource, vUV1).a);
}
)";

constexpr auto kVertex = vk::ShaderStageFlagBits::eVertex;
constexpr auto kFragment = vk::ShaderStageFlagBits::eFragment;

// The stage is given explicitly; the suffix in the id is only part of the name. The pointers refer
// to string constants, which live as long as the program.
struct ModuleSource {
    char const* id;
    vk::ShaderStageFlagBits stage;
    char const* text;
};

// The module names must match ids in the module table letter for letter. They are plain text, so a
// misspelt one still compiles.
struct ProgramModules {
    ProgramID const* id;
    char const* vertex;
    char const* fragment;
};

}  // namespace

// The vertex stage only places the geometry; the line's shape comes from each fragment's distance
// to the nearest segment. With a half width of 2 and a feather of 1, coverage is full up to a
// distance of 1 and gone at 2. At 1.5 it is 0.5, which the final power raises to about 0.73.
ProgramID const ShaderBinEmbeddedVkTools::WIDE_LINES("KESH_WIDE_LINES");
// RenderTools::SetupFill loads its program by this id and pushes the 80 bytes that both of its
// modules declare.
ProgramID const ShaderBinEmbeddedVkTools::FILL_TRIANGLES("KESH_FILL_TRIANGLES");
ProgramID const ShaderBinEmbeddedVkTools::DRAW_TEXT_BITMAP("KESH_DRAW_TEXT_BITMAP");
// Differs from the bitmap program only in its fragment module. The distance images hold 128 at the
// outline, about 0.5 when sampled, which lies midway in the blend from the black border to the
// text colour. The border therefore extends outside the glyph's shape.
ProgramID const ShaderBinEmbeddedVkTools::DRAW_TEXT_SDF("KESH_DRAW_TEXT_SDF");
ProgramID const ShaderBinEmbeddedVkTools::DRAW_IMAGE("KESH_DRAW_IMAGE");
ProgramID const ShaderBinEmbeddedVkTools::FULL_SCREEN_TEXTURED("KESH_FULL_SCREEN_TEXTURED");
ProgramID const ShaderBinEmbeddedVkTools::SOLID_3D("KESH_SOLID_3D");
ProgramID const ShaderBinEmbeddedVkTools::VIGNETTE("KESH_VIGNETTE");
// The colour encoding is chosen by specialization constant 0 when the pipeline is built, with the
// plain 1/2.2 power as the default. Luma is computed after that encoding, with the weights from
// the push constants.
ProgramID const ShaderBinEmbeddedVkTools::RGBA_TO_RGBL("KESH_RGBA_TO_RGBL");
ProgramID const ShaderBinEmbeddedVkTools::RGBL_TO_RGBA("KESH_RGBL_TO_RGBA");
ProgramID const ShaderBinEmbeddedVkTools::FXAA("KESH_FXAA");
ProgramID const ShaderBinEmbeddedVkTools::COLOR_SPACE_TRANSFORM("KESH_COLOR_SPACE_TRANSFORM");

ShaderBinEmbeddedVkTools::ShaderBinEmbeddedVkTools() {
    // A new shader needs a row here and, to be drawn with, a row in the program table below that
    // repeats its id.
    ModuleSource const moduleSources[] = {
        {"KESH_VS_WIDE_LINES.vert", kVertex, kWideLinesVert},
        {"KESH_VS_FILL_TRIANGLES.vert", kVertex, kFillTrianglesVert},
        {"KESH_VS_TEXT.vert", kVertex, kTextVert},
        {"KESH_VS_DRAW_IMAGE.vert", kVertex, kDrawImageVert},
        {"KESH_VS_FULL_SCREEN_QUAD.vert", kVertex, kFullScreenQuadVert},
        {"KESH_VS_SOLID_3D.vert", kVertex, kSolid3DVert},
        {"KESH_FS_COLOR_SPACE_TRANSFORM.frag", kFragment, kColorSpaceTransformFrag},
        {"KESH_FS_SOLID_COLOR.frag", kFragment, kSolidColorFrag},
        {"KESH_FS_WIDE_LINES.frag", kFragment, kWideLinesFrag},
        {"KESH_FS_TEXT_BITMAP.frag", kFragment, kTextBitmapFrag},
        {"KESH_FS_TEXT_SDF.frag", kFragment, kTextSdfFrag},
        {"KESH_FS_DRAW_IMAGE.frag", kFragment, kDrawImageFrag},
        {"KESH_FS_PASSTHROUGH_TEXTURED.frag", kFragment, kPassthroughTexturedFrag},
        {"KESH_FS_SOLID_3D.frag", kFragment, kSolid3DFrag},
        {"KESH_FS_VIGNETTE.frag", kFragment, kVignetteFrag},
        {"KESH_FS_RGBA_TO_RGBL.frag", kFragment, kRgbaToRgblFrag},
        {"KESH_FS_RGBL_TO_RGBA.frag", kFragment, kRgblToRgbaFrag},
        {"KESH_FS_FXAA.frag", kFragment, kFxaaFrag},
    };
    for (ModuleSource const& module : moduleSources)
        AddModuleInfo(ModuleID(module.id), module.stage, String(module.text));

    // The programs using this module are drawn with six vertices and no vertex buffer, and their
    // fragment stage receives a single vec2 at location 0.
    constexpr char const* kFullScreenQuad = "KESH_VS_FULL_SCREEN_QUAD.vert";
    // Both text programs share one vertex module, so a change to its outputs or instance layout
    // affects bitmap and distance-field text alike.
    ProgramModules const programModules[] = {
        {&WIDE_LINES, "KESH_VS_WIDE_LINES.vert", "KESH_FS_WIDE_LINES.frag"},
        {&FILL_TRIANGLES, "KESH_VS_FILL_TRIANGLES.vert", "KESH_FS_SOLID_COLOR.frag"},
        {&DRAW_TEXT_BITMAP, "KESH_VS_TEXT.vert", "KESH_FS_TEXT_BITMAP.frag"},
        {&DRAW_TEXT_SDF, "KESH_VS_TEXT.vert", "KESH_FS_TEXT_SDF.frag"},
        {&DRAW_IMAGE, "KESH_VS_DRAW_IMAGE.vert", "KESH_FS_DRAW_IMAGE.frag"},
        {&FULL_SCREEN_TEXTURED, kFullScreenQuad, "KESH_FS_PASSTHROUGH_TEXTURED.frag"},
        {&SOLID_3D, "KESH_VS_SOLID_3D.vert", "KESH_FS_SOLID_3D.frag"},
        {&VIGNETTE, kFullScreenQuad, "KESH_FS_VIGNETTE.frag"},
        {&RGBA_TO_RGBL, kFullScreenQuad, "KESH_FS_RGBA_TO_RGBL.frag"},
        {&RGBL_TO_RGBA, kFullScreenQuad, "KESH_FS_RGBL_TO_RGBA.frag"},
        {&FXAA, kFullScreenQuad, "KESH_FS_FXAA.frag"},
        {&COLOR_SPACE_TRANSFORM, kFullScreenQuad, "KESH_FS_COLOR_SPACE_TRANSFORM.frag"},
    };
    // The ids are dereferenced here, so programs are registered under the same static members that
    // callers pass to LoadProgram.
    for (ProgramModules const& program : programModules)
        AddProgramInfo(*program.id, ModuleID(program.vertex), ModuleID(program.fragment));
}

ShaderBinEmbeddedVkTools::~ShaderBinEmbeddedVkTools() = default;

}  // namespace kesh

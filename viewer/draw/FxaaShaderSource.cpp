// The FXAA fragment module: the quality pixel shader of NVIDIA FXAA 3.11 ported to Vulkan
// GLSL, with quality preset 12, luma read from alpha and no discard. The notice below belongs
// to the original and travels with it (also in licenses/FXAA-3.11.txt).
#include "viewer/draw/ToolShaderSources.h"

namespace kesh {

// Smooths edges in one full-screen pass. Callers must put luma into the input's alpha beforehand
// and pass one texel's size as invResolution. Each pixel compares its own luma with the four
// direct neighbours and is returned unchanged when their range is below the larger of
// edgeThresholdMin and rangeMax * edgeThreshold: with a maximum of 0.8 and a threshold of 0.25 the
// limit is 0.2, so a range of 0.1 is left alone. A positive edgeThresholdMin also keeps flat black
// areas away from the later division by range. Output alpha stays the pixel's own luma on both
// paths.
char const kFxaaFrag[] = R"(#version 450
#extension GL_ARB_separate_shader_objects : enable
/*============================================================================
                    NVIDIA FXAA 3.11 by TIMOTHY LOTTES
------------------------------------------------------------------------------
COPYRIGHT (C) 2010, 2011 NVIDIA CORPORATION. ALL RIGHTS RESERVED.
------------------------------------------------------------------------------
TO THE MAXIMUM EXTENT PERMITTED BY APPLICABLE LAW, THIS SOFTWARE IS PROVIDED
*AS IS* AND NVIDIA AND ITS SUPPLIERS DISCLAIM ALL WARRANTIES, EITHER EXPRESS
OR IMPLIED, INCLUDING, BUT NOT LIMITED TO, IMPLIED WARRANTIES OF
MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE. IN NO EVENT SHALL NVIDIA
OR ITS SUPPLIERS BE LIABLE FOR ANY SPECIAL, INCIDENTAL, INDIRECT, OR
CONSEQUENTIAL DAMAGES WHATSOEVER (INCLUDING, WITHOUT LIMITATION, DAMAGES FOR
LOSS OF BUSINESS PROFITS, BUSINESS INTERRUPTION, LOSS OF BUSINESS INFORMATION,
OR ANY OTHER PECUNIARY LOSS) ARISING OUT OF THE USE OF OR INABILITY TO USE
THIS SOFTWARE, EVEN IF NVIDIA HAS BEEN ADVISED OF THE POSSIBILITY OF SUCH
DAMAGES.
============================================================================*/

// Quality preset 12: five search steps.
#define FXAA_QUALITY__P0 1.0
#define FXAA_QUALITY__P1 1.5
#define FXAA_QUALITY__P2 2.0
#define FXAA_QUALITY__P3 4.0
#define FXAA_QUALITY__P4 12.0

#if defined(GL_ARB_gpu_shader5) || defined(GL_NV_gpu_shader5)
#define FXAA_GATHER4_ALPHA 1
#else
#define FXAA_GATHER4_ALPHA 0
#endif

layout(set = 0, binding = 0) uniform sampler2D inputSampler;
layout(push_constant, std430) uniform FxaaPushConstants {
    vec2 invResolution;
    float subPixelQuality;
    float edgeThresholdQuality;
    float edgeThresholdMin;
} pc;
layout(location = 0) in vec2 vUV1;
layout(location = 0) out vec4 outColor;

#define FxaaTexTop(t, p) textureLod(t, p, 0.0)
#define FxaaTexOff(t, p, o) textureLodOffset(t, p, 0.0, o)
#define FxaaTexAlpha4(t, p) textureGather(t, p, 3)
#define FxaaTexOffAlpha4(t, p, o) textureGatherOffset(t, p, o, 3)
// Luma is read from alpha.
float FxaaLuma(vec4 rgba) { return rgba.w; }

vec4 FxaaPixelShader(vec2 pos, vec2 rcpFrame, float subpix, float edgeThreshold, float edgeThresholdMin) {
    vec2 posM = pos;
    vec4 rgbyM = FxaaTexTop(inputSampler, posM);
    float lumaM = rgbyM.w;
#if (FXAA_GATHER4_ALPHA == 1)
    vec4 luma4A = FxaaTexAlpha4(inputSampler, posM);
    vec4 luma4B = FxaaTexOffAlpha4(inputSampler, posM, ivec2(-1, -1));
    float lumaE = luma4A.z;
    float lumaS = luma4A.x;
    float lumaSE = luma4A.y;
    float lumaNW = luma4B.w;
    float lumaN = luma4B.z;
    float lumaW = luma4B.x;
#else
    float lumaS = FxaaLuma(FxaaTexOff(inputSampler, posM, ivec2(0, 1)));
    float lumaE = FxaaLuma(FxaaTexOff(inputSampler, posM, ivec2(1, 0)));
    float lumaN = FxaaLuma(FxaaTexOff(inputSampler, posM, ivec2(0, -1)));
    float lumaW = FxaaLuma(FxaaTexOff(inputSampler, posM, ivec2(-1, 0)));
#endif

    float maxSM = max(lumaS, lumaM);
    float minSM = min(lumaS, lumaM);
    float maxESM = max(lumaE, maxSM);
    float minESM = min(lumaE, minSM);
    float maxWN = max(lumaN, lumaW);
    float minWN = min(lumaN, lumaW);
    float rangeMax = max(maxWN, maxESM);
    float rangeMin = min(minWN, minESM);
    float rangeMaxScaled = rangeMax * edgeThreshold;
    float range = rangeMax - rangeMin;
    float rangeMaxClamped = max(edgeThresholdMin, rangeMaxScaled);
    // No discard: pixels without an edge keep their colour.
    if (range < rangeMaxClamped)
        return rgbyM;

#if (FXAA_GATHER4_ALPHA == 0)
    float lumaNW = FxaaLuma(FxaaTexOff(inputSampler, posM, ivec2(-1, -1)));
    float lumaSE = FxaaLuma(FxaaTexOff(inputSampler, posM, ivec2(1, 1)));
#endif
    float lumaNE = FxaaLuma(FxaaTexOff(inputSampler, posM, ivec2(1, -1)));
    float lumaSW = FxaaLuma(FxaaTexOff(inputSampler, posM, ivec2(-1, 1)));

    float lumaNS = lumaN + lumaS;
    float lumaWE = lumaW + lumaE;
    float subpixRcpRange = 1.0 / range;
    float subpixNSWE = lumaNS + lumaWE;
    float edgeHorz1 = (-2.0 * lumaM) + lumaNS;
    float edgeVert1 = (-2.0 * lumaM) + lumaWE;

    float lumaNESE = lumaNE + lumaSE;
    float lumaNWNE = lumaNW + lumaNE;
    float edgeHorz2 = (-2.0 * lumaE) + lumaNESE;
    float edgeVert2 = (-2.0 * lumaN) + lumaNWNE;

    float lumaNWSW = lumaNW + lumaSW;
    float lumaSWSE = lumaSW + lumaSE;
    float edgeHorz4 = (abs(edgeHorz1) * 2.0) + abs(edgeHorz2);
    float edgeVert4 = (abs(edgeVert1) * 2.0) + abs(edgeVert2);
    float edgeHorz3 = (-2.0 * lumaW) + lumaNWSW;
    float edgeVert3 = (-2.0 * lumaS) + lumaSWSE;
    float edgeHorz = abs(edgeHorz3) + edgeHorz4;
    float edgeVert = abs(edgeVert3) + edgeVert4;

    float subpixNWSWNESE = lumaNWSW + lumaNESE;
    float lengthSign = rcpFrame.x;
    bool horzSpan = edgeHorz >= edgeVert;
    float subpixA = subpixNSWE * 2.0 + subpixNWSWNESE;

    if (!horzSpan) lumaN = lumaW;
    if (!horzSpan) lumaS = lumaE;
    if (horzSpan) lengthSign = rcpFrame.y;
    float subpixB = (subpixA * (1.0 / 12.0)) - lumaM;

    float gradientN = lumaN - lumaM;
    float gradientS = lumaS - lumaM;
    float lumaNN = lumaN + lumaM;
    float lumaSS = lumaS + lumaM;
    bool pairN = abs(gradientN) >= abs(gradientS);
    float gradient = max(abs(gradientN), abs(gradientS));
    if (pairN) lengthSign = -lengthSign;
    float subpixC = clamp(abs(subpixB) * subpixRcpRange, 0.0, 1.0);

    vec2 posB = posM;
    vec2 offNP;
    offNP.x = (!horzSpan) ? 0.0 : rcpFrame.x;
    offNP.y = (horzSpan) ? 0.0 : rcpFrame.y;
    if (!horzSpan) posB.x += lengthSign * 0.5;
    if (horzSpan) posB.y += lengthSign * 0.5;

    vec2 posN = posB - offNP * FXAA_QUALITY__P0;
    vec2 posP = posB + offNP * FXAA_QUALITY__P0;
    float subpixD = ((-2.0) * subpixC) + 3.0;
    float lumaEndN = FxaaLuma(FxaaTexTop(inputSampler, posN));
    float subpixE = subpixC * subpixC;
    float lumaEndP = FxaaLuma(FxaaTexTop(inputSampler, posP));

    if (!pairN) lumaNN = lumaSS;
    float gradientScaled = gradient * 1.0 / 4.0;
    float lumaMM = lumaM - lumaNN * 0.5;
    float subpixF = subpixD * subpixE;
    bool lumaMLTZero = lumaMM < 0.0;

    lumaEndN -= lumaNN * 0.5;
    lumaEndP -= lumaNN * 0.5;
    bool doneN = abs(lumaEndN) >= gradientScaled;
    bool doneP = abs(lumaEndP) >= gradientScaled;
    if (!doneN) posN -= offNP * FXAA_QUALITY__P1;
    bool doneNP = (!doneN) || (!doneP);
    if (!doneP) posP += offNP * FXAA_QUALITY__P1;

    // The further search steps, each taken while an end is not found yet.
    const float searchSteps[3] = float[](FXAA_QUALITY__P2, FXAA_QUALITY__P3, FXAA_QUALITY__P4);
    for (int i = 0; i < 3 && doneNP; ++i) {
        if (!doneN) lumaEndN = FxaaLuma(FxaaTexTop(inputSampler, posN));
        if (!doneP) lumaEndP = FxaaLuma(FxaaTexTop(inputSampler, posP));
        if (!doneN) lumaEndN = lumaEndN - lumaNN * 0.5;
        if (!doneP) lumaEndP = lumaEndP - lumaNN * 0.5;
        doneN = abs(lumaEndN) >= gradientScaled;
        doneP = abs(lumaEndP) >= gradientScaled;
        if (!doneN) posN -= offNP * searchSteps[i];
        doneNP = (!doneN) || (!doneP);
        if (!doneP) posP += offNP * searchSteps[i];
    }

    float dstN = posM.x - posN.x;
    float dstP = posP.x - posM.x;
    if (!horzSpan) dstN = posM.y - posN.y;
    if (!horzSpan) dstP = posP.y - posM.y;

    bool goodSpanN = (lumaEndN < 0.0) != lumaMLTZero;
    float spanLength = (dstP + dstN);
    bool goodSpanP = (lumaEndP < 0.0) != lumaMLTZero;
    float spanLengthRcp = 1.0 / spanLength;

    bool directionN = dstN < dstP;
    float dst = min(dstN, dstP);
    bool goodSpan = directionN ? goodSpanN : goodSpanP;
    float subpixG = subpixF * subpixF;
    float pixelOffset = (dst * (-spanLengthRcp)) + 0.5;
    float subpixH = subpixG * subpix;

    float pixelOffsetGood = goodSpan ? pixelOffset : 0.0;
    float pixelOffsetSubpix = max(pixelOffsetGood, subpixH);
    if (!horzSpan) posM.x += pixelOffsetSubpix * lengthSign;
    if (horzSpan) posM.y += pixelOffsetSubpix * lengthSign;
    return vec4(FxaaTexTop(inputSampler, posM).xyz, lumaM);
}

void main() {
    outColor = FxaaPixelShader(vUV1, pc.invResolution, pc.subPixelQuality, pc.edgeThresholdQuality,
                               pc.edgeThresholdMin);
}
)";

}  // namespace kesh

#pragma once

#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinEmbedded.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderIDs.h"

namespace kesh {

// The shader programs of the drawing tools (filled shapes, wide lines, text) and of a few
// full-screen image operations, held as GLSL text in the program so that they need no file on
// disk: eighteen modules and twelve programs, each a vertex and a fragment module. Filled
// once by the constructor and only read afterwards; the application adds it to the shader
// manager ahead of the shader folder. Any thread, as any shader bin.
//
// The FXAA module is a port of NVIDIA's FXAA 3.11; its redistribution notice is in the
// module's text and in licenses/FXAA-3.11.txt.
class ShaderBinEmbeddedVkTools : public ShaderBinEmbedded {
public:
    ShaderBinEmbeddedVkTools();
    ~ShaderBinEmbeddedVkTools() override;

    // The programs, by the name the tools load them with.
    static ProgramID const WIDE_LINES;
    static ProgramID const FILL_TRIANGLES;
    static ProgramID const DRAW_TEXT_BITMAP;
    static ProgramID const DRAW_TEXT_SDF;
    static ProgramID const DRAW_IMAGE;
    static ProgramID const FULL_SCREEN_TEXTURED;
    static ProgramID const SOLID_3D;
    static ProgramID const VIGNETTE;
    static ProgramID const RGBA_TO_RGBL;
    static ProgramID const RGBL_TO_RGBA;
    static ProgramID const FXAA;
    static ProgramID const COLOR_SPACE_TRANSFORM;
};

}  // namespace kesh

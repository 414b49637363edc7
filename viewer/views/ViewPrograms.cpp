/*
 * Holds the pipeline setup and the pixel transform that the views' own shader programs share.
 */
#include "viewer/views/ViewPrograms.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

namespace kesh {

bool SetupViewProgram(PassProcessorGfx& pass, char const* programName,
                      ArrayProxy<VertexStreamFormat const> vertexStreams, RenderState const& renderState) {
    ProgramHandle const program = pass.GetManagers().shaderManager->LoadProgram(ProgramID(programName));
    return program.IsValid() && pass.SetupPipeline(program, SpecializationConstants(), vertexStreams, renderState);
}

std::array<float, 16> PixelsToDeviceTransform(float width, float height) {
    // Each axis is scaled by 2 / size and moved by -1: for a width of 800, x = 0 gives -1, 400
    // gives 0 and 800 gives 1. Both sizes must be non-zero, since they are divisors.
    return {2.0f / width, 0, 0, 0, 0, 2.0f / height, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1};
}

}  // namespace kesh

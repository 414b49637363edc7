/*
 * Turns GLSL text into SPIR-V words through glslang, with a textual import step in front. Compile
 * maps the Vulkan stage to glslang's, expands the imports in a copy of the text, then parses,
 * links and generates code, stopping at the first step that fails with the word list still empty.
 * The registered library texts are the state that calls share: RegisterLibrary changes them under
 * the write lock and ExpandImports reads them under the read lock. The constructor sets up glslang
 * for the process, which has to happen before a shader object is created.
 */
#include "kesh-gfx/kesh-vkll/Shaders/GLSLCompiler.h"

#include "kesh-core/Logging/Logger.h"

#include <glslang/Include/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

namespace kesh {

namespace {

// glslang's published defaults, except that mesh and task shaders and dual-source blending
// get no resources at all (glslang 12's own defaults give them some).
constexpr TBuiltInResource kResourceLimits = {
    .maxLights = 32,
    .maxClipPlanes = 6,
    .maxTextureUnits = 32,
    .maxTextureCoords = 32,
    .maxVertexAttribs = 64,
    .maxVertexUniformComponents = 4096,
    .maxVaryingFloats = 64,
    .maxVertexTextureImageUnits = 32,
    .maxCombinedTextureImageUnits = 80,
    .maxTextureImageUnits = 32,
    .maxFragmentUniformComponents = 4096,
    .maxDrawBuffers = 32,
    .maxVertexUniformVectors = 128,
    .maxVaryingVectors = 8,
    .maxFragmentUniformVectors = 16,
    .maxVertexOutputVectors = 16,
    .maxFragmentInputVectors = 15,
    .minProgramTexelOffset = -8,
    .maxProgramTexelOffset = 7,
    .maxClipDistances = 8,
    .maxComputeWorkGroupCountX = 65535,
    .maxComputeWorkGroupCountY = 65535,
    .maxComputeWorkGroupCountZ = 65535,
    .maxComputeWorkGroupSizeX = 1024,
    .maxComputeWorkGroupSizeY = 1024,
    .maxComputeWorkGroupSizeZ = 64,
    .maxComputeUniformComponents = 1024,
    .maxComputeTextureImageUnits = 16,
    .maxComputeImageUniforms = 8,
    .maxComputeAtomicCounters = 8,
    .maxComputeAtomicCounterBuffers = 1,
    .maxVaryingComponents = 60,
    .maxVertexOutputComponents = 64,
    .maxGeometryInputComponents = 64,
    .maxGeometryOutputComponents = 128,
    .maxFragmentInputComponents = 128,
    .maxImageUnits = 8,
    .maxCombinedImageUnitsAndFragmentOutputs = 8,
    .maxCombinedShaderOutputResources = 8,
    .maxImageSamples = 0,
    .maxVertexImageUniforms = 0,
    .maxTessControlImageUniforms = 0,
    .maxTessEvaluationImageUniforms = 0,
    .maxGeometryImageUniforms = 0,
    .maxFragmentImageUniforms = 8,
    .maxCombinedImageUniforms = 8,
    .maxGeometryTextureImageUnits = 16,
    .maxGeometryOutputVertices = 256,
    .maxGeometryTotalOutputComponents = 1024,
    .maxGeometryUniformComponents = 1024,
    .maxGeometryVaryingComponents = 64,
    .maxTessControlInputComponents = 128,
    .maxTessControlOutputComponents = 128,
    .maxTessControlTextureImageUnits = 16,
    .maxTessControlUniformComponents = 1024,
    .maxTessControlTotalOutputComponents = 4096,
    .maxTessEvaluationInputComponents = 128,
    .maxTessEvaluationOutputComponents = 128,
    .maxTessEvaluationTextureImageUnits = 16,
    .maxTessEvaluationUniformComponents = 1024,
    .maxTessPatchComponents = 120,
    .maxPatchVertices = 32,
    .maxTessGenLevel = 64,
    .maxViewports = 16,
    .maxVertexAtomicCounters = 0,
    .maxTessControlAtomicCounters = 0,
    .maxTessEvaluationAtomicCounters = 0,
    .maxGeometryAtomicCounters = 0,
    .maxFragmentAtomicCounters = 8,
    .maxCombinedAtomicCounters = 8,
    .maxAtomicCounterBindings = 1,
    .maxVertexAtomicCounterBuffers = 0,
    .maxTessControlAtomicCounterBuffers = 0,
    .maxTessEvaluationAtomicCounterBuffers = 0,
    .maxGeometryAtomicCounterBuffers = 0,
    .maxFragmentAtomicCounterBuffers = 1,
    .maxCombinedAtomicCounterBuffers = 1,
    .maxAtomicCounterBufferSize = 16384,
    .maxTransformFeedbackBuffers = 4,
    .maxTransformFeedbackInterleavedComponents = 64,
    .maxCullDistances = 8,
    .maxCombinedClipAndCullDistances = 8,
    .maxSamples = 4,
    .maxMeshOutputVerticesNV = 0,
    .maxMeshOutputPrimitivesNV = 0,
    .maxMeshWorkGroupSizeX_NV = 0,
    .maxMeshWorkGroupSizeY_NV = 0,
    .maxMeshWorkGroupSizeZ_NV = 0,
    .maxTaskWorkGroupSizeX_NV = 0,
    .maxTaskWorkGroupSizeY_NV = 0,
    .maxTaskWorkGroupSizeZ_NV = 0,
    .maxMeshViewCountNV = 0,
    .maxMeshOutputVerticesEXT = 0,
    .maxMeshOutputPrimitivesEXT = 0,
    .maxMeshWorkGroupSizeX_EXT = 0,
    .maxMeshWorkGroupSizeY_EXT = 0,
    .maxMeshWorkGroupSizeZ_EXT = 0,
    .maxTaskWorkGroupSizeX_EXT = 0,
    .maxTaskWorkGroupSizeY_EXT = 0,
    .maxTaskWorkGroupSizeZ_EXT = 0,
    .maxMeshViewCountEXT = 0,
    .maxDualSourceDrawBuffersEXT = 0,
    .limits =
        {
            .nonInductiveForLoops = true,
            .whileLoops = true,
            .doWhileLoops = true,
            .generalUniformIndexing = true,
            .generalAttributeMatrixVectorIndexing = true,
            .generalVaryingIndexing = true,
            .generalSamplerIndexing = true,
            .generalVariableIndexing = true,
            .generalConstantMatrixVectorIndexing = true,
        },
};

// Searched for as plain text, so an occurrence inside a GLSL comment counts too, and whatever
// stands before it on its line is kept.
constexpr std::string_view kImportDirective = "#import";

// call_once makes a second thread wait until the first has finished the setup, so no constructor
// returns with glslang half initialised. The exit handler is registered after the setup, so it is
// in place only once there is something to finalise.
void InitializeGlslangOnce() {
    static std::once_flag initialized;
    std::call_once(initialized, [] {
        glslang::InitializeProcess();
        std::atexit([] { glslang::FinalizeProcess(); });
    });
}

// The glslang stage of one Vulkan stage; empty, after one error line, for anything else.
std::optional<EShLanguage> ToGlslangStage(vk::ShaderStageFlagBits stage, Logger& logger) {
    using Stage = vk::ShaderStageFlagBits;
    // The switch compares the whole value, so two stage bits set together match none of the
    // single-stage cases and end in the default branch.
    switch (stage) {
    case Stage::eVertex: return EShLangVertex;
    case Stage::eTessellationControl: return EShLangTessControl;
    case Stage::eTessellationEvaluation: return EShLangTessEvaluation;
    case Stage::eGeometry: return EShLangGeometry;
    case Stage::eFragment: return EShLangFragment;
    case Stage::eCompute: return EShLangCompute;
    case Stage::eRaygenKHR: return EShLangRayGen;
    case Stage::eIntersectionKHR: return EShLangIntersect;
    case Stage::eAnyHitKHR: return EShLangAnyHit;
    case Stage::eClosestHitKHR: return EShLangClosestHit;
    case Stage::eMissKHR: return EShLangMiss;
    case Stage::eCallableKHR: return EShLangCallable;
    case Stage::eTaskEXT: return EShLangTask;
    case Stage::eMeshEXT: return EShLangMesh;
    case Stage::eSubpassShadingHUAWEI:
        logger.Print(LogLevel::Error, "Huawei subpass shaders are not supported.");
        return std::nullopt;
    case Stage::eClusterCullingHUAWEI:
        logger.Print(LogLevel::Error, "Huawei cluster culling shaders are not supported.");
        return std::nullopt;
    default:
        // eAllGraphics, eAll and any combination of stages.
        logger.Print(LogLevel::Error, "Cannot compile shader from ", vk::to_string(stage),
            ". Please provide a proper shader stage.");
        return std::nullopt;
    }
}

}  // namespace

GLSLCompiler::GLSLCompiler(Logger& target, Version vulkan, Version spirv)
    : logger(target), vulkanVersion(vulkan), spirvVersion(spirv) {
    logger.Print(LogLevel::Info, "GLSL Compiler created for vulkan ", vulkanVersion.ToString(), " targetting spirv ",
        spirvVersion.ToString());
    // Done in the constructor so that Compile can create glslang objects without checking for the
    // setup itself.
    InitializeGlslangOnce();
}

// The write lock keeps lookups out while the map changes. An expansion that already took its copy
// of the old text goes on with it; later lookups get the new one. ExpandImports strips double
// quotes from the names it looks up, so a name registered with quotes in it is never found.
void GLSLCompiler::RegisterLibrary(String const& name, String const& source) {
    ScopedWriteLock const lock(libraries.lock);
    libraries.sources.insert_or_assign(name.GetStdString(), source);
}

GLSLCompiler::CompileResult GLSLCompiler::Compile(vk::ShaderStageFlagBits stage, String const& source) const {
    // The stage is settled first, so an unsupported one fails before the text is copied or a
    // library is looked up.
    std::optional<EShLanguage> const language = ToGlslangStage(stage, logger);
    if (!language)
        return {};
    // ExpandImports rewrites its argument in place, so it gets a copy. When it fails, the copy may
    // be partly expanded and is dropped.
    std::string text = source.GetStdString();
    if (!ExpandImports(text))
        return {};

    // Every glslang object lives in this call, so calls on several threads don't meet.
    glslang::TShader shader(*language);
    // glslang keeps these pointers and doesn't copy the text, so text and both arrays must stay
    // alive and unchanged until parse has run.
    char const* const strings[] = {text.c_str()};
    int const lengths[] = {static_cast<int>(text.size())};
    shader.setStringsWithLengths(strings, lengths, 1);
    // Packs the version the way glslang's enum does: Vulkan 1.2 gives (1 << 22) | (2 << 12) =
    // 4202496, which is EShTargetVulkan_1_2.
    shader.setEnvClient(glslang::EShClientVulkan,
        static_cast<glslang::EShTargetClientVersion>((vulkanVersion.major << 22) | (vulkanVersion.minor << 12)));
    // SPIR-V uses other shifts than Vulkan: version 1.5 gives (1 << 16) | (5 << 8) = 0x10500,
    // which is EShTargetSpv_1_5.
    shader.setEnvTarget(glslang::EShTargetSpv,
        static_cast<glslang::EShTargetLanguageVersion>((spirvVersion.major << 16) | (spirvVersion.minor << 8)));
    auto const messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
    glslang::TShader::ForbidIncluder includer;

    CompileResult result;
    // 460 is the GLSL version for text without a "#version" line. The first false leaves a version
    // stated in the text in force instead of overriding it.
    if (!shader.parse(&kResourceLimits, 460, ENoProfile, false, false, messages, includer)) {
        result.compileLog = String(shader.getInfoLog()).Trimmed();
        return result;
    }
    // Declared after the shader and therefore destroyed before it, an order glslang demands
    // because the linked program refers to its shaders.
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(messages)) {
        result.linkLog = String(program.getInfoLog()).Trimmed();
        return result;
    }
    // The words are what the generator emits: no optimiser pass changes them and no validator
    // checks them here.
    glslang::SpvOptions options;
    options.generateDebugInfo = false;
    options.stripDebugInfo = true;
    options.disableOptimizer = true;
    options.optimizeSize = false;
    options.disassemble = false;
    options.validate = false;
    spv::SpvBuildLogger discardedMessages;
    // The intermediate is fetched by the same stage the shader was built with, the one stage added
    // to this program. It is there to fetch because the link succeeded.
    glslang::GlslangToSpv(*program.getIntermediate(*language), result.spirv, &discardedMessages, &options);
    return result;
}

// Works in rounds: each takes the next directive, looks up its library and rebuilds the source
// with the text in place of that line. Later rounds also search the inserted text, which is how
// nested imports are resolved. On failure the source keeps the result of the rounds already done.
bool GLSLCompiler::ExpandImports(std::string& source) const {
    size_t position = source.find(kImportDirective);
    if (position == std::string::npos)
        return true;
    // How deep in the import chain each byte of the source was inserted (0: the source's own).
    std::vector<uint8_t> depths(source.size(), 0);
    while (position != std::string::npos) {
        // The line ends before its newline, so the newline stays behind the inserted text. A
        // directive on the last line may have none and then runs to the end of the source.
        size_t lineEnd = source.find('\n', position);
        if (lineEnd == std::string::npos)
            lineEnd = source.size();
        std::string const line = source.substr(position, lineEnd - position);
        // Quotes around the name are optional: '#import "common/light"' and '#import common/light'
        // both look up common/light.
        String const name = String(line.substr(kImportDirective.size())).Trimmed().ReplaceAll("\"", "");

        String library;
        {
            // The lock covers just the lookup and the copy. The text stays valid after that even
            // if RegisterLibrary replaces the entry during the splicing below.
            ScopedReadLock const lock(libraries.lock);
            auto const found = libraries.sources.find(name.GetStdString());
            if (found != libraries.sources.end())
                library = found->second;
        }
        // An unknown name and a library registered with an empty text look the same here, and both
        // fail the expansion.
        if (library.IsEmpty()) {
            logger.Print(LogLevel::Error, "Shader preprocessing error: Library '", name, "' could not be found.");
            return false;
        }

        // Every occurrence of the line is replaced; text that was inserted isn't searched again.
        std::string const& inserted = library.GetStdString();
        std::string expanded;
        std::vector<uint8_t> expandedDepths;
        size_t copied = 0;
        // The line was cut from source, so there is at least one match. With source "A\n#import
        // x\nB" and "Yz" registered as x, the match is at 2, copied becomes 11, and the result is
        // "A\nYz\nB" with depths 0, 0, 1, 1, 0, 0.
        for (size_t at = source.find(line); at != std::string::npos; at = source.find(line, at + line.size())) {
            // Inserted text lies one level deeper than the directive it replaces. A library that
            // imports itself on its second line gets depths 1, 2 and so on up to 32; the directive
            // found at depth 32 would give 33 and ends the expansion. Without this limit the
            // source would grow without end.
            uint32_t const depth = depths[at] + 1u;
            if (depth > kMaxImportDepth) {
                logger.Print(LogLevel::Error, "Shader preprocessing error: Library '", name,
                    "' is imported more than ", kMaxImportDepth, " levels deep, it imports itself.");
                return false;
            }
            // Text between two matches keeps the depths it had, so a directive in it is still
            // judged by its own place in the chain.
            expanded.append(source, copied, at - copied);
            expandedDepths.insert(expandedDepths.end(), depths.begin() + copied, depths.begin() + at);
            expanded += inserted;
            expandedDepths.insert(expandedDepths.end(), inserted.size(), static_cast<uint8_t>(depth));
            copied = at + line.size();
        }
        expanded.append(source, copied, std::string::npos);
        expandedDepths.insert(expandedDepths.end(), depths.begin() + copied, depths.end());
        source = std::move(expanded);
        depths = std::move(expandedDepths);
        // An import at the very start of an inserted text is skipped here.
        position = source.find(kImportDirective, position + 1);
    }
    return true;
}

}  // namespace kesh

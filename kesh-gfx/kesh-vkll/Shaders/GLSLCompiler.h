#pragma once

#include "kesh-core/String.h"
#include "kesh-core/Threading/ReadWriteCriticalSection.h"
#include "kesh-core/Version.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kesh {

class Logger;

// Turns the GLSL text of one shader stage into SPIR-V words for the target Vulkan and SPIR-V
// versions (only their major and minor numbers count). "#import name" lines are replaced by
// the text registered under that name first; "#include" is refused. The output carries no
// debug information, so reflection of it finds no names. Compile is safe from several threads
// at once; so is RegisterLibrary.
class GLSLCompiler {
public:
    struct CompileResult {
        std::vector<uint32_t> spirv;  // empty means failure
        String compileLog;            // glslang's message when the text doesn't parse
        String linkLog;               // glslang's message when the program doesn't link
    };

    // The GLSL library texts that "#import" lines name; names compare exactly.
    struct ShaderLibraries {
        ReadWriteCriticalSection lock;
        std::unordered_map<std::string, String> sources;  // guarded by lock
    };

    // An import chain deeper than this (a library that imports itself, directly or through
    // others) fails the compilation.
    static constexpr uint32_t kMaxImportDepth = 32;

    // Logs which versions it targets. The first compiler of the process initialises glslang,
    // which is finalised at process exit.
    GLSLCompiler(Logger& logger, Version vulkanVersion, Version spirvVersion);

    // Adds or replaces the text that "#import name" stands for.
    void RegisterLibrary(String const& name, String const& source);

    // Empty words on failure: with only compileLog set when the text doesn't parse, only
    // linkLog when it doesn't link, and all empty after one error line when the stage isn't
    // one stage or an import can't be expanded. Warnings of a successful compilation are
    // dropped.
    CompileResult Compile(vk::ShaderStageFlagBits stage, String const& source) const;

private:
    // Replaces each "#import" line of `source` by its library's text; false after one error line.
    bool ExpandImports(std::string& source) const;

    Logger& logger;
    Version vulkanVersion;
    Version spirvVersion;
    mutable ShaderLibraries libraries;
};

}  // namespace kesh

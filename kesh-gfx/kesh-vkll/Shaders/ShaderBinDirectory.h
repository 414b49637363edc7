#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBin.h"

#include <mutex>
#include <optional>

namespace kesh {

// The shader modules and programs of a folder on disk. A module is the GLSL file named by its
// id ("lines/wide.vert"), or else the SPIR-V file of that name with ".spv" added; the
// programs come from the folder's program list, read again whenever it changes. Module
// files are read only when asked for, and their modification times let the shader manager
// reload modules edited while the program runs.
//
// Ids that begin with "/" or hold a ".." step are refused, so nothing outside the folder is
// read. Any thread: module lookups touch only files, and one lock keeps the program list's
// refresh and reads apart.
class ShaderBinDirectory : public ShaderBin {
public:
    static constexpr char const* kDefaultProgramListName = "ShaderPrograms.xml";

    // The folder's path must end with "/" or be empty; anything else stops the program. A
    // missing program list is one warning: the bin offers no programs until it appears.
    explicit ShaderBinDirectory(File folder, String programListName = kDefaultProgramListName);

    // The modules in the folder and its subfolders with the extensions vert, tesc, tese, frag
    // and comp, GLSL or SPIR-V, in the order the folder lists them. Ray-tracing modules can
    // be found by id but aren't listed.
    std::vector<ModuleID> EnumerateModules() const override;
    // The GLSL file wins over the SPIR-V file beside it. GLSL text ends at the first zero
    // byte. Empty without a message for an id without a stage extension and for a missing
    // file; empty after one error line for a refused id, a file that can't be opened and a
    // SPIR-V file whose size isn't a multiple of 4.
    std::optional<ShaderModuleInfo> FindModuleInfo(ModuleID const& id) const override;
    // Asks only the file named exactly as the id (a module read from ".spv" gets no answer):
    // true when its modification time is more than 1 ms off `loadedTime`, or can't be read
    // while `loadedTime` is a real time. Empty for a missing file and a refused id.
    std::optional<bool> ModuleNeedsReload(ModuleID const& id, DateTime const& loadedTime) const override;
    // Empty while the program list is missing or doesn't parse.
    std::vector<ProgramID> EnumeratePrograms() const override;
    std::optional<ShaderProgramInfo> FindProgramInfo(ProgramID const& id) const override;

private:
    // Parses the program list again when it changed since the last parse. Caller holds
    // programListLock.
    void RefreshProgramList() const;

    File folder;
    String programListName;
    mutable std::mutex programListLock;
    // The last successful parse; empty before the first and after a failed one.
    mutable std::optional<ProgramsConfigParseInfo> programList;
};

}  // namespace kesh

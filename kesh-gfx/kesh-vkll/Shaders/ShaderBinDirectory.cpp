/*
 * Serves shader modules and programs from a folder. Module calls go to the disk each time and keep
 * nothing, so they need no lock. Program calls take programListLock, let RefreshProgramList bring
 * the cached list up to date and then answer from it. The modification time handed out with a
 * module is what the caller later passes to ModuleNeedsReload.
 */
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"

#include "kesh-core/IO/InputStreamFile.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Shaders/ProgramsConfigParser.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderFileNames.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace kesh {

namespace {

constexpr char const* kSpirvSuffix = ".spv";

// A relative path that stays inside the folder: no leading "/" and no ".." step ("\" counts as
// "/", as File reads it).
bool StaysInsideFolder(ModuleID const& id) {
    std::string const path = id.GetString().ReplaceAll("\\", "/").GetStdString();
    if (!path.empty() && path.front() == '/')
        return false;
    size_t begin = 0;
    // Compares whole steps between slashes: "a/../b.vert" is refused at its second step, while
    // "a..b/c.vert" passes. With <= a path that ends in "/" gets a last, empty step, which is
    // harmless because compare accepts a start equal to the size.
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(begin, end - begin, "..") == 0)
            return false;
        begin = end + 1;
    }
    return true;
}

// The stage of the module's id: its extension, or for "x.frag.spv" the extension before ".spv".
std::optional<vk::ShaderStageFlagBits> GetStageOfModule(File const& file) {
    String extension = GetExtensionAsWritten(file);
    if (extension == "spv")
        extension = GetExtensionAsWritten(File(file.GetPath().UpToLastOfExclusive(kSpirvSuffix)));
    return GetStageOfExtension(extension);
}

}  // namespace

ShaderBinDirectory::ShaderBinDirectory(File shaderFolder, String listName)
    : folder(std::move(shaderFolder)), programListName(std::move(listName)) {
    if (!folder.IsEmpty() && !folder.IsFolder()) {
        std::fprintf(stderr, "ShaderBinDirectory: the shader folder '%s' does not end with '/'.\n",
            folder.GetPath().GetCString());
        std::abort();
    }
    // Checked here just for the warning. RefreshProgramList looks for the file again on each
    // program call, so a list created later is picked up.
    File const programListFile = folder.GetChildFile(programListName);
    if (!programListFile.Exists()) {
        Logger::Instance().Print(LogLevel::Warning, "Creating ShaderBinDirectory for '", programListFile.GetPath(),
            "'. It does not exist so no shaders will be available until it's created.");
    }
}

std::vector<ModuleID> ShaderBinDirectory::EnumerateModules() const {
    std::vector<ModuleID> ids;
    std::optional<std::vector<File>> const files = folder.ScanForChildren("vert;tesc;tese;frag;comp;spv", true);
    if (!files)
        return ids;
    // The scan names children below the folder's resolved path.
    std::string const prefix = File::ResolveParentingOperators(folder.GetPath()).GetStdString();
    for (File const& file : *files) {
        std::string path = file.GetPath().GetStdString();
        // The id is cut out by the prefix's length, so a path that doesn't begin with the prefix
        // would yield a wrong name and is left out.
        if (path.compare(0, prefix.size(), prefix) != 0)
            continue;
        // Dropping the suffix turns "lines/wide.vert.spv" into the id "lines/wide.vert", which
        // FindModuleInfo leads back to the same file by adding the suffix again.
        if (file.GetPath().EndsWith(kSpirvSuffix))
            path.resize(path.rfind(kSpirvSuffix));
        ModuleID id(String(path.substr(prefix.size())));
        // The scan matches extensions in any case; a module's stage extension is exact.
        if (GetStageOfExtension(GetExtensionAsWritten(File(id.GetString()))))
            ids.push_back(std::move(id));
    }
    return ids;
}

std::optional<ShaderModuleInfo> ShaderBinDirectory::FindModuleInfo(ModuleID const& id) const {
    Logger& logger = Logger::Instance();
    // Comes before any path is built from the id, so a refused id causes no file access.
    if (!StaysInsideFolder(id)) {
        logger.Print(LogLevel::Error, "Refusing shader module '", id, "', its name leads outside the shader folder.");
        return std::nullopt;
    }
    File const glslFile = folder.GetChildFile(id.GetString());
    std::optional<vk::ShaderStageFlagBits> const stage = GetStageOfModule(glslFile);
    if (!stage)
        return std::nullopt;
    File file = glslFile;
    // An id that itself ends in ".spv" names the SPIR-V file directly and is found at this first
    // check.
    if (!file.Exists()) {
        file = File(glslFile.GetPath() + kSpirvSuffix);
        if (!file.Exists())
            return std::nullopt;
    }
    // Read before the contents, so an edit made during the read leaves an older time here and
    // ModuleNeedsReload can report it later.
    std::optional<DateTime> const modificationTime = file.GetModificationTime();
    if (!modificationTime)
        return std::nullopt;
    std::unique_ptr<InputStreamFile> stream = InputStreamFile::Create(file, true);
    if (!stream) {
        logger.Print(LogLevel::Error, "Failed creating input stream to shader module '", id,
            "', will not be able to load.");
        return std::nullopt;
    }

    uint64_t const size = stream->GetTotalReadSize();
    // Decided by the file that was found, not by the id: the fallback above may have switched to
    // the ".spv" file.
    if (GetExtensionAsWritten(file) != "spv") {
        std::string text(size, '\0');
        if (stream->ReadBytes(text.data(), size) != size)
            return std::nullopt;
        // c_str() ends in a zero byte, so strlen stays inside the text even when the file holds
        // none.
        text.resize(std::strlen(text.c_str()));
        return ShaderModuleInfo{id, *stage, String(std::move(text)), *modificationTime};
    }
    // A file of 12 bytes gives 3 words; one of 10 leaves 2 bytes over and is refused.
    if (size % sizeof(uint32_t) != 0) {
        logger.Print(LogLevel::Error, "Failed reading spirv from shader module '", id,
            "', we're expecting spirv words.");
        return std::nullopt;
    }
    std::vector<uint32_t> words(size / sizeof(uint32_t));
    if (stream->ReadBytes(words.data(), size) != size)
        return std::nullopt;
    return ShaderModuleInfo{id, *stage, std::move(words), *modificationTime};
}

std::optional<bool> ShaderBinDirectory::ModuleNeedsReload(ModuleID const& id, DateTime const& loadedTime) const {
    if (!StaysInsideFolder(id))
        return std::nullopt;
    File const file = folder.GetChildFile(id.GetString());
    if (!file.Exists())
        return std::nullopt;
    // The absolute difference makes a file restored from an older copy count as changed too.
    if (std::optional<DateTime> const modificationTime = file.GetModificationTime())
        return std::llabs(loadedTime.Compare(*modificationTime)) > 1;
    return loadedTime != DateTime();
}

std::vector<ProgramID> ShaderBinDirectory::EnumeratePrograms() const {
    // Held over the refresh and the copying, because a refresh on another thread replaces the
    // whole list and would invalidate the entries being read.
    std::lock_guard<std::mutex> const lock(programListLock);
    RefreshProgramList();
    std::vector<ProgramID> ids;
    if (!programList)
        return ids;
    ids.reserve(programList->programs.size());
    for (auto const& entry : programList->programs)
        ids.push_back(entry.first);
    return ids;
}

std::optional<ShaderProgramInfo> ShaderBinDirectory::FindProgramInfo(ProgramID const& id) const {
    std::lock_guard<std::mutex> const lock(programListLock);
    RefreshProgramList();
    if (!programList)
        return std::nullopt;
    // The result is built before the lock is released, so it doesn't depend on the list
    // afterwards.
    return programList->GetProgramInfo(id);
}

void ShaderBinDirectory::RefreshProgramList() const {
    File const file = folder.GetChildFile(programListName);
    if (programList && !ProgramsConfigParser::NeedsReparse(*programList, file))
        return;
    // A failed parse also drops the programs known before. With no list held, the check above is
    // passed over, so the next call tries to parse again.
    programList = ProgramsConfigParser::Parse(file);
}

}  // namespace kesh

/*
 * Reads an XML program list into a map of programs keyed by id, together with the file and its
 * modification time. That stored pair is what NeedsReparse later compares with the file on disk,
 * so a caller can keep one result and parse again only after a change.
 */
#include "kesh-gfx/kesh-vkll/Shaders/ProgramsConfigParser.h"

#include "kesh-codec/Codecs/XML/XMLCodec.h"
#include "kesh-core/IO/InputStreamFile.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderFileNames.h"

#include <tinyxml2.h>

#include <cstdlib>
#include <memory>

namespace kesh {

std::optional<ProgramsConfigParseInfo> ProgramsConfigParser::Parse(File const& file) {
    if (!file.Exists())
        return std::nullopt;
    Logger& logger = Logger::Instance();
    if (GetExtensionAsWritten(file) != "xml") {
        logger.Print(LogLevel::Error, "Cannot parse ShaderProgramInfos from '", file.GetPath(), "', unknown extension.");
        return std::nullopt;
    }

    ScopedLog scope(logger, LogLevel::Info, "Parsing ShaderProgramInfos from '", file.GetPath(), "'.");
    // The time is taken before the contents are read. If the file is edited in between, the stored
    // time is the older one and NeedsReparse can still notice the edit.
    std::optional<DateTime> const modificationTime = file.GetModificationTime();
    if (!modificationTime) {
        scope.Close(LogLevel::Error, "Parsing failed, modification time could not be retrieved.");
        return std::nullopt;
    }
    std::unique_ptr<InputStreamFile> stream = InputStreamFile::Create(file, true);
    if (!stream) {
        scope.Close(LogLevel::Error, "Parsing failed, InputStream could not be created.");
        return std::nullopt;
    }
    std::unique_ptr<tinyxml2::XMLDocument> document = StreamToXML(*stream);
    if (!document) {
        scope.Close(LogLevel::Error, "Parsing failed, xml parsing failed.");
        return std::nullopt;
    }

    ProgramsConfigParseInfo info{file, *modificationTime, {}};
    // A document without any element, such as one holding just a comment, is a success with no
    // programs.
    if (tinyxml2::XMLElement const* root = document->FirstChildElement()) {
        ShaderProgramInfo const defaults;
        for (tinyxml2::XMLElement const* element : GetChildElements(*root, "Program")) {
            ShaderProgramInfo program;
            program.Deserialize(*element, defaults);
            // The id is copied out first, so the map's key doesn't refer into the program that is
            // being moved from.
            ProgramID const id = program.id;
            info.programs.insert_or_assign(id, std::move(program));
        }
    }
    scope.Close(LogLevel::Info, "Parsing completed, found ", info.programs.size(), " shader programs.");
    return info;
}

bool ProgramsConfigParser::NeedsReparse(ProgramsConfigParseInfo const& info, File const& file) {
    if (info.file.GetPath().GetStdString() != file.GetPath().GetStdString())
        return true;
    // The absolute difference also catches a file replaced by an older one. A difference of 1
    // counts as unchanged, 2 as changed.
    if (std::optional<DateTime> const modificationTime = file.GetModificationTime())
        return std::llabs(info.modificationTime.Compare(*modificationTime)) > 1;
    return info.modificationTime != DateTime();
}

}  // namespace kesh

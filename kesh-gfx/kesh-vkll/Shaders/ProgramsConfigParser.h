#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderProgramInfo.h"

#include <optional>

namespace kesh {

// Reads a shader folder's program list ("ShaderPrograms.xml"): a root element of any name
// whose "Program" children describe one program each. No state: any thread.
class ProgramsConfigParser {
public:
    // Empty without a message when the file doesn't exist; empty after one error line when its
    // extension isn't exactly "xml", its time or contents can't be read or it isn't well-formed
    // XML. Content that is well-formed never fails: missing or unreadable values take their
    // defaults, and a later "Program" with an id already seen replaces the earlier one.
    static std::optional<ProgramsConfigParseInfo> Parse(File const& file);
    // True when `file` is another path than the parsed one, or its modification time is more
    // than 1 ms off the parsed one's; when the time can't be read, true unless none was known.
    static bool NeedsReparse(ProgramsConfigParseInfo const& info, File const& file);
};

}  // namespace kesh

/*
 * Builds a message prefix from a source path and line: "a/b.cpp" and 12 give "b.cpp(Ln.12): ", and
 * a path without a slash is used whole.
 */
#include "kesh-core/Logging/LogFunctionID.h"

#include <cstring>
#include <ostream>

namespace kesh {

String LogFunctionID::ToString() const {
    char const* name = path != nullptr ? path : "";
    if (char const* lastDelimiter = std::strrchr(name, '/'))
        name = lastDelimiter + 1;
    return String(name) + "(Ln." + String(line) + "): ";
}

std::ostream& operator<<(std::ostream& stream, LogFunctionID const& location) {
    return stream << location.ToString();
}

}  // namespace kesh

#pragma once

#include "kesh-core/String.h"

#include <iosfwd>

namespace kesh {

// A place in the source, written as the file name, "(Ln.", the line and "): ", the prefix
// of a message from that place. Cheap to make: the text is only built when it is written,
// so a call site whose level is disabled pays nothing for it.
class LogFunctionID {
public:
    // A null path counts as empty.
    constexpr LogFunctionID(char const* sourcePath, int sourceLine) : path(sourcePath), line(sourceLine) {}

    String ToString() const;

private:
    char const* path;
    int line;
};

std::ostream& operator<<(std::ostream& stream, LogFunctionID const& location);

}  // namespace kesh

// The LogFunctionID of the line where it stands.
#define KESH_LOCATION ::kesh::LogFunctionID(__FILE__, __LINE__)

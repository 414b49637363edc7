#pragma once

#include <string_view>

namespace kesh {

// Names the calling thread for debuggers and the system's tools. The kernel keeps 15 bytes:
// a longer name is cut at a character boundary.
void SetCurrentThreadName(std::string_view name);

}  // namespace kesh

#pragma once

#include <cstdint>
#include <string_view>

namespace kesh {

// The reserved colour names that trace files may give an event as "cname", with the colour
// each stands for: red in bits 0-7, green in 8-15, blue in 16-23, the top byte 0. One table
// per process, built on first use. Any thread.
class CTraceColorMap {
public:
    // The colour of the name (exact, case-sensitive match); 0 for a name not in the table.
    static uint32_t Find(std::string_view name);
};

}  // namespace kesh

#pragma once

#include <cstdint>

#include "kesh-core/String.h"

namespace kesh {

// The function that contains a sampled code address: its address range [start, end), its
// name and the name of the image (executable or library) it lies in. An address that could
// not be resolved gives start 0, end 1, the address in brackets as its name and module "?",
// so all unresolved symbols share the start address 0.
struct Symbol {
    uint64_t start = 0;
    uint64_t end = 0;
    String name;
    String module = "?";
};

}  // namespace kesh

#pragma once

#include <cstdint>

#include "kesh-core/String.h"

namespace kesh {

// One running application as the system monitor lists it.
struct ProcessInfo {
    uint64_t id = 0;
    // Whether we may trace the process, so that it can be sampled and its threads inspected.
    bool profilable = false;
    String name;
    String executable;
    // Share of the whole machine, 0 to 1, averaged since the previous listing.
    float cpuUsage = 0.0f;

    uint64_t GetID() const { return id; }
    bool IsProfilable() const { return profilable; }
    String const& GetName() const { return name; }
    String const& GetExecutable() const { return executable; }
    float GetCPUUsage() const { return cpuUsage; }
};

}  // namespace kesh

#pragma once

#include <cstdint>

namespace kesh {

class String;

enum class ReleaseType : int32_t { ALPHA = 0, BETA = 1, RELEASE = 2 };

// A version number with its release type. A plain value.
class Version {
public:
    // major.minor.micro, then "-alpha" or "-beta" (nothing for RELEASE or an unknown type).
    String ToString() const;

    bool operator==(Version const& other) const = default;

    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t micro = 0;
    ReleaseType releaseType = ReleaseType::RELEASE;
};

}  // namespace kesh

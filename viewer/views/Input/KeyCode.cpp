/*
 * Hashes a key for unordered containers; different keys may share a hash, and operator== then
 * tells them apart.
 */
#include "viewer/views/Input/KeyCode.h"

#include <vector>

namespace kesh {

size_t KeyCode::Hash() const {
    if (SpecialKey const* key = std::get_if<SpecialKey>(&value))
        return static_cast<size_t>(*key) * 4;
    std::vector<char32_t> const codePoints = std::get<String>(value).ToUTF32();
    return codePoints.empty() ? 0 : static_cast<size_t>(codePoints.front());
}

}  // namespace kesh

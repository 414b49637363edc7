#pragma once

#include <cstddef>
#include <cstdint>

namespace kesh {

// CityHash64 as published in CityHash version 1.0 (later versions give other values); the
// store derives default colours from it, so stored colours depend on these exact values.
uint64_t CityHash64(char const* bytes, size_t length);

}  // namespace kesh

#pragma once

#include "kesh-core/String.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tinyxml2 {
class XMLElement;
}

namespace kesh {

// How an image is sampled: the filters for minification, magnification and between mip
// levels, and the wrap mode on each axis. The set of states is closed (216 of them), so the
// engine makes one sampler per state up front and finds it again by value. A plain value;
// any thread.
struct SamplerState {
    // The enumerator names are the texts of the XML form.
    enum class Filter : uint8_t { NEAREST = 0, LINEAR = 1 };
    enum class Wrap : uint8_t { CLAMP_TO_EDGE = 0, REPEAT = 1, REPEAT_MIRRORED = 2 };

    static constexpr size_t kNumPermutations = 2 * 2 * 2 * 3 * 3 * 3;

    // Every state once, minFilter varying slowest and zWrap fastest: entry 0 is all NEAREST
    // and CLAMP_TO_EDGE, entry 1 differs only in zWrap. Built once, on first use from any
    // thread, and never changed.
    static std::array<SamplerState, kNumPermutations> const& GetAllSamplerPermutations();

    // The six values in field order, e.g. "Linear, Linear, Nearest, ClampToEdge, ClampToEdge,
    // ClampToEdge"; a value outside its enumeration reads "Unknown".
    String ToString() const;
    // Different for each of the 216 states (a 9-bit value).
    uint16_t GetHash() const;
    // Each field from the attribute of its own name ("minFilter", ..., "zWrap") when its text
    // is exactly an enumerator name; otherwise the field of `defaults`. Logs nothing.
    void Deserialize(tinyxml2::XMLElement const& element, SamplerState const& defaults);

    bool operator==(SamplerState const& other) const = default;

    Filter minFilter = Filter::LINEAR;
    Filter magFilter = Filter::LINEAR;
    Filter mipFilter = Filter::NEAREST;
    Wrap xWrap = Wrap::CLAMP_TO_EDGE;
    Wrap yWrap = Wrap::CLAMP_TO_EDGE;
    Wrap zWrap = Wrap::CLAMP_TO_EDGE;
};

static_assert(sizeof(SamplerState) == 6, "six one-byte fields");

}  // namespace kesh

template <>
struct std::hash<kesh::SamplerState> {
    size_t operator()(kesh::SamplerState const& state) const noexcept { return state.GetHash(); }
};

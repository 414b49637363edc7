/*
 * Enumerates, prints, hashes and parses the closed set of sampler states. Two name tables indexed
 * by enumerator value serve both text directions: parsing matches the first column, printing joins
 * the second. The tables, the permutation divisors and the hash's bit fields all rest on the
 * numeric values of Filter and Wrap, so a new or renumbered enumerator has to be carried through
 * all three. The permutation array is the only data built at run time and kept between calls.
 */
#include "kesh-gfx/kesh-vkll/Utils/SamplerState.h"

#include <tinyxml2.h>

#include <cstring>
#include <iterator>

namespace kesh {

namespace {

// Indexed by the enumerator's value: the XML name, then the text of ToString.
constexpr char const* kFilterNames[][2] = {{"NEAREST", "Nearest"}, {"LINEAR", "Linear"}};
constexpr char const* kWrapNames[][2] = {
    {"CLAMP_TO_EDGE", "ClampToEdge"}, {"REPEAT", "Repeat"}, {"REPEAT_MIRRORED", "RepeatMirrored"}};

// N is deduced from the table, so the bound follows the table's length.
template <size_t N>
char const* GetDisplayName(char const* const (&names)[N][2], uint8_t value) {
    return value < N ? names[value][1] : "Unknown";
}

bool IsAscii(char const* text) {
    for (; *text != 0; ++text) {
        // Plain char may be signed, and a byte such as 0xC3 would then compare as negative and
        // pass as ASCII without the cast.
        if (static_cast<unsigned char>(*text) >= 0x80)
            return false;
    }
    return true;
}

// The enumerator whose XML name is exactly the attribute's text; the fallback when the
// attribute is missing, not ASCII or names no enumerator.
template <typename Enum, size_t N>
Enum ReadEnumeration(tinyxml2::XMLElement const& element, char const* name, char const* const (&names)[N][2],
                     Enum fallback) {
    char const* text = element.Attribute(name);
    if (text == nullptr || !IsAscii(text))
        return fallback;
    // The match is case-sensitive and trims nothing: "linear" or " LINEAR" gives the fallback.
    for (size_t i = 0; i < N; ++i) {
        if (std::strcmp(text, names[i][0]) == 0)
            return static_cast<Enum>(i);
    }
    return fallback;
}

}  // namespace

std::array<SamplerState, SamplerState::kNumPermutations> const& SamplerState::GetAllSamplerPermutations() {
    // A function-local static: built once, safely under concurrent first use.
    static std::array<SamplerState, kNumPermutations> const permutations = [] {
        std::array<SamplerState, kNumPermutations> states{};
        for (size_t i = 0; i < kNumPermutations; ++i) {
            SamplerState& state = states[i];
            // The index is read as a mixed-radix number with place values 108, 54, 27, 9, 3 and 1.
            // Index 140 = 108 + 27 + 3 + 2 gives LINEAR, NEAREST, LINEAR, CLAMP_TO_EDGE, REPEAT,
            // REPEAT_MIRRORED.
            state.minFilter = static_cast<Filter>(i / 108);
            state.magFilter = static_cast<Filter>((i / 54) % 2);
            state.mipFilter = static_cast<Filter>((i / 27) % 2);
            state.xWrap = static_cast<Wrap>((i / 9) % 3);
            state.yWrap = static_cast<Wrap>((i / 3) % 3);
            state.zWrap = static_cast<Wrap>(i % 3);
        }
        return states;
    }();
    return permutations;
}

String SamplerState::ToString() const {
    String text(GetDisplayName(kFilterNames, static_cast<uint8_t>(minFilter)));
    for (char const* part : {GetDisplayName(kFilterNames, static_cast<uint8_t>(magFilter)),
                             GetDisplayName(kFilterNames, static_cast<uint8_t>(mipFilter)),
                             GetDisplayName(kWrapNames, static_cast<uint8_t>(xWrap)),
                             GetDisplayName(kWrapNames, static_cast<uint8_t>(yWrap)),
                             GetDisplayName(kWrapNames, static_cast<uint8_t>(zWrap))}) {
        text += ", ";
        text += part;
    }
    return text;
}

uint16_t SamplerState::GetHash() const {
    auto const bits = [](auto value) { return static_cast<unsigned>(value); };
    // One bit per filter and two per wrap mode, so no fields overlap. The default state gives 256
    // + 128 = 384. This is not the permutation index, which is 162 for the same state.
    return static_cast<uint16_t>((bits(minFilter) << 8) | (bits(magFilter) << 7) | (bits(mipFilter) << 6) |
                                 (bits(xWrap) << 4) | (bits(yWrap) << 2) | bits(zWrap));
}

// Each default is read before its field is assigned, so `defaults` may be this very object;
// attributes that are missing or unknown then leave it as it was.
void SamplerState::Deserialize(tinyxml2::XMLElement const& element, SamplerState const& defaults) {
    minFilter = ReadEnumeration(element, "minFilter", kFilterNames, defaults.minFilter);
    magFilter = ReadEnumeration(element, "magFilter", kFilterNames, defaults.magFilter);
    mipFilter = ReadEnumeration(element, "mipFilter", kFilterNames, defaults.mipFilter);
    xWrap = ReadEnumeration(element, "xWrap", kWrapNames, defaults.xWrap);
    yWrap = ReadEnumeration(element, "yWrap", kWrapNames, defaults.yWrap);
    zWrap = ReadEnumeration(element, "zWrap", kWrapNames, defaults.zWrap);
}

}  // namespace kesh

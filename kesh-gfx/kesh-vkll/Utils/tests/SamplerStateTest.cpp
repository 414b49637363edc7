/*
 * Checks SamplerState in three ways: the list of all its combinations, its text form, and its
 * reading from XML attributes. The first test pins the order of the list, and the other two then
 * take entries 215 and 1 from it as known states. A change to that order or to the enum values can
 * therefore show up in more than one test.
 */
#include "kesh-gfx/kesh-vkll/Utils/SamplerState.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <set>
#include <unordered_set>

namespace kesh {
namespace {

using Filter = SamplerState::Filter;
using Wrap = SamplerState::Wrap;

TEST(SamplerStateTest, PermutationsListEveryStateOnceInOrder) {
    auto const& states = SamplerState::GetAllSamplerPermutations();
    // Three filters with two values and three wraps with three make 2*2*2 * 3*3*3 = 8 * 27 = 216
    // states.
    ASSERT_EQ(states.size(), 216u);

    // Sets drop duplicates, so a full count of 216 proves that no two states share a text or a
    // hash.
    std::set<std::string> texts;
    std::unordered_set<uint16_t> hashes;
    for (SamplerState const& state : states) {
        texts.insert(state.ToString().GetStdString());
        hashes.insert(state.GetHash());
    }
    EXPECT_EQ(texts.size(), 216u);
    EXPECT_EQ(hashes.size(), 216u);

    EXPECT_EQ(states[0], (SamplerState{Filter::NEAREST, Filter::NEAREST, Filter::NEAREST, Wrap::CLAMP_TO_EDGE,
                                      Wrap::CLAMP_TO_EDGE, Wrap::CLAMP_TO_EDGE}));
    EXPECT_EQ(states[1], (SamplerState{Filter::NEAREST, Filter::NEAREST, Filter::NEAREST, Wrap::CLAMP_TO_EDGE,
                                      Wrap::CLAMP_TO_EDGE, Wrap::REPEAT}));
    // The last field runs fastest: all 27 wrap combinations pass before the third filter changes,
    // at index 27.
    EXPECT_EQ(states[27], (SamplerState{Filter::NEAREST, Filter::NEAREST, Filter::LINEAR, Wrap::CLAMP_TO_EDGE,
                                       Wrap::CLAMP_TO_EDGE, Wrap::CLAMP_TO_EDGE}));
    EXPECT_EQ(states[215], (SamplerState{Filter::LINEAR, Filter::LINEAR, Filter::LINEAR, Wrap::REPEAT_MIRRORED,
                                        Wrap::REPEAT_MIRRORED, Wrap::REPEAT_MIRRORED}));
    // 0x1EA is 111 10 10 10 in binary, which fits one bit for each filter and two for each wrap.
    EXPECT_EQ(states[215].GetHash(), 0x1EA);
    // Two states apart only in zWrap are two keys.
    EXPECT_NE(states[0].GetHash(), states[1].GetHash());
    EXPECT_NE(std::hash<SamplerState>()(states[0]), std::hash<SamplerState>()(states[1]));
}

TEST(SamplerStateTest, ToStringNamesEachFieldAndUnknownValues) {
    EXPECT_EQ(SamplerState().ToString(), "Linear, Linear, Nearest, ClampToEdge, ClampToEdge, ClampToEdge");
    EXPECT_EQ(SamplerState::GetAllSamplerPermutations()[215].ToString(),
        "Linear, Linear, Linear, RepeatMirrored, RepeatMirrored, RepeatMirrored");
    SamplerState outside;
    // 2 and 7 lie outside the named values; the fields around them must still print their own
    // names.
    outside.magFilter = static_cast<Filter>(2);
    outside.yWrap = static_cast<Wrap>(7);
    EXPECT_EQ(outside.ToString(), "Linear, Unknown, Nearest, ClampToEdge, Unknown, ClampToEdge");
}

TEST(SamplerStateTest, DeserializeTakesExactNamesAndFallsBackOtherwise) {
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(R"(<SamplerState mipFilter="linear" xWrap="REPEAT_MIRRORED" yWrap="REPEAT "
                                                magFilter="NEAREST" minFilter="N&#233;AREST"/>)"),
        tinyxml2::XML_SUCCESS);
    SamplerState state;
    state.Deserialize(*document.RootElement(), SamplerState());
    SamplerState expected;
    expected.magFilter = Filter::NEAREST;        // exact name
    expected.xWrap = Wrap::REPEAT_MIRRORED;      // exact name
    EXPECT_EQ(state, expected) << state.ToString();  // lower case, a blank, non-ASCII and absent fall back

    ASSERT_EQ(document.Parse(R"(<SamplerState mipFilter="LINEAR"/>)"), tinyxml2::XML_SUCCESS);
    // This state has zWrap REPEAT where a default one has CLAMP_TO_EDGE, so the check below shows
    // which of them filled the absent attribute.
    SamplerState const fallback = SamplerState::GetAllSamplerPermutations()[1];
    state.Deserialize(*document.RootElement(), fallback);
    EXPECT_EQ(state.mipFilter, Filter::LINEAR);
    EXPECT_EQ(state.zWrap, Wrap::REPEAT);  // absent: the fallback's, not the type's default
    EXPECT_EQ(state.minFilter, Filter::NEAREST);
}

}  // namespace
}  // namespace kesh

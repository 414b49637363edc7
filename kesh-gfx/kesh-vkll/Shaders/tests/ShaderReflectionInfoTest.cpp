/*
 * Feeds compiled shader modules to ShaderReflectionInfo and checks the resources, block members
 * and constants it collects. Amend is called once per stage on the same object and adds to what
 * earlier calls found, so the order of the calls shows in names and in the order of push
 * constants. Resources are matched by set and binding within their own kind, push constant members
 * by offset. The expected offsets and sizes follow from the block layouts in the fixture shaders
 * and must change with them.
 */
#include "kesh-gfx/kesh-vkll/Shaders/ShaderReflectionInfo.h"

#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

// SPIR-V with debug names, made from Shaders/tests/fixtures at build time.
#include "reflect_push_frag.h"
#include "reflect_push_vert.h"
#include "reflect_shared_frag.h"
#include "reflect_shared_vert.h"
#include "reflect_storage_comp.h"

namespace kesh {
namespace {

using Stage = vk::ShaderStageFlagBits;
using Type = ShaderReflectionInfo::MemberType;

// The word count comes from the array's type, so it follows the generated header when a fixture
// changes.
template <size_t N>
ArrayProxy<unsigned int const> WordsOf(uint32_t const (&words)[N]) {
    return ArrayProxy<unsigned int const>(words, N);
}

// Gives a pointer into the list, or null when no record matches. It is only good until the list
// changes, so look records up after the last Amend. The cast gives null the same type as the other
// return, which the deduced return type requires.
template <typename List>
auto const* Find(List const& list, uint32_t set, uint32_t binding) {
    for (auto const& record : list) {
        if (record.set == set && record.binding == binding)
            return &record;
    }
    return static_cast<decltype(&*list.begin())>(nullptr);
}

// Offsets and sizes are in bytes. An arraySize of 1 means no array and 0 a runtime-sized one.
struct ExpectedMember {
    char const* name;
    Type type;
    uint64_t offset;
    uint64_t size;
    uint64_t arraySize;
};

void ExpectMembers(std::vector<ShaderReflectionInfo::Member> const& members,
                   std::vector<ExpectedMember> const& expected) {
    // Stops before the loop when the counts differ, since the loop indexes both lists by the same
    // position.
    ASSERT_EQ(members.size(), expected.size());
    for (size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(members[i].name, expected[i].name);
        EXPECT_EQ(members[i].type, static_cast<uint32_t>(expected[i].type));
        EXPECT_EQ(members[i].offset, expected[i].offset);
        EXPECT_EQ(members[i].size, expected[i].size);
        EXPECT_EQ(members[i].arraySize, expected[i].arraySize);
    }
}

TEST(ShaderReflectionInfoTest, StagesMergeBySetAndBindingWithinEachKind) {
    ShaderReflectionInfo info;
    // The vertex stage has to come first: the name expected for the image shared at set 0, binding
    // 0 is the one from the first stage.
    ASSERT_TRUE(info.Amend(WordsOf(reflect_shared_vert), Stage::eVertex));
    ASSERT_TRUE(info.Amend(WordsOf(reflect_shared_frag), Stage::eFragment));

    // One constant per stage, not merged.
    ASSERT_EQ(info.specializationConstants.size(), 2u);
    for (auto const& constant : info.specializationConstants) {
        EXPECT_EQ(constant.name, "kTaps");
        EXPECT_EQ(constant.constantID, 3u);
    }

    // stages is a mask of Vulkan stage bits: 0x1 is vertex, 0x10 is fragment and 0x11 is both.
    struct ExpectedResource {
        uint32_t set;
        uint32_t binding;
        char const* name;
        uint64_t arraySize;
        uint32_t stages;
    };
    ExpectedResource const expectedImages[] = {
        {0, 0, "vertexImages", 3, 0x11},  // both stages; the larger count; the first stage's name
        {1, 0, "unusedImage", 0, 0},      // declared, used by no stage
        {0, 1, "overlay", 1, 0x10},       // beside the vertex stage's uniform buffer there
        {2, 0, "manyImages", 0, 0x10},    // runtime-sized
    };
    ASSERT_EQ(info.sampledImages.size(), std::size(expectedImages));
    for (ExpectedResource const& expected : expectedImages) {
        SCOPED_TRACE(expected.name);
        auto const* image = Find(info.sampledImages, expected.set, expected.binding);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->name, expected.name);
        EXPECT_EQ(image->arraySize, expected.arraySize);
        EXPECT_EQ(image->stages, expected.stages);
    }

    ASSERT_EQ(info.uniformBuffers.size(), 2u);
    // Set 0, binding 1 also holds the "overlay" image. The two stay separate records because
    // merging happens within one kind only.
    auto const* frame = Find(info.uniformBuffers, 0, 1);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->name, "frame");
    EXPECT_EQ(frame->typeName, "Frame");
    EXPECT_EQ(frame->arraySize, 1u);
    EXPECT_EQ(frame->stages, 0x1u);
    // The size ends with the last member, 128 + 8 = 136, and is not rounded up to a multiple of
    // 16.
    EXPECT_EQ(frame->size, 136u);
    // tint takes 12 bytes from 64, so flags fits right behind it at 76. The three counts take 16
    // bytes each, 48 in all, which puts scale at 80 + 48 = 128.
    ExpectMembers(frame->members, {
        {"transform", Type::Float4x4, 0, 64, 1},
        {"tint", Type::Float3, 64, 12, 1},
        {"flags", Type::Other, 76, 4, 1},  // unsigned
        {"counts", Type::Int, 80, 48, 3},  // std140: a 16-byte stride
        {"scale", Type::Float2, 128, 8, 1},
    });
    // Unused by the fragment stage: no count and no stage, but its names, size and members.
    auto const* unused = Find(info.uniformBuffers, 3, 0);
    ASSERT_NE(unused, nullptr);
    EXPECT_EQ(unused->name, "unused");
    EXPECT_EQ(unused->typeName, "Unused");
    EXPECT_EQ(unused->arraySize, 0u);
    EXPECT_EQ(unused->stages, 0u);
    EXPECT_EQ(unused->size, 20u);
    ExpectMembers(unused->members, {{"a", Type::Float4, 0, 16, 1}, {"b", Type::Float, 16, 4, 1}});

    EXPECT_TRUE(info.storageBuffers.empty());
    EXPECT_TRUE(info.pushConstants.empty());
    EXPECT_EQ(info.pushConstantSize, 0u);
}

TEST(ShaderReflectionInfoTest, PushConstantsListOnlyTheMembersAStageReads) {
    ShaderReflectionInfo info;
    ASSERT_TRUE(info.Amend(WordsOf(reflect_push_frag), Stage::eFragment));
    ExpectMembers(info.pushConstants, {{"color", Type::Float4, 64, 16, 1}});
    // The size reaches from 0 to the end of the furthest member, 64 + 16 = 80, although nothing
    // below 64 is listed yet.
    EXPECT_EQ(info.pushConstantSize, 80u);

    ASSERT_TRUE(info.Amend(WordsOf(reflect_push_vert), Stage::eVertex));
    // Members stay in the order they were found, not in that of their offsets. transform ends at
    // 64, below the 80 already reached, so the size stays the same.
    ExpectMembers(info.pushConstants, {{"color", Type::Float4, 64, 16, 1}, {"transform", Type::Float4x4, 0, 64, 1}});
    EXPECT_EQ(info.pushConstantSize, 80u);

    // The same stage again adds nothing: members are matched by offset.
    ASSERT_TRUE(info.Amend(WordsOf(reflect_push_frag), Stage::eFragment));
    EXPECT_EQ(info.pushConstants.size(), 2u);
}

TEST(ShaderReflectionInfoTest, EachResourceKindHasItsOwnList) {
    ShaderReflectionInfo info;
    ASSERT_TRUE(info.Amend(WordsOf(reflect_storage_comp), Stage::eCompute));
    uint32_t const compute = static_cast<uint32_t>(Stage::eCompute);

    ASSERT_EQ(info.storageBuffers.size(), 1u);
    ShaderReflectionInfo::Buffer const& data = info.storageBuffers[0];
    EXPECT_EQ(data.name, "data");
    EXPECT_EQ(data.typeName, "Items");
    EXPECT_EQ(data.stages, compute);
    EXPECT_EQ(data.size, 16u);  // the runtime-sized member adds nothing
    // items starts at 16 because a four-component vector is aligned to 16 bytes. With no fixed
    // length its size and count are 0, which leaves the buffer's size at 16.
    ExpectMembers(data.members, {{"count", Type::Other, 0, 4, 1}, {"items", Type::Float4, 16, 0, 0}});

    ASSERT_EQ(info.storageImages.size(), 1u);
    EXPECT_EQ(info.storageImages[0].name, "target");
    EXPECT_EQ(info.storageImages[0].binding, 1u);
    ASSERT_EQ(info.separateImages.size(), 1u);
    EXPECT_EQ(info.separateImages[0].name, "pictures");
    EXPECT_EQ(info.separateImages[0].arraySize, 4u);
    ASSERT_EQ(info.separateSamplers.size(), 1u);
    EXPECT_EQ(info.separateSamplers[0].name, "pointSampler");
    EXPECT_EQ(info.separateSamplers[0].stages, compute);
    EXPECT_TRUE(info.sampledImages.empty());
    EXPECT_TRUE(info.uniformBuffers.empty());
}

TEST(ShaderReflectionInfoTest, WordsThatAreNoModuleGiveFalse) {
    test::LogCapture log;
    // Twelve words keep the five-word SPIR-V header and cut the module off shortly after it, so
    // this input fails later than the noise, whose first word is not the SPIR-V magic number.
    std::vector<uint32_t> truncated(std::begin(reflect_push_frag), std::begin(reflect_push_frag) + 12);
    std::vector<uint32_t> const noise = {1, 2, 3, 4, 5, 6, 7};
    for (std::vector<uint32_t> const& words : {noise, truncated, std::vector<uint32_t>()}) {
        ShaderReflectionInfo info;
        EXPECT_FALSE(info.Amend(words, Stage::eFragment));
    }
    // One line for each of the three inputs, the empty one included.
    EXPECT_EQ(log.texts.size(), 3u);
}

}  // namespace
}  // namespace kesh

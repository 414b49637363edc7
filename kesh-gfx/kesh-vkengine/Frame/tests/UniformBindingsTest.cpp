// The uniform-bindings value on its own: bounds, replacement, the sets in use, the descriptor
// counts a set asks of a pool, and the count of a variably sized binding (lavapipe has no
// variable descriptor counts, so that decision is checked here as data).
#include "kesh-gfx/kesh-vkengine/Frame/UniformBindings.h"

#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kesh {
namespace {

using Kind = UniformBindings::Kind;
using Sizes = VulkanDescriptorSet::Sizes;

// Backs the soft handles below. Regions point straight into it, so offset plus 64 must stay within
// 1024.
uint8_t pageMemory[1024];

// The region keeps its own copy of the page handle, which is why the reference counts below move
// with the number of regions alive.
StreamedUniforms Region(SoftHandle const& page, uint64_t offset) { return {page, offset, 64, pageMemory + offset}; }

TEST(UniformBindingsTest, SetBindingRefusesOutOfRangeAndReplacesWhatTheBindingHeld) {
    UniformBindings bindings;
    ImageHandle const image(7);
    struct Case {
        unsigned long set;
        unsigned long binding;
        bool accepted;
    };
    // Sets 0 to 3 and bindings 0 to 7 are valid: {3, 7} is the last accepted corner, while {4, 0}
    // and {0, 8} each pass one limit by one.
    Case const cases[] = {{4, 0, false}, {0, 8, false}, {9, 9, false}, {3, 7, true}, {0, 0, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.set) + ", " + std::to_string(c.binding));
        // A copy taken before the call shows that a refused binding leaves the used sets and the
        // sizes of all four sets as they were.
        UniformBindings const before = bindings;
        EXPECT_EQ(bindings.SetBinding(c.set, c.binding, image, SamplerState()), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(bindings.GetNumUsedSets(), before.GetNumUsedSets());
            for (unsigned long set = 0; set < 4; ++set)
                EXPECT_EQ(bindings.CalculateSetSizes(set), before.CalculateSetSizes(set));
        }
    }
    EXPECT_EQ(UniformBindings::GetKind(bindings.GetBinding(3, 7)), Kind::CombinedImageSamplers);

    // Two streamed regions of one page, then one image: the binding holds the image alone
    // and the page's references go with the regions.
    SoftHandle const page(3, sizeof(pageMemory), pageMemory);
    StreamedUniforms const regions[] = {Region(page, 0), Region(page, 128)};
    // Read after the regions exist, so their own references are part of the baseline and only
    // those added by the bindings show up as a difference.
    int64_t const pageCount = page.GetCount();
    ASSERT_TRUE(bindings.SetBinding(1, 2, regions));
    EXPECT_EQ(UniformBindings::GetKind(bindings.GetBinding(1, 2)), Kind::StreamedUniformRegions);
    EXPECT_EQ(UniformBindings::GetLength(bindings.GetBinding(1, 2)), 2u);
    // The binding stores copies of both regions, one page reference each.
    EXPECT_EQ(page.GetCount(), pageCount + 2);
    {
        // Copying the bindings copies the stored regions too, for two more references. They go at
        // the end of this block, before the replacement is checked against the baseline.
        UniformBindings const copy = bindings;
        EXPECT_EQ(page.GetCount(), pageCount + 4);
    }
    ASSERT_TRUE(bindings.SetBinding(1, 2, image, SamplerState()));
    EXPECT_EQ(page.GetCount(), pageCount);
    UniformBindings::Binding const& replaced = bindings.GetBinding(1, 2);
    // This has to be fatal: std::get below throws if the binding holds another kind of list.
    ASSERT_EQ(UniformBindings::GetKind(replaced), Kind::CombinedImageSamplers);
    auto const& list = std::get<UniformBindings::List<CombinedImageSampler>>(replaced);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::get<ImageHandle>(list[0].image).GetID(), 7u);
}

TEST(UniformBindingsTest, UsedSetsReachTheHighestSetInUse) {
    struct Case {
        std::vector<std::pair<unsigned long, unsigned long>> filled;
        unsigned long usedSets;
    };
    // The result is the highest used set plus one, not the number of filled sets: {2, 0} alone
    // gives 3, with sets 0 and 1 empty. {3, 0} followed by {0, 0} gives 4, so the order of filling
    // does not matter, and two bindings in set 1 still give 2.
    Case const cases[] = {
        {{}, 0}, {{{2, 0}}, 3}, {{{0, 7}}, 1}, {{{3, 0}, {0, 0}}, 4}, {{{1, 3}, {1, 4}}, 2},
    };
    for (Case const& c : cases) {
        UniformBindings bindings;
        for (auto const& [set, binding] : c.filled)
            ASSERT_TRUE(bindings.SetBinding(set, binding, ArrayProxy<SamplerState const>(SamplerState())));
        EXPECT_EQ(bindings.GetNumUsedSets(), c.usedSets) << c.filled.size() << " filled";
    }
    // A binding set to an empty list is still in use.
    UniformBindings emptyList;
    ASSERT_TRUE(emptyList.SetBinding(1, 0, ArrayProxy<ImageHandle const>()));
    EXPECT_EQ(emptyList.GetNumUsedSets(), 2u);
}

TEST(UniformBindingsTest, SetSizesCountEachBindingsListByDescriptorType) {
    SoftHandle const page(3, sizeof(pageMemory), pageMemory);
    // The second entry holds a storage image, but paired with a sampler in this list it still
    // counts as a combined image sampler, hence 2 below.
    CombinedImageSampler const twoImages[] = {{ImageHandle(1), SamplerState()}, {StorageImageHandle(2), SamplerState()}};
    UniformBindings bindings;
    ASSERT_TRUE(bindings.SetBinding(0, 0, twoImages));
    ASSERT_TRUE(bindings.SetBinding(0, 5, Region(page, 0)));
    Sizes expected;
    expected.combinedImageSampler = 2;
    expected.uniformBuffer = 1;
    EXPECT_EQ(bindings.CalculateSetSizes(0), expected);
    // Set 4 is past the last set and has no sizes at all, unlike a valid but empty set, which
    // yields default sizes as checked at the end of this test.
    EXPECT_EQ(bindings.CalculateSetSizes(4), std::nullopt);

    // Device and streamed buffers of one use share a count; a storage image counts as one
    // whatever the shader declares.
    StreamedStorage const storageRegion{page, 0, 64, page.mappedPointer};
    UniformBindings mixed;
    ASSERT_TRUE(mixed.SetBinding(2, 0, UniformHandle(1)));
    ASSERT_TRUE(mixed.SetBinding(2, 1, Region(page, 64)));
    ASSERT_TRUE(mixed.SetBinding(2, 2, StorageBufferHandle(1)));
    ASSERT_TRUE(mixed.SetBinding(2, 3, storageRegion));
    ASSERT_TRUE(mixed.SetBinding(2, 4, StorageImageHandle(1)));
    ASSERT_TRUE(mixed.SetBinding(2, 5, ImageHandle(1)));
    ASSERT_TRUE(mixed.SetBinding(2, 6, ArrayProxy<SamplerState const>(SamplerState())));
    ASSERT_TRUE(mixed.SetBinding(2, 7, TLASHandle(1)));
    // Bindings 0 and 1 make the two uniform buffers, 2 and 3 the two storage buffers. The combined
    // count keeps its default, because the image and the sampler sit in separate bindings here.
    Sizes all;
    all.uniformBuffer = 2;
    all.storageBuffer = 2;
    all.storageImage = 1;
    all.sampledImage = 1;
    all.sampler = 1;
    all.accelerationStructure = 1;
    EXPECT_EQ(mixed.CalculateSetSizes(2), all);
    EXPECT_EQ(mixed.CalculateSetSizes(0), Sizes());
}

TEST(UniformBindingsTest, VariableCountIsTheHighestBindingsLengthWithinTheMaximum) {
    auto images = [](size_t count) {
        std::vector<ImageHandle> list;
        for (size_t i = 0; i < count; ++i)
            list.emplace_back(i + 1);
        return list;
    };
    struct Case {
        char const* name;
        std::vector<std::pair<unsigned long, size_t>> lists;  // binding, length
        uint32_t maximum;
        std::optional<uint32_t> count;
        std::vector<std::string> errors;
    };
    // An empty optional means the list does not fit, while 0 is a valid count. With {1, 20} and
    // {4, 2} the answer is 2 and nothing is logged: binding 4 is the highest, so the 20 entries of
    // binding 1 are not held against the maximum of 16. With {0, 3} and {6, 0} the empty list at
    // binding 6 is the highest and gives 0.
    Case const cases[] = {
        {"20 of 16", {{3, 20}}, 16, std::nullopt,
         {"Failed binding uniforms. Cannot fit 20 descriptors in variably sized binding with maximum size 16."}},
        {"5 of 16", {{3, 5}}, 16, 5u, {}},
        {"16 of 16", {{0, 16}}, 16, 16u, {}},
        {"all empty", {}, 16, 0u, {}},
        {"only the highest binding counts", {{1, 20}, {4, 2}}, 16, 2u, {}},
        {"an empty list", {{0, 3}, {6, 0}}, 16, 0u, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        UniformBindings bindings;
        for (auto const& [binding, length] : c.lists)
            ASSERT_TRUE(bindings.SetBinding(1, binding, images(length)));
        // Created after the bindings are filled, so it captures what the count itself logs. The
        // cases without errors thereby also check that a fitting count logs none.
        test::LogCapture log(static_cast<uint8_t>(LogLevel::Error));
        EXPECT_EQ(bindings.CalculateVariableDescriptorCount(1, c.maximum), c.count);
        EXPECT_EQ(log.texts, c.errors);
    }
}

}  // namespace
}  // namespace kesh

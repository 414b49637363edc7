#include "kesh-gfx/kesh-vkengine/Handle.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// Two resources as their managers hold them: the key copies keyA (ID 7) and keyB (ID 9),
// each with one outside handle, a and b (both counts at 2). A step works on a, b and a
// spare slot; the counts and the IDs left tell whether it counted right.
TEST(HandleTest, CopyMoveAndAssignmentCount) {
    using Slot = std::optional<Handle>;
    constexpr uint64_t kGone = ~0ull;  // the slot was emptied by the step
    struct Case {
        char const* name;
        std::function<void(Slot& a, Slot& b, Slot& spare)> step;
        int64_t keyACount, keyBCount;
        uint64_t aID;
        int64_t aCount;
        uint64_t bID;
        int64_t bCount;
    };
    Case const cases[] = {
        {"copy construction", [](Slot& a, Slot&, Slot& spare) { spare.emplace(*a); }, 3, 2, 7, 3, 9, 2},
        {"copy destroyed", [](Slot& a, Slot&, Slot& spare) { spare.emplace(*a); spare.reset(); }, 2, 2, 7, 2, 9, 2},
        {"move construction", [](Slot& a, Slot&, Slot& spare) { spare.emplace(std::move(*a)); }, 2, 2, 0, 1, 9, 2},
        {"moved-from destroyed",
         [](Slot& a, Slot&, Slot& spare) {
             spare.emplace(std::move(*a));
             a.reset();
         },
         2, 2, kGone, 0, 9, 2},
        {"copy assignment", [](Slot& a, Slot& b, Slot&) { *b = *a; }, 3, 1, 7, 3, 7, 3},
        {"copy assignment to itself",
         [](Slot& a, Slot&, Slot&) {
             Handle const& alias = *a;
             *a = alias;
         },
         2, 2, 7, 2, 9, 2},
        {"copy assignment of the same resource",
         [](Slot& a, Slot&, Slot& spare) {
             spare.emplace(*a);
             *a = *spare;
         },
         3, 2, 7, 3, 9, 2},
        {"copy assignment into an empty handle",
         [](Slot& a, Slot&, Slot& spare) {
             spare.emplace();
             *spare = *a;
         },
         3, 2, 7, 3, 9, 2},
        {"move assignment", [](Slot& a, Slot& b, Slot&) { *b = std::move(*a); }, 2, 1, 0, 1, 7, 2},
        {"move assignment to itself",
         [](Slot& a, Slot&, Slot&) {
             Handle& alias = *a;
             *a = std::move(alias);
         },
         2, 2, 7, 2, 9, 2},
        {"move assignment of an empty handle",
         [](Slot& a, Slot&, Slot& spare) {
             spare.emplace();
             *a = std::move(*spare);
         },
         1, 2, 0, 1, 9, 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Handle keyA(7), keyB(9);
        Slot a(keyA), b(keyB), spare;
        c.step(a, b, spare);
        EXPECT_EQ(keyA.GetCount(), c.keyACount);
        EXPECT_EQ(keyB.GetCount(), c.keyBCount);
        if (c.aID == kGone) {
            EXPECT_FALSE(a.has_value());
        } else {
            EXPECT_EQ(a->GetID(), c.aID);
            EXPECT_EQ(a->GetCount(), c.aCount);
        }
        EXPECT_EQ(b->GetID(), c.bID);
        EXPECT_EQ(b->GetCount(), c.bCount);
        a.reset();
        b.reset();
        spare.reset();
        EXPECT_EQ(keyA.GetCount(), 1);
        EXPECT_EQ(keyB.GetCount(), 1);
    }
}

// The kinds count through their Handle part and keep their own fields; a moved-from kind is
// empty with a count of its own.
TEST(HandleTest, KindsCountThroughTheirHandlePart) {
    VertexHandle key(3);
    key.offset = 256;
    VertexHandle copy = key;
    EXPECT_EQ(copy.offset, 256u);
    EXPECT_EQ(key.GetCount(), 2);

    VertexHandle moved = std::move(copy);
    EXPECT_EQ(moved.GetID(), 3u);
    EXPECT_EQ(copy.GetID(), 0u);
    EXPECT_EQ(copy.GetCount(), 1);
    EXPECT_EQ(key.GetCount(), 2);

    VertexHandle other(4);
    other = std::move(moved);
    EXPECT_EQ(other.offset, 256u);
    EXPECT_EQ(key.GetCount(), 2);
}

// An upload's handle keeps the resource it fills alive until it goes; an acceleration
// structure keeps the handles it was built from, beyond the two it holds in place.
TEST(HandleTest, HandlesThatHoldHandlesReleaseThem) {
    Handle transferKey(1);
    VertexHandle vertexKey(5);
    vertexKey.offset = 64;
    {
        TransferHandle<VertexHandle> transfer(transferKey.GetID(), vertexKey);
        TransferHandle<VertexHandle> copy = transfer;
        EXPECT_EQ(copy.GetResource().GetID(), 5u);
        EXPECT_EQ(copy.GetResource().offset, 64u);
        EXPECT_EQ(vertexKey.GetCount(), 3);
        EXPECT_EQ(transfer.GetCount(), 2);
    }
    EXPECT_EQ(vertexKey.GetCount(), 1);

    std::vector<Handle> inputs{Handle(10), Handle(11), Handle(12)};
    {
        BLASHandle blas(20);
        for (Handle const& input : inputs)
            blas.keptHandles.push_back(input);
        BLASHandle copy = blas;
        for (Handle const& input : inputs)
            EXPECT_EQ(input.GetCount(), 3);
    }
    for (Handle const& input : inputs)
        EXPECT_EQ(input.GetCount(), 1);
}

TEST(HandleTest, MappedHandlesAreUsableOnlyWithIDSizeAndMapping) {
    char byte = 0;
    struct Case {
        uint64_t id, size;
        void* mapping;
        bool usable;
    };
    Case const cases[] = {
        {1, 64, &byte, true}, {0, 64, &byte, false}, {1, 0, &byte, false}, {1, 64, nullptr, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.size << " " << c.mapping);
        EXPECT_EQ(StagingHandle(c.id, c.size, c.mapping).IsValid(), c.usable);
        EXPECT_EQ(SoftHandle(c.id, c.size, c.mapping).IsValid(), c.usable);
    }
    EXPECT_FALSE(StagingHandle().IsValid());
    EXPECT_FALSE(VertexHandle().IsValid());
    EXPECT_TRUE(VertexHandle(1).IsValid());
}

// Copies made and dropped on several threads at once, as frames, uploads and readers do,
// leave the count exact.
TEST(HandleTest, CopiesOnManyThreadsKeepTheCountExact) {
    ImageHandle key(1);
    ImageHandle const shared = key;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            std::vector<ImageHandle> held;
            for (int i = 0; i < 2000; ++i) {
                held.push_back(shared);
                if (held.size() == 16)
                    held.clear();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(key.GetCount(), 2);
}

}  // namespace
}  // namespace kesh

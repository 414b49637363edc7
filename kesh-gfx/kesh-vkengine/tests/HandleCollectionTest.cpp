#include "kesh-gfx/kesh-vkengine/HandleCollection.h"

#include <gtest/gtest.h>

#include <vector>

namespace kesh {
namespace {

// One manager key for every kind a collection holds.
struct Keys {
    char mapped = 0;
    StagingHandle staging{1, 64, &mapped};
    ImageHandle image{2};
    IndexHandle index{3};
    ProgramHandle program{4};
    UniformHandle uniform{5};
    VertexHandle vertex{6};
    ModuleHandle module{7};
    StorageBufferHandle storageBuffer{8};
    StorageImageHandle storageImage{9};
    SoftHandle soft{10, 64, &mapped};
    BLASHandle blas{11};
    TLASHandle tlas{12};
    MSAAImageHandle msaaImage{13};
    SemaphoreHandle semaphore{14};
    ASBIHandle asbi{15};
};

// Calls visit(list, key) for each of the fifteen lists with the key of its kind.
template <typename Visit>
void ForEachList(HandleCollection& collection, Keys& keys, Visit visit) {
    visit(collection.stagingHandles, keys.staging);
    visit(collection.imageHandles, keys.image);
    visit(collection.indexHandles, keys.index);
    visit(collection.programHandles, keys.program);
    visit(collection.uniformHandles, keys.uniform);
    visit(collection.vertexHandles, keys.vertex);
    visit(collection.moduleHandles, keys.module);
    visit(collection.storageBufferHandles, keys.storageBuffer);
    visit(collection.storageImageHandles, keys.storageImage);
    visit(collection.softHandles, keys.soft);
    visit(collection.blasHandles, keys.blas);
    visit(collection.tlasHandles, keys.tlas);
    visit(collection.msaaImageHandles, keys.msaaImage);
    visit(collection.semaphoreHandles, keys.semaphore);
    visit(collection.asbiHandles, keys.asbi);
}

// A frame keeps its handles until it is recycled: the resources stay referenced until Clear,
// the lists can be filled again after it, and the collection lets go of what it still holds
// when it is destroyed.
TEST(HandleCollectionTest, ClearReleasesEveryKindAndTheCollectionFillsAgain) {
    Keys keys;
    auto fill = [](auto& list, auto& key) {
        list.push_back(key);
        list.push_back(key);
    };
    auto expectHeld = [](auto& list, auto& key) {
        EXPECT_EQ(list.size(), 2u);
        EXPECT_EQ(key.GetCount(), 3);
    };
    auto expectReleased = [](auto& list, auto& key) {
        EXPECT_TRUE(list.empty());
        EXPECT_GE(list.capacity(), 2u);
        EXPECT_EQ(key.GetCount(), 1);
    };
    {
        HandleCollection collection;
        collection.Clear();  // clearing an empty collection does nothing

        ForEachList(collection, keys, fill);
        ForEachList(collection, keys, expectHeld);
        collection.Clear();
        ForEachList(collection, keys, expectReleased);

        ForEachList(collection, keys, fill);
        ForEachList(collection, keys, expectHeld);
        collection.Clear();
        collection.Clear();
        ForEachList(collection, keys, expectReleased);

        ForEachList(collection, keys, fill);
    }
    HandleCollection unused;
    ForEachList(unused, keys, [](auto&, auto& key) { EXPECT_EQ(key.GetCount(), 1); });
}

}  // namespace
}  // namespace kesh

/*
 * Drops the held handles in a fixed order, which lowers the count of each one's resource by one.
 */
#include "kesh-gfx/kesh-vkengine/HandleCollection.h"

namespace kesh {
namespace {

// Pops one at a time because std::vector::clear does not specify the order of destruction.
template <typename T>
void ReleaseFromLast(std::vector<T>& handles) {
    while (!handles.empty())
        handles.pop_back();
}

}  // namespace

// A new list needs a line here too, or its handles survive the call.
void HandleCollection::Clear() {
    ReleaseFromLast(stagingHandles);
    ReleaseFromLast(imageHandles);
    ReleaseFromLast(indexHandles);
    ReleaseFromLast(programHandles);
    ReleaseFromLast(uniformHandles);
    ReleaseFromLast(vertexHandles);
    ReleaseFromLast(moduleHandles);
    ReleaseFromLast(storageBufferHandles);
    ReleaseFromLast(storageImageHandles);
    ReleaseFromLast(softHandles);
    ReleaseFromLast(blasHandles);
    ReleaseFromLast(tlasHandles);
    ReleaseFromLast(msaaImageHandles);
    ReleaseFromLast(semaphoreHandles);
    ReleaseFromLast(asbiHandles);
}

}  // namespace kesh

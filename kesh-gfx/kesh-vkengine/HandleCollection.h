#pragma once

#include "kesh-gfx/kesh-vkengine/Handle.h"

#include <vector>

namespace kesh {

// Copies of handles held together so that their resources outlive some GPU work (a frame's
// passes, one upload). One list per kind; the holders add copies themselves and skip a
// handle that is already there. Used by one thread at a time.
class HandleCollection {
public:
    // Lets go of every handle, list by list in member order, each from its last element to
    // its first; the lists keep their capacity for the next fill.
    void Clear();

    std::vector<StagingHandle> stagingHandles;
    std::vector<ImageHandle> imageHandles;
    std::vector<IndexHandle> indexHandles;
    std::vector<ProgramHandle> programHandles;
    std::vector<UniformHandle> uniformHandles;
    std::vector<VertexHandle> vertexHandles;
    std::vector<ModuleHandle> moduleHandles;
    std::vector<StorageBufferHandle> storageBufferHandles;
    std::vector<StorageImageHandle> storageImageHandles;
    std::vector<SoftHandle> softHandles;
    std::vector<BLASHandle> blasHandles;
    std::vector<TLASHandle> tlasHandles;
    std::vector<MSAAImageHandle> msaaImageHandles;
    std::vector<SemaphoreHandle> semaphoreHandles;
    std::vector<ASBIHandle> asbiHandles;
};

}  // namespace kesh

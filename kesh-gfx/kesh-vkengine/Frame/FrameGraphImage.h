#pragma once

#include <cstddef>
#include <cstdint>

namespace kesh {

// The identifier of an image in one frame graph: its slot in the graph's image table and the
// slot's generation when the image was registered (1 or more). {0, 0} names no image and is
// what every refused registration returns. Valid only in the frame that issued it: the table
// is emptied when the frame is recycled, so in every frame the n-th image is {n-1, 1}.
struct MLID {
    uint64_t index = 0;
    uint64_t generation = 0;

    bool IsValid() const { return generation != 0; }
    bool operator==(MLID const&) const = default;
};

// Index, then generation, mixed by the golden-ratio combining step, wrapping at 64 bits.
struct MLIDHash {
    size_t operator()(MLID const& id) const {
        uint64_t h = id.index + 0x9e3779b9;
        h ^= id.generation + 0x9e3779b9 + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

// A colour or depth image of the graph: what passes render into and sample.
struct FrameGraphImage {
    MLID id;

    bool IsValid() const { return id.IsValid(); }
    bool operator==(FrameGraphImage const&) const = default;
};

// A storage image of the graph.
struct FrameGraphStorageImage {
    MLID id;

    bool IsValid() const { return id.IsValid(); }
    bool operator==(FrameGraphStorageImage const&) const = default;
};

}  // namespace kesh

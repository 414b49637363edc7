#pragma once

#include "kesh-gfx/kesh-vkengine/Frame/FrameGraphImage.h"
#include "kesh-gfx/kesh-vkengine/HandleCollection.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kesh {

class RenderPass;

// A pass's name: up to 31 bytes inside the object, longer names kept whole on the heap.
class PassName {
public:
    void Set(char const* text);
    char const* Get() const { return isLong ? longText.c_str() : inlineText.data(); }

private:
    std::array<char, 32> inlineText{};
    // Keeps its storage when a short name follows a long one, so reuse doesn't allocate.
    std::string longText;
    bool isLong = false;
};

// An image a pass samples, or a storage image it reads or writes: the stages that use it and
// the layout it must be in.
template <typename Image>
struct PassImageUse {
    Image image;
    vk::PipelineStageFlags2 stages;
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;
};

// An image a pass renders into. The multisampled view is set, by the execution, only for a
// pass that renders multisampled.
struct PassOutput {
    FrameGraphImage image;
    vk::PipelineStageFlags2 stages;
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    vk::ImageView multisampledView;
};

// The frame graph's record of one pass. The graph reuses records from frame to frame: Reset
// empties one and keeps its storage.
class PassInfo {
public:
    template <typename T>
    using ImageList = boost::container::small_vector<T, 1>;

    virtual ~PassInfo();

    // Empties every list, lets go of every handle and sets the name; UI scale 1.0.
    void Reset(char const* passName);

    PassName name;
    // Handles that stay alive while the frame is in flight.
    HandleCollection resources;
    ImageList<PassImageUse<FrameGraphImage>> inputs;
    ImageList<PassImageUse<FrameGraphStorageImage>> storageInputs;
    // In attachment order; the first fixes the framebuffer's size.
    ImageList<PassOutput> outputs;
    ImageList<PassImageUse<FrameGraphStorageImage>> storageOutputs;
    // The scale of the external output the pass feeds.
    float uiScale = 1.0f;
    // Nanoseconds spent in the pass's Build.
    int64_t buildTime = 0;
    std::vector<SemaphoreHandle> waitSemaphores;
    std::vector<SemaphoreHandle> signalSemaphores;
};

// The record of a graphics pass.
class PassInfoGfx : public PassInfo {
public:
    struct ClearValue {
        MLID image;
        vk::ClearValue value;
    };

    // Reset for `renderPass`, with no clear values, mip level 0 and one sample.
    void Reset(RenderPass& renderPass, char const* passName);

    // The clear value of the output, or null when it keeps its contents.
    vk::ClearValue const* FindClearValue(MLID const& image) const;
    // Enters the value unless the image has one already: the first value stays.
    void AddClearValue(MLID const& image, vk::ClearValue const& value);

    RenderPass* pass = nullptr;
    // The outputs cleared when the render pass begins. A pass has a handful of outputs, so a
    // list searched in order serves as the map.
    boost::container::small_vector<ClearValue, 2> clearValues;
    uint64_t mipLevel = 0;
    uint32_t sampleCount = 1;
};

// The record of a compute pass, which compilation never culls. Nothing adds one yet.
class PassInfoCompute : public PassInfo {};

}  // namespace kesh

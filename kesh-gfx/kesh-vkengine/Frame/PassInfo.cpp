/*
 * Names, empties and fills pass records that are reused in place. A graphics record resets its
 * base part first, then its own fields. Clear values are found by a linear search, which
 * AddClearValue also uses to keep one entry per image.
 */
#include "kesh-gfx/kesh-vkengine/Frame/PassInfo.h"

#include <cstring>

namespace kesh {

void PassName::Set(char const* text) {
    size_t const length = std::strlen(text);
    // The terminator needs a byte too: 31 characters fit inline, 32 go to the string.
    isLong = length >= inlineText.size();
    if (isLong) {
        longText.assign(text, length);
        return;
    }
    std::memcpy(inlineText.data(), text, length + 1);
}

PassInfo::~PassInfo() = default;

void PassInfo::Reset(char const* passName) {
    name.Set(passName);
    resources.Clear();
    inputs.clear();
    storageInputs.clear();
    outputs.clear();
    storageOutputs.clear();
    uiScale = 1.0f;
    buildTime = 0;
    waitSemaphores.clear();
    signalSemaphores.clear();
}

void PassInfoGfx::Reset(RenderPass& renderPass, char const* passName) {
    PassInfo::Reset(passName);
    pass = &renderPass;
    clearValues.clear();
    mipLevel = 0;
    sampleCount = 1;
}

// The pointer leads into the list, so adding a value or resetting the record can invalidate it.
vk::ClearValue const* PassInfoGfx::FindClearValue(MLID const& image) const {
    for (ClearValue const& entry : clearValues) {
        if (entry.image == image)
            return &entry.value;
    }
    return nullptr;
}

void PassInfoGfx::AddClearValue(MLID const& image, vk::ClearValue const& value) {
    if (FindClearValue(image) == nullptr)
        clearValues.push_back({image, value});
}

}  // namespace kesh

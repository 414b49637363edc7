#pragma once

#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/tests/OffscreenPassHarness.h"
#include "viewer/draw/FontManager.h"
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"
#include "viewer/draw/VulkanServiceLocator.h"

#include <memory>

namespace kesh::test {

// The offscreen pass harness with the tool programs in its shader manager.
class DrawKitHarness : public OffscreenPassHarness {
public:
    DrawKitHarness(uint16_t width, uint16_t height) : OffscreenPassHarness(width, height) {
        if (IsReady())
            GetShaderManager().AddShaderBin(std::make_unique<ShaderBinEmbeddedVkTools>());
    }

    TransferManager& GetTransferManager() const { return *GetEngine().GetTransferManager(); }
};

// A font manager on the harness's transfer manager, set for its device while it lives.
class ScopedFontManager {
public:
    explicit ScopedFontManager(DrawKitHarness& harness)
        : device(harness.GetEngine().GetLogicalDevice()), fonts(harness.GetTransferManager()) {
        VulkanServiceLocator<FontManager>::Instance().Set(device, &fonts);
    }
    ~ScopedFontManager() { VulkanServiceLocator<FontManager>::Instance().Set(device, nullptr); }
    ScopedFontManager(ScopedFontManager const&) = delete;
    ScopedFontManager& operator=(ScopedFontManager const&) = delete;

    FontManager& Get() { return fonts; }

private:
    VulkanLogicalDevice const* device;
    FontManager fonts;
};

}  // namespace kesh::test

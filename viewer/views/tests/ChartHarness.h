#pragma once

#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "kesh-gfx/kesh-vkengine/tests/OffscreenPassHarness.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"
#include "viewer/draw/FontManager.h"
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"
#include "viewer/draw/VulkanServiceLocator.h"

#include <memory>

namespace kesh::test {

// The device features the chart programs need: 64-bit integers for the activity times.
inline VulkanDeviceRequirements ChartDeviceRequirements() {
    VulkanDeviceRequirements requirements;
    vk::PhysicalDeviceFeatures2 features;
    features.features.shaderInt64 = VK_TRUE;
    requirements.RequireFeatures(features);
    return requirements;
}

// The offscreen pass harness on a device with 64-bit shader integers, with the tool programs
// and the views' shader folder in its shader manager and a font manager set for its device.
class ChartHarness : public OffscreenPassHarness {
public:
    ChartHarness(uint16_t width, uint16_t height, Layers layers = Layers::Validated)
        : OffscreenPassHarness(width, height, ChartDeviceRequirements(), layers) {
        if (!IsReady())
            return;
        GetShaderManager().AddShaderBin(std::make_unique<ShaderBinEmbeddedVkTools>());
        GetShaderManager().AddShaderBin(std::make_unique<ShaderBinDirectory>(File(KESH_VIEW_SHADERS_FOLDER)));
        fonts = std::make_unique<FontManager>(GetTransferManager());
        VulkanServiceLocator<FontManager>::Instance().Set(GetEngine().GetLogicalDevice(), fonts.get());
    }
    ~ChartHarness() {
        if (fonts != nullptr)
            VulkanServiceLocator<FontManager>::Instance().Set(GetEngine().GetLogicalDevice(), nullptr);
    }

    TransferManager& GetTransferManager() const { return *GetEngine().GetTransferManager(); }
    FontManager& GetFonts() const { return *fonts; }

private:
    std::unique_ptr<FontManager> fonts;
};

}  // namespace kesh::test

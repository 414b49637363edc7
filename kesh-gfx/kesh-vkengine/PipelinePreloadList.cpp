// The pipeline manager's preload list: the graphics pipeline configurations of a run, written
// when the manager goes, with the engine and application versions and the device they were
// made on.
#include "kesh-gfx/kesh-vkengine/PipelinePreloadList.h"

#include "kesh-codec/Codecs/XML/XMLCodec.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include <tinyxml2.h>

namespace kesh {

// Turns the graphics pipelines made during a run into an XML document and replaces the
// preload-list file with it. The head of the document holds the versions and the device and driver
// UUIDs, which FormatPreloadUUID spells out; one element per pipeline follows, in the order the
// pipelines were made. A program is stored by the ID that the shader manager finds for its handle,
// because handle numbers are issued afresh at run time. The document is complete in memory before
// the file is touched.
String FormatPreloadUUID(std::span<uint8_t const, 16> uuid) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t const byte : uuid) {
        // 0x5C passes this test and gives "5", then "C"; 0x07 skips it and gives only "7".
        if (byte >= 0x10)
            text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return String(text);
}

// preloadListFile must hold a file on entry, because the last step dereferences it.
void PipelineManager::WritePreloadList() {
    ScopedLog log(Logger::Instance(), LogLevel::Info, "Saving ", graphicsPipelines.size(),
                  " graphics pipeline preload configurations.");

    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement& root = *document.NewElement("PreloadConfig");
    document.InsertEndChild(&root);
    WriteTo(*root.InsertNewChildElement("EngineVersion"), VulkanInstance::ENGINE_VERSION, false,
            VulkanInstance::ENGINE_VERSION);
    // GetCurrent is asked only once a product is known to be set; otherwise the document has no
    // AppVersion element.
    if (ProductInfo::HasCurrent()) {
        Version const& appVersion = ProductInfo::GetCurrent().version;
        WriteTo(*root.InsertNewChildElement("AppVersion"), appVersion, false, appVersion);
    }
    vk::PhysicalDeviceIDProperties const& ids = device.physicalDevice->idProperties;
    WriteTo(root, "deviceID", FormatPreloadUUID(std::span<uint8_t const, 16>(ids.deviceUUID.data(), 16)), false,
            String());
    WriteTo(root, "driverID", FormatPreloadUUID(std::span<uint8_t const, 16>(ids.driverUUID.data(), 16)), false,
            String());

    // Baselines that the entries are serialized against, built once for the whole loop.
    RenderPassLayout const defaultLayout;
    SpecializationConstants const noConstants;
    VertexStreamFormat const emptyStream;
    RenderState const defaultState;
    for (GraphicsPipelineEntry const& entry : graphicsPipelines) {
        // A handle that a hot reload replaced no longer has an ID, so its pipeline is left out of
        // the list.
        std::optional<ProgramID> const programID = shaderManager.FindProgramID(entry.config.program);
        if (!programID.has_value())
            continue;
        GraphicsPipelineConfig const& config = entry.config;
        tinyxml2::XMLElement& pipeline = *root.InsertNewChildElement("GraphicsPipeline");
        WriteTo(pipeline, "programID", programID->GetString(), true, String());
        RenderPassLayout const& layout = config.renderPassLayout;
        // Only a single-sampled layout without any attachment gets no element.
        if (layout.numMultiSamples != vk::SampleCountFlagBits::e1 || !layout.colorAttachments.empty() ||
            layout.depthStencilAttachment.has_value())
            layout.Serialize(*pipeline.InsertNewChildElement("RenderPassLayout"), true, defaultLayout);
        if (!config.constants.constants.empty())
            config.constants.Serialize(*pipeline.InsertNewChildElement("SpecializationConstants"), true, noConstants);
        // One element per stream, in the config's order, because that order is part of the
        // pipeline key.
        for (VertexStreamFormat const& stream : config.vertexStreams)
            stream.Serialize(*pipeline.InsertNewChildElement("VertexStreamFormat"), false, emptyStream);
        if (!(config.renderState == defaultState))
            WriteTo(*pipeline.InsertNewChildElement("RenderState"), config.renderState, true, defaultState);
    }

    String const text = XMLToString(document);
    // A failed write has been reported by the file itself; shutdown goes on either way.
    preloadListFile->ReplaceContents(text.GetStdString().data(), text.GetStdString().size());
}

}  // namespace kesh

/*
 * Takes a one-time snapshot of each usable GPU and answers questions about it later.
 * EnumerateDevices fetches the handles, filters them by API version, and lets InspectDevice fill
 * each device in turn: queue families and memory, then layers and extensions, then properties and
 * features. Extensions have to be listed before properties and features, because the list decides
 * which structures join those queries. The member queries, such as IsSupported and
 * SupportsRequiredFeatures, ask the driver again through the stored handle and the instance's
 * dispatcher, so the instance must outlive the snapshot and stay at its address.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanEnumeration.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kesh {

namespace {

using vk::Format;

// Twelve formats per component width. Three-component formats appear only at 32 bits; the narrower
// widths go from two components straight to four.
constexpr std::array kVertexFormats{
    // 8 bits
    Format::eR8Sint, Format::eR8G8Sint, Format::eR8G8B8A8Sint, Format::eR8Snorm, Format::eR8G8Snorm,
    Format::eR8G8B8A8Snorm, Format::eR8Uint, Format::eR8G8Uint, Format::eR8G8B8A8Uint, Format::eR8Unorm,
    Format::eR8G8Unorm, Format::eR8G8B8A8Unorm,
    // 16 bits
    Format::eR16Sint, Format::eR16G16Sint, Format::eR16G16B16A16Sint, Format::eR16Snorm, Format::eR16G16Snorm,
    Format::eR16G16B16A16Snorm, Format::eR16Uint, Format::eR16G16Uint, Format::eR16G16B16A16Uint, Format::eR16Unorm,
    Format::eR16G16Unorm, Format::eR16G16B16A16Unorm,
    // 32 bits
    Format::eR32Sint, Format::eR32G32Sint, Format::eR32G32B32Sint, Format::eR32G32B32A32Sint, Format::eR32Uint,
    Format::eR32G32Uint, Format::eR32G32B32Uint, Format::eR32G32B32A32Uint, Format::eR32Sfloat, Format::eR32G32Sfloat,
    Format::eR32G32B32Sfloat, Format::eR32G32B32A32Sfloat};
// The array's size is deduced from its initialisers, so this catches an entry lost or added by
// accident.
static_assert(kVertexFormats.size() == 36);

// The order matters twice: GetOptimalDepthStencilFormat takes the first candidate that fits, and
// GetDepthStencilCandidates drops the first entry for high precision, so the 16-bit format has to
// stay in front.
constexpr std::array kDepthStencilCandidates{Format::eD16UnormS8Uint, Format::eD24UnormS8Uint, Format::eD32SfloatS8Uint};

// A linear search over the fixed-size name arrays the driver filled in; they are compared as text,
// not by address.
bool HasExtension(std::vector<vk::ExtensionProperties> const& extensions, std::string_view name) {
    return std::any_of(extensions.begin(), extensions.end(), [&](vk::ExtensionProperties const& extension) {
        return RequirementNames::View(extension.extensionName) == name;
    });
}

// Puts `structure` right behind the head of the list.
template <typename Head, typename S>
void PushFront(Head& head, S& structure) {
    // The old successor must be saved here before the head is redirected; in the reverse order the
    // structure would point to itself and the rest of the list would be lost.
    structure.pNext = head.pNext;
    head.pNext = &structure;
}

// Logs and keeps the device's layers; false (after the warning) when Vulkan refused them.
bool EnumerateDeviceLayers(Logger& logger, VulkanPhysicalDevice& device, vk::DispatchLoaderDynamic const& dispatcher) {
    ScopedLog scope(logger, LogLevel::Info, "Enumerating device layers");
    vk::Result const result = VulkanEnumeration::FetchAll(device.layers, [&](uint32_t* count, vk::LayerProperties* items) {
        return device.handle.enumerateDeviceLayerProperties(count, items, dispatcher);
    });
    if (result != vk::Result::eSuccess) {
        scope.Close(LogLevel::Error, "Enumeration failed, error: ", vk::to_string(result));
        logger.Print(LogLevel::Warning, "Device skipped, enumerating layers failed.");
        return false;
    }
    if (device.layers.empty()) {
        logger.Print(LogLevel::Info, "Device has no supported layers");
    } else if (logger.IsEnabled(LogLevel::Info)) {
        ScopedLog listScope(logger, LogLevel::Info, "Supported Layers (", device.layers.size(), "):");
        for (size_t j = 0; j < device.layers.size(); ++j) {
            logger.Print(LogLevel::Info, "Layer ", j, ": ", RequirementNames::View(device.layers[j].layerName),
                         " (version: ", device.layers[j].specVersion, ")");
        }
    }
    scope.Close(LogLevel::Info, "Device layer enumeration completed");
    return true;
}

// Works like EnumerateDeviceLayers, but its result is also an input: HasExtension reads
// `device.extensions` in QueryProperties and QueryFeatures, so this has to succeed before either
// of them runs.
bool EnumerateDeviceExtensions(Logger& logger, VulkanPhysicalDevice& device, vk::DispatchLoaderDynamic const& dispatcher) {
    ScopedLog scope(logger, LogLevel::Info, "Enumerating device extensions");
    vk::Result const result = VulkanEnumeration::FetchAll(device.extensions, [&](uint32_t* count, vk::ExtensionProperties* items) {
        // The null layer name asks for the extensions of the driver itself and of implicitly
        // enabled layers, not for those of one named layer.
        return device.handle.enumerateDeviceExtensionProperties(nullptr, count, items, dispatcher);
    });
    if (result != vk::Result::eSuccess) {
        scope.Close(LogLevel::Error, "Enumeration failed, error: ", vk::to_string(result));
        logger.Print(LogLevel::Warning, "Device skipped, enumerating extensions failed.");
        return false;
    }
    if (device.extensions.empty())
        logger.Print(LogLevel::Info, "Device has no supported extensions");
    else
        VulkanEnumeration::LogExtensions(logger, device.extensions);
    scope.Close(LogLevel::Info, "Device extension enumeration completed");
    return true;
}

// Links the property structures behind the head, lets one driver call fill them all, then takes
// the list apart again. The structures are members of `device`, so the links are valid only while
// the device stays where it is.
void QueryProperties(Logger& logger, VulkanPhysicalDevice& device, vk::DispatchLoaderDynamic const& dispatcher) {
    ScopedLog scope(logger, LogLevel::Info, "Querying properties");
    vk::PhysicalDeviceProperties2& head = device.properties;
    // Each push goes in front of the earlier ones, so after these four the list reads head,
    // subgroup, depth-stencil resolve, maintenance3, ID. Vulkan gives no meaning to the order.
    PushFront(head, device.idProperties);
    PushFront(head, device.maintenance3Properties);
    PushFront(head, device.depthStencilResolveProperties);
    PushFront(head, device.subgroupProperties);
    // A structure that belongs to an extension joins only when the device offers that extension;
    // otherwise it keeps its zero defaults.
    if (HasExtension(device.extensions, VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME))
        PushFront(head, device.accelerationStructureProperties);
    if (HasExtension(device.extensions, VK_KHR_RAY_TRACING_PIPELINE_EXTENSION_NAME))
        PushFront(head, device.rayTracingPipelineProperties);
    device.handle.getProperties2(&head, dispatcher);
    // The list served this one query: the device is moved into the instance's list.
    for (vk::BaseOutStructure* s = reinterpret_cast<vk::BaseOutStructure*>(&head); s != nullptr;) {
        vk::BaseOutStructure* next = s->pNext;
        s->pNext = nullptr;
        s = next;
    }
}

void QueryFeatures(Logger& logger, VulkanPhysicalDevice& device, vk::DispatchLoaderDynamic const& dispatcher) {
    ScopedLog scope(logger, LogLevel::Info, "Querying features");
    if (HasExtension(device.extensions, VK_EXT_HOST_QUERY_RESET_EXTENSION_NAME))
        PushFront(device.features, device.hostQueryResetFeatures);
    device.handle.getFeatures2(&device.features, dispatcher);
    // At most one structure was linked here, so two assignments undo the list without a walk.
    // Links left in place would still point into the local device after it has been moved.
    device.features.pNext = nullptr;
    device.hostQueryResetFeatures.pNext = nullptr;
}

// Fills the device's snapshot; false when the device is to be left out (already logged).
bool InspectDevice(Logger& logger, VulkanPhysicalDevice& device, vk::DispatchLoaderDynamic const& dispatcher) {
    uint32_t familyCount = 0;
    // The first call, without an array, only returns the count; the second fills the array sized
    // from it.
    device.handle.getQueueFamilyProperties(&familyCount, nullptr, dispatcher);
    device.queueFamilies.resize(familyCount);
    device.handle.getQueueFamilyProperties(&familyCount, device.queueFamilies.data(), dispatcher);
    // The second call writes back how many entries it really filled, so the vector is trimmed to
    // that number and its positions stay true queue family indices.
    device.queueFamilies.resize(familyCount);
    device.handle.getMemoryProperties(&device.memoryProperties, dispatcher);

    // Either choice may come back empty. That does not reject the device here, so users of the
    // indices have to check them.
    VulkanPhysicalDevice::QueueFamilyChoice const choice = VulkanPhysicalDevice::ChooseQueueFamilies(device.queueFamilies);
    device.graphicsQueueFamily = choice.graphics;
    // The graphics choice already demands Compute as well, so one family can serve both.
    device.computeQueueFamily = choice.graphics;
    device.transferQueueFamily = choice.transfer;

    // vk::to_string builds a string for each family, so the loop runs only when the lines would be
    // printed.
    if (logger.IsEnabled(LogLevel::Info)) {
        ScopedLog familyScope(logger, LogLevel::Info, "Supported queue families:");
        for (vk::QueueFamilyProperties const& family : device.queueFamilies) {
            logger.Print(LogLevel::Info, "-", family.queueCount, "x ", vk::to_string(family.queueFlags),
                         " timestampValidBits = ", family.timestampValidBits);
        }
    }

    // The layers are tried first; if they fail, the extensions are not asked for at all.
    if (!EnumerateDeviceLayers(logger, device, dispatcher) || !EnumerateDeviceExtensions(logger, device, dispatcher))
        return false;
    QueryProperties(logger, device, dispatcher);
    QueryFeatures(logger, device, dispatcher);
    return true;
}

}  // namespace

// A failed enumeration gives no value, while a machine without usable devices gives an empty list,
// so callers can tell the two apart.
std::optional<std::vector<VulkanPhysicalDevice>> VulkanPhysicalDevice::EnumerateDevices(VulkanInstance const& instance) {
    Logger& logger = Logger::Instance();
    vk::DispatchLoaderDynamic const& dispatcher = instance.dispatcher;
    ScopedLog scope(logger, LogLevel::Info, "Enumerating physical devices");

    std::vector<vk::PhysicalDevice> handles;
    vk::Result const result = VulkanEnumeration::FetchAll(handles, [&](uint32_t* count, vk::PhysicalDevice* items) {
        return instance.instance.enumeratePhysicalDevices(count, items, dispatcher);
    });
    if (result != vk::Result::eSuccess) {
        logger.Print(LogLevel::Error, "Enumeration failed, error: ", vk::to_string(result));
        return std::nullopt;
    }

    std::vector<VulkanPhysicalDevice> devices;
    if (!handles.empty()) {
        ScopedLog foundScope(logger, LogLevel::Info, "Found Devices (", handles.size(), "):");
        for (size_t i = 0; i < handles.size(); ++i) {
            // The Vulkan 1.0 query is enough to read the version. It has to come first, because
            // getProperties2 and getFeatures2, used by InspectDevice, are core commands only from
            // 1.1 on.
            vk::PhysicalDeviceProperties properties;
            handles[i].getProperties(&properties, dispatcher);
            uint32_t const api = properties.apiVersion;
            ScopedLog deviceScope(logger, LogLevel::Info, "Device ", i, ": ", RequirementNames::View(properties.deviceName),
                                  " (driver version: ", properties.driverVersion, ")");
            // A packed version keeps the patch in the low 12 bits, the minor number in the 10 bits
            // above, and the major number from bit 22 up.
            logger.Print(LogLevel::Info, "Max api version: ", api >> 22, ".", (api >> 12) & 0x3FFu, ".", api & 0xFFFu);

            // Inside this switch `continue` moves on to the next device, and `break` only leaves
            // the switch.
            switch (CheckApiVersion(api)) {
            case ApiVersionCheck::TooHigh:
                logger.Print(LogLevel::Warning,
                             "Device skipped, core api version too high, backward compatibility cannot be guaranteed.");
                continue;
            case ApiVersionCheck::BelowMinimum:
                logger.Print(LogLevel::Warning, "Device skipped, minimum required feature level is Vulkan 1.1");
                continue;
            case ApiVersionCheck::Accepted: break;
            }

            VulkanPhysicalDevice device;
            // The member queries reach the dispatcher through this pointer; only the address is
            // kept.
            device.instance = &instance;
            device.handle = handles[i];
            if (InspectDevice(logger, device, dispatcher))
                devices.push_back(std::move(device));
        }
    }
    scope.Close(LogLevel::Info, "Physical device enumeration completed");
    return devices;
}

VulkanPhysicalDevice::ApiVersionCheck VulkanPhysicalDevice::CheckApiVersion(uint32_t apiVersion) {
    if (apiVersion >= 0x800000u)
        return ApiVersionCheck::TooHigh;
    if (apiVersion < 0x400000u || ((apiVersion >> 12) & 0x3FFu) == 0)
        return ApiVersionCheck::BelowMinimum;
    return ApiVersionCheck::Accepted;
}

// Example: with family 0 offering Graphics, Compute and Transfer, family 1 Compute and Transfer,
// and family 2 Transfer alone, graphics is 0 and transfer is 2. Without family 2 the transfer
// choice falls to 1, and with family 0 alone both are 0.
VulkanPhysicalDevice::QueueFamilyChoice VulkanPhysicalDevice::ChooseQueueFamilies(
    std::vector<vk::QueueFamilyProperties> const& families) {
    using Bits = vk::QueueFlagBits;
    auto has = [](vk::QueueFamilyProperties const& family, vk::QueueFlags flags) {
        // The comparison with `flags` demands every requested bit; a plain nonzero test would
        // accept a family having just one of them.
        return family.queueCount != 0 && (family.queueFlags & flags) == flags;
    };
    auto lacks = [](vk::QueueFamilyProperties const& family, vk::QueueFlags flags) {
        // True only when none of the given bits is set, so passing two flags rules out a family
        // with either.
        return !(family.queueFlags & flags);
    };
    auto first = [&](auto const& accept) -> std::optional<size_t> {
        for (size_t i = 0; i < families.size(); ++i) {
            if (accept(families[i]))
                return i;
        }
        return std::nullopt;
    };
    auto last = [&](auto const& accept) -> std::optional<size_t> {
        // The index is tested before it is decremented, so the body sees size - 1 down to 0, and
        // an empty list ends at once without using a wrapped index.
        for (size_t i = families.size(); i-- > 0;) {
            if (accept(families[i]))
                return i;
        }
        return std::nullopt;
    };

    QueueFamilyChoice choice;
    choice.graphics = last([&](auto const& f) { return has(f, Bits::eGraphics | Bits::eCompute); });
    // Only a reported Transfer bit counts. Vulkan lets graphics and compute families omit it
    // although they can transfer, so `transfer` can be empty while `graphics` is set.
    choice.transfer = last([&](auto const& f) { return has(f, Bits::eTransfer) && lacks(f, Bits::eGraphics | Bits::eCompute); });
    if (!choice.transfer)
        choice.transfer = first([&](auto const& f) { return has(f, Bits::eTransfer) && lacks(f, Bits::eGraphics); });
    if (!choice.transfer)
        choice.transfer = first([&](auto const& f) { return has(f, Bits::eTransfer); });
    return choice;
}

std::span<vk::Format const> VulkanPhysicalDevice::GetDepthStencilCandidates(bool highPrecision) {
    std::span<vk::Format const> const all(kDepthStencilCandidates);
    return highPrecision ? all.subspan(1) : all;
}

std::span<vk::Format const> VulkanPhysicalDevice::GetRequiredVertexFormats() {
    return kVertexFormats;
}

// Asks for the buffer features, not the tiling ones, since vertex attributes are fetched from
// buffers.
bool VulkanPhysicalDevice::SupportsRequiredVertexAttributeTypes() const {
    return std::all_of(kVertexFormats.begin(), kVertexFormats.end(), [&](vk::Format format) {
        vk::FormatProperties formatProperties;
        handle.getFormatProperties(format, &formatProperties, instance->dispatcher);
        return static_cast<bool>(formatProperties.bufferFeatures & vk::FormatFeatureFlagBits::eVertexBuffer);
    });
}

bool VulkanPhysicalDevice::SupportsRequiredFeatures(AnonymousStructureChain<vk::PhysicalDeviceFeatures2> required) const {
    using Chain = AnonymousStructureChain<vk::PhysicalDeviceFeatures2>;
    // getFeatures2 writes the driver's answer over `required`, so the request has to be copied
    // before the query.
    Chain const request = required;
    handle.getFeatures2(required.Link(), instance->dispatcher);

    // Both chains have one layout, so their visits pair up structure by structure.
    std::vector<Chain::ConstEntry> asked;
    // The entries only refer to structures, so `request` has to live until the comparison is done.
    request.ForEachEntry([&](Chain::ConstEntry const& entry) { asked.push_back(entry); });
    bool supported = true;
    size_t index = 0;
    std::as_const(required).ForEachEntry([&](Chain::ConstEntry const& answer) {
        // The index advances before the early return below, so that a skipped structure does not
        // shift the pairs after it.
        Chain::ConstEntry const& wanted = asked[index++];
        if (wanted.separatelyHeld)
            return;
        // Past the sType and pNext, a features structure holds only VkBool32 members. Its
        // padding (after the sType, and after an odd number of members) is indeterminate, and
        // drivers that fill the answer with a whole-structure assignment zero it: only a word
        // that reads VK_TRUE in the request asks for a feature.
        auto const* want = reinterpret_cast<uint8_t const*>(wanted.structure);
        auto const* have = reinterpret_cast<uint8_t const*>(answer.structure);
        // On a 64-bit build the base structure takes 16 bytes. A structure with one feature has 20
        // bytes of content and is padded to 24, so the loop reads offset 16, the feature, and
        // offset 20, the padding.
        for (size_t offset = sizeof(vk::BaseOutStructure); offset + sizeof(VkBool32) <= wanted.size;
             offset += sizeof(VkBool32)) {
            VkBool32 requested = VK_FALSE, given = VK_FALSE;
            std::memcpy(&requested, want + offset, sizeof(requested));
            std::memcpy(&given, have + offset, sizeof(given));
            if (requested == VK_TRUE && given != VK_TRUE)
                supported = false;
        }
    });
    return supported;
}

// Vulkan reports an unsupported combination of format, type, tiling and usage as an error result,
// so anything but success means no. On success each limit must still cover the requested image.
bool VulkanPhysicalDevice::IsSupported(ImageFormat const& format, vk::ImageUsageFlags usage) const {
    vk::ImageType const type = format.dimension == ImageDimension::Image1D ? vk::ImageType::e1D : vk::ImageType::e2D;
    vk::ImageFormatProperties limits;
    if (handle.getImageFormatProperties(format.format, type, vk::ImageTiling::eOptimal, usage, {}, &limits,
                                        instance->dispatcher) != vk::Result::eSuccess)
        return false;
    return limits.maxExtent.width >= format.width && limits.maxExtent.height >= format.height &&
           limits.maxExtent.depth >= format.depth && limits.maxMipLevels >= format.GetMipLevelCount() &&
           limits.maxArrayLayers >= format.layers && limits.maxResourceSize >= format.CalculateMemorySize(true, false);
}

ImageFormat VulkanPhysicalDevice::GetOptimalDepthStencilFormat(ImageFormat const& format, bool highPrecision) const {
    // Only the format field is replaced below, so every candidate is tested with the extent, mip
    // levels and layers of the input.
    ImageFormat candidate = format;
    for (vk::Format depthStencil : GetDepthStencilCandidates(highPrecision)) {
        candidate.format = depthStencil;
        if (IsSupported(candidate, vk::ImageUsageFlagBits::eDepthStencilAttachment))
            return candidate;
    }
    Logger::Instance().Print(LogLevel::Error, "Failed choosing depth-stencil format matching color format ",
                             format.ToString());
    // This fallback has no stencil part and is returned without being tested by IsSupported.
    candidate.format = vk::Format::eD16Unorm;
    return candidate;
}

// The lowest matching index wins, without regard to `graphicsQueueFamily`, so presenting may need
// a different family from rendering.
std::optional<size_t> VulkanPhysicalDevice::FindPresentQueueFamilyIndex(vk::SurfaceKHR surface) const {
    Logger& logger = Logger::Instance();
    for (size_t i = 0; i < queueFamilies.size(); ++i) {
        if (queueFamilies[i].queueCount == 0)
            continue;
        vk::Bool32 supported = VK_FALSE;
        // Without VK_KHR_surface on the instance the command was never loaded.
        vk::Result const result = instance->dispatcher.vkGetPhysicalDeviceSurfaceSupportKHR == nullptr
                                      ? vk::Result::eErrorExtensionNotPresent
                                      : handle.getSurfaceSupportKHR(static_cast<uint32_t>(i), surface, &supported,
                                                                    instance->dispatcher);
        if (result != vk::Result::eSuccess) {
            logger.Print(LogLevel::Warning, "Failed querying surface present support, error: ", vk::to_string(result));
            continue;
        }
        if (supported)
            return i;
    }
    logger.Print(LogLevel::Warning, "Could not find present queue for surface, no suitable queues found.");
    return std::nullopt;
}

}  // namespace kesh

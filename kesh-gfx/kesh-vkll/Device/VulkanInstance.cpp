/*
 * Brings up a Vulkan instance and opens logical devices on it. Create loads the loader, gathers
 * the layers and extensions on offer, fits the requirements to them, creates the instance and then
 * enumerates the physical devices. OpenDevice later filters those devices, ranks the remaining
 * ones and tries them in turn until one opens. Opened devices are held in `devices` and known to
 * callers by id; they have to go before the instance, which the destructor sees to. Calls made
 * before the instance exists use the default dispatcher, and the instance's own dispatcher takes
 * over afterwards.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"

#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceSelection.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanEnumeration.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLoader.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanStartFailure.h"

#include <algorithm>
#include <cassert>
#include <thread>

namespace kesh {

namespace {

// Gives nothing both when the entry is absent and when the call fails; Create then logs a warning
// and carries on.
std::optional<uint32_t> QueryLoaderVersion() {
    // A 1.0 loader has no vkEnumerateInstanceVersion.
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion == nullptr)
        return std::nullopt;
    uint32_t version = 0;
    if (vk::enumerateInstanceVersion(&version, VULKAN_HPP_DEFAULT_DISPATCHER) != vk::Result::eSuccess)
        return std::nullopt;
    return version;
}

// The loader's extensions, and those of every layer the requirements name: an extension
// that an enabled layer provides (the validation layer's VK_EXT_validation_features) is on
// offer as well.
std::vector<vk::ExtensionProperties> CollectOfferedExtensions(std::vector<VulkanLayer> const& layers,
                                                              std::vector<vk::ExtensionProperties> const& extensions,
                                                              VulkanInstanceRequirements const& requirements) {
    // Layer lists are simply appended, so a name that the loader and a layer both provide appears
    // twice. The result is meant for lookups by name, not for counting.
    std::vector<vk::ExtensionProperties> offered = extensions;
    for (VulkanLayer const& layer : layers) {
        std::string_view const name = RequirementNames::View(layer.properties.layerName);
        if (RequirementNames::Contains(requirements.requiredLayers, name) ||
            RequirementNames::Contains(requirements.desiredLayers, name))
            offered.insert(offered.end(), layer.extensions.begin(), layer.extensions.end());
    }
    return offered;
}

// The required layers and extensions that are not on offer, each as ", without '<name>'".
String DescribeMissing(VulkanInstanceRequirements const& requirements, std::vector<VulkanLayer> const& layers,
                       std::vector<vk::ExtensionProperties> const& offered) {
    // Each piece starts with a comma so that the result can follow an error name directly, as in
    // "ErrorExtensionNotPresent, without 'X'". It is empty when everything required is on offer,
    // which leaves the error name alone.
    String missing;
    auto const add = [&](String const& name) { missing = missing + ", without '" + name + "'"; };
    for (String const& layer : requirements.requiredLayers) {
        if (std::none_of(layers.begin(), layers.end(), [&](VulkanLayer const& candidate) {
                return RequirementNames::View(candidate.properties.layerName) == layer.GetView();
            }))
            add(layer);
    }
    for (String const& extension : requirements.requiredExtensions) {
        if (std::none_of(offered.begin(), offered.end(), [&](vk::ExtensionProperties const& candidate) {
                return RequirementNames::View(candidate.extensionName) == extension.GetView();
            }))
            add(extension);
    }
    return missing;
}

}  // namespace

// Packs a version in Vulkan's layout, with the minor number from bit 12 and the major from bit 22.
// Version 1.2.3 gives 4194304 + 8192 + 3 = 4202499. The minor number has to stay below 1024 and
// the micro below 4096, or their bits run into the next field.
uint32_t MakeVulkanVersion(Version const& version) {
    return (uint32_t{version.major} << 22) | (uint32_t{version.minor} << 12) | uint32_t{version.micro};
}

std::unique_ptr<VulkanInstance> VulkanInstance::Create(ProductInfo const& product, VulkanInstanceRequirements requirements,
                                                       VulkanStartFailure* failure) {
    Logger& logger = Logger::Instance();
    ScopedLog scope(logger, LogLevel::Info, "Creating new VulkanInstance");
    // Callers that don't want the cause pass null for `failure`. It is written only on a failing
    // path, so after a success it still holds whatever the caller put there.
    auto const tell = [failure](VulkanStartFailure::Cause cause, String detail) {
        if (failure != nullptr)
            *failure = {cause, std::move(detail)};
    };
    // Has to come first, because every Vulkan call below depends on the loader library.
    if (!VulkanLoader::Load()) {
        scope.Close(LogLevel::Error, "VulkanInstance creation failed, the Vulkan loader could not be opened.");
        tell(VulkanStartFailure::Cause::NoLoader, String(VulkanLoader::kLibraryName));
        return nullptr;
    }

    // Only logged: the instance asks for TARGET_VULKAN_VERSION whatever the loader offers.
    if (std::optional<uint32_t> const version = QueryLoaderVersion()) {
        // Reverses the packing of MakeVulkanVersion: 4202499 >> 22 is 1, and 4202499 >> 12 is
        // 1026, whose low ten bits are 2, so the line says 1.2. The patch number is left out.
        logger.Print(LogLevel::Info, "The current system supports Vulkan ", *version >> 22, ".",
                     (*version >> 12) & 0x3FFu, ".");
    } else {
        logger.Print(LogLevel::Warning, "Failed querying supported vulkan version, most likely the driver is outdated "
                                        "or doesn't support Vulkan at all.");
    }

    // An empty optional means the enumeration failed; a system without layers gives an empty list
    // instead and goes on.
    std::optional<std::vector<VulkanLayer>> layers = VulkanLayer::EnumerateLayers(logger);
    if (!layers) {
        scope.Close(LogLevel::Error, "VulkanInstance creation failed, layer enumeration failed but is needed to "
                                     "determine which features to use.");
        tell(VulkanStartFailure::Cause::DriverError, "the enumeration of its layers failed");
        return nullptr;
    }

    std::vector<vk::ExtensionProperties> extensions;
    {
        ScopedLog extensionScope(logger, LogLevel::Info, "Enumerating instance extensions");
        // A null layer name asks for the extensions of the loader itself and of implicitly enabled
        // layers. Those of the named layers are added further down by CollectOfferedExtensions.
        vk::Result const result = VulkanEnumeration::FetchAll(extensions, [](uint32_t* count, vk::ExtensionProperties* items) {
            return vk::enumerateInstanceExtensionProperties(nullptr, count, items, VULKAN_HPP_DEFAULT_DISPATCHER);
        });
        if (result != vk::Result::eSuccess) {
            extensionScope.Close(LogLevel::Error, "Enumeration failed");
            scope.Close(LogLevel::Error, "VulkanInstance creation failed, instance extension enumeration failed. "
                                         "Does the driver support Vulkan?");
            tell(VulkanStartFailure::Cause::DriverError, String(vk::to_string(result).c_str()));
            return nullptr;
        }
        if (extensions.empty())
            logger.Print(LogLevel::Info, "No instance extensions are supported");
        else
            VulkanEnumeration::LogExtensions(logger, extensions);
        extensionScope.Close(LogLevel::Info, "Instance extension enumeration completed");
    }

    // From here on an early return destroys this object, whose destructor skips vkDestroyInstance
    // while the handle is null.
    std::unique_ptr<VulkanInstance> created(new VulkanInstance());
    created->layers = *layers;
    created->extensions = extensions;

    // applicationInfo keeps only a pointer to these characters, so the string needs a name and has
    // to live until vk::createInstance returns. Company "A" and product "B" give "A_B".
    String const applicationName = product.companyName + "_" + product.productName;
    vk::ApplicationInfo const applicationInfo(applicationName.GetCString(), MakeVulkanVersion(product.version),
                                              "Kesh Engine", MakeVulkanVersion(ENGINE_VERSION),
                                              MakeVulkanVersion(TARGET_VULKAN_VERSION));

    VulkanPlatformProfile const& profile = VulkanPlatformProfile::GetCurrent();
    // The profile goes first because it may change the requirements, and the steps below read
    // them: the layer names decide which extensions count as offered, stripping uses that offer,
    // and the lists and the plan are made from what remains.
    profile.ApplyTo(requirements);
    std::vector<vk::ExtensionProperties> const offered = CollectOfferedExtensions(created->layers, extensions, requirements);
    requirements.StripUnsupportedOptionalRequirements(created->layers, offered);
    // These vectors hold bare pointers to names, so `requirements` is left alone until the
    // instance is created and is moved away only after that.
    std::vector<char const*> const enabledLayers = requirements.BuildEnabledLayersList();
    std::vector<char const*> const enabledExtensions = requirements.BuildEnabledExtensionsList();
    InstanceCreationPlan const plan = PlanInstanceCreation(profile, requirements, std::thread::hardware_concurrency());
    // This build's headers have neither the layer-settings nor the Metal export structures.
    assert(plan.layerSettings.GetSize() == 0 && !plan.exportMetalObjects && "the profile asks for another platform");

    vk::InstanceCreateInfo createInfo(plan.flags, &applicationInfo, enabledLayers, enabledExtensions);
    // A named variable because validationFeatures stores its address; both have to outlive the
    // call to vk::createInstance.
    vk::ValidationFeatureEnableEXT const syncValidation = vk::ValidationFeatureEnableEXT::eSynchronizationValidation;
    vk::ValidationFeaturesEXT const validationFeatures(syncValidation);
    if (plan.validateSynchronization)
        createInfo.pNext = &validationFeatures;

    vk::Result const result = vk::createInstance(&createInfo, nullptr, &created->instance, VULKAN_HPP_DEFAULT_DISPATCHER);
    if (result != vk::Result::eSuccess) {
        // Keeps the destructor of `created` from destroying an instance that was never made.
        created->instance = nullptr;
        logger.Print(LogLevel::Error, "Failed fetching instance handle, error: ", vk::to_string(result));
        scope.Close(LogLevel::Error, "VulkanInstance creation failed, we need a valid instance handle.");
        // A loader without a driver answers that no driver is compatible.
        if (result == vk::Result::eErrorIncompatibleDriver)
            tell(VulkanStartFailure::Cause::NoDriver, String(vk::to_string(result).c_str()));
        else
            tell(VulkanStartFailure::Cause::DriverError,
                 String(vk::to_string(result).c_str()) + DescribeMissing(requirements, created->layers, offered));
        return nullptr;
    }
    logger.Print(LogLevel::Info, "Successfully retreived instance handle for application '", product.productName, "'");
    // Keeps the requirements as stripped, so they tell what the instance was created with. The
    // failure branch above still reads them, so the move can't come earlier.
    created->requirements = std::move(requirements);

    logger.Print(LogLevel::Info, "Initializing extension pointers");
    // Loads the entry points for this instance. This has to happen before the devices are
    // enumerated through `created`, and before any return that destroys it, because the destructor
    // calls vkDestroyInstance through this dispatcher.
    created->dispatcher.init(static_cast<VkInstance>(created->instance), VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr);

    std::optional<std::vector<VulkanPhysicalDevice>> devices = VulkanPhysicalDevice::EnumerateDevices(*created);
    if (!devices) {
        scope.Close(LogLevel::Error, "VulkanInstance creation failed, failure enumerating physical devices.");
        tell(VulkanStartFailure::Cause::DriverError, "the enumeration of its devices failed");
        return nullptr;
    }
    created->physicalDevices = std::move(*devices);
    scope.Close(LogLevel::Info, "Successfully created VulkanInstance");
    return created;
}

LogicalDeviceID VulkanInstance::OpenDevice(VulkanDeviceRequirements deviceRequirements, DeviceChoice const* choice) {
    return OpenDeviceAmong(physicalDevices, std::move(deviceRequirements), choice);
}

LogicalDeviceID VulkanInstance::OpenDeviceAmong(std::span<VulkanPhysicalDevice const> physical,
                                                VulkanDeviceRequirements deviceRequirements, DeviceChoice const* choice) {
    Logger& logger = Logger::Instance();
    ScopedLog scope(logger, LogLevel::Info, "Opening Vulkan device supporting queues( ",
                    vk::to_string(deviceRequirements.requiredQueueCapabilities), " )");
    // Applied before the filter so that whatever the profile adds to the requirements takes part
    // in the tests below. The scope's title above shows the queue flags as the caller gave them.
    VulkanPlatformProfile::GetCurrent().ApplyTo(deviceRequirements);

    // Holds pointers into `physical`, so sorting moves pointers and not whole snapshots; the
    // span's devices have to stay in place during the call.
    std::vector<VulkanPhysicalDevice const*> candidates;
    for (VulkanPhysicalDevice const& device : physical) {
        std::string_view const name = RequirementNames::View(device.properties.properties.deviceName);
        // Each reason begins with the quote that closes the device name. A device is dropped at
        // its first failed test, so the log names that one and not later ones.
        auto reject = [&](char const* reason) {
            logger.Print(LogLevel::Warning, "Not allowing '", name, reason);
        };
        if (!VulkanDeviceSelection::SupportsQueueCapabilities(device, deviceRequirements.requiredQueueCapabilities)) {
            reject("' to be opened because it does not support all required queue families.");
            continue;
        }
        if (!device.SupportsRequiredVertexAttributeTypes()) {
            reject("' to be opened because it does not support all required vertex attribute types.");
            continue;
        }
        // An explicit choice is strict: if the chosen device is absent or fails another test, no
        // other device is opened in its place.
        if (choice != nullptr && !VulkanDeviceSelection::MatchesChoice(device, *choice)) {
            reject("' to be opened because it doesn't match the chosen device.");
            continue;
        }
        // Unlike the other tests, this one reports every missing layer and extension. Desired ones
        // play no part, so lacking them doesn't exclude a device.
        VulkanDeviceSelection::MissingFunctionality const missing =
            VulkanDeviceSelection::FindMissingFunctionality(device, deviceRequirements);
        if (!missing.IsEmpty()) {
            ScopedLog missingScope(logger, LogLevel::Warning, "Not allowing '", name,
                                   "' to be opened due to missing functionality:");
            for (std::string const& layer : missing.layers)
                logger.Print(LogLevel::Warning, "-Layer '", layer, "' is missing.");
            for (std::string const& extension : missing.extensions)
                logger.Print(LogLevel::Warning, "-Extension '", extension, "' is missing.");
            continue;
        }
        if (!device.SupportsRequiredFeatures(deviceRequirements.requiredFeatures)) {
            reject("' to be opened because it does not support all required features.");
            continue;
        }
        candidates.push_back(&device);
    }
    if (candidates.empty()) {
        scope.Close(LogLevel::Error, "Cannot open Vulkan device because no suitable device is available. Please make "
                                     "sure you meet the minimum system requirements.");
        return {};
    }

    // std::sort isn't stable, so devices that RanksBefore can't tell apart may be tried in either
    // order.
    std::sort(candidates.begin(), candidates.end(), [](VulkanPhysicalDevice const* a, VulkanPhysicalDevice const* b) {
        return VulkanDeviceSelection::RanksBefore(*a, *b);
    });
    // Passing the filter doesn't guarantee that the driver opens the device, so a failure moves on
    // to the next in rank. Stripping works on a copy, so what one device lacks isn't taken from
    // the requirements for the next.
    for (VulkanPhysicalDevice const* candidate : candidates) {
        std::unique_ptr<VulkanLogicalDevice> device = VulkanLogicalDevice::Create(*candidate, deviceRequirements);
        if (device) {
            scope.Close(LogLevel::Info, "Vulkan device was successfully found and opened");
            // Ownership moves into `devices`; the caller receives only the id, which CloseDevice
            // takes.
            return devices.Insert(std::move(device));
        }
        logger.Print(LogLevel::Warning, "Opening device '",
                     RequirementNames::View(candidate->properties.properties.deviceName),
                     "' failed, trying next device.");
    }
    scope.Close(LogLevel::Warning, "Could not open Vulkan device, no suitable device could be opened.");
    return {};
}

bool VulkanInstance::CloseDevice(LogicalDeviceID id) {
    return devices.Erase(id);
}

VulkanInstance::~VulkanInstance() {
    // The logical devices were opened on this instance's physical devices.
    devices.Clear();
    // The handle is null when Create failed before or at vk::createInstance, and then there is
    // nothing to destroy.
    if (instance)
        instance.destroy(nullptr, dispatcher);
}

}  // namespace kesh

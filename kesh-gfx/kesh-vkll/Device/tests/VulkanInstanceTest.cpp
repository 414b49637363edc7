// Instance creation and layer enumeration on lavapipe; the failures lavapipe can't produce
// are reached by replacing single entries of Vulkan-Hpp's default dispatcher.
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLoader.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanStartFailure.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kesh {
namespace {

using test::FindText;
using test::GetTestProduct;
using test::LogDepth;
using test::ScopedDispatchEntry;

// Returns a reference because ScopedDispatchEntry has to replace the pointer in the global
// dispatcher itself, not in a copy.
auto& Default() {
    return VULKAN_HPP_DEFAULT_DISPATCHER;
}

// What the last vkCreateInstance was asked for.
struct RecordedCreation {
    // Names are stored as copies, since the strings behind the create info need to live only as
    // long as the call.
    std::string applicationName;
    uint32_t applicationVersion = 0;
    std::string engineName;
    uint32_t engineVersion = 0;
    uint32_t apiVersion = 0;
    VkInstanceCreateFlags flags = 0;
    std::vector<std::string> layers;
    std::vector<std::string> extensions;
    // Structure types of the caller's pNext chain, front to back, without the messenger that the
    // recorder may add.
    std::vector<VkStructureType> chain;
    // True only if synchronization validation is the single validation feature switched on.
    bool validatesSynchronization = false;
};

// Vulkan entry points are plain functions without a user argument, so the replacements share their
// state with the tests through globals such as this one.
RecordedCreation recorded;
// Has to be set from the replaced entry before the first creation, because the recorder forwards
// to it.
PFN_vkCreateInstance realCreateInstance = nullptr;
// Null forwards the create info as it came. A test that sets this must keep the structure alive
// and reset the pointer before leaving, as it outlives the test.
VkDebugUtilsMessengerCreateInfoEXT const* messengerToChain = nullptr;

// Records first and forwards afterwards, so the request can be examined even when the real
// creation fails.
VKAPI_ATTR VkResult VKAPI_CALL RecordingCreateInstance(VkInstanceCreateInfo const* info, VkAllocationCallbacks const* allocator,
                                                       VkInstance* instance) {
    // Clears what an earlier creation left behind, including chain entries, which are only ever
    // appended below.
    recorded = {};
    // Vulkan allows a null application info and null names. This recorder relies on the code under
    // test to supply them.
    VkApplicationInfo const& app = *info->pApplicationInfo;
    recorded.applicationName = app.pApplicationName;
    recorded.applicationVersion = app.applicationVersion;
    recorded.engineName = app.pEngineName;
    recorded.engineVersion = app.engineVersion;
    recorded.apiVersion = app.apiVersion;
    recorded.flags = info->flags;
    // With a count of 0 both ends of the range are equal, so the list comes out empty even if the
    // array pointer is null.
    recorded.layers.assign(info->ppEnabledLayerNames, info->ppEnabledLayerNames + info->enabledLayerCount);
    recorded.extensions.assign(info->ppEnabledExtensionNames, info->ppEnabledExtensionNames + info->enabledExtensionCount);
    // Every structure in a pNext chain begins with sType and pNext, so the base type can walk
    // structures of different kinds. The cast to a concrete type has to wait until sType is known.
    for (auto const* s = static_cast<VkBaseInStructure const*>(info->pNext); s != nullptr; s = s->pNext) {
        recorded.chain.push_back(s->sType);
        if (s->sType == VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT) {
            auto const& features = *reinterpret_cast<VkValidationFeaturesEXT const*>(s);
            // The count is tested before element 0 is read, so an empty feature list is never
            // dereferenced.
            recorded.validatesSynchronization =
                features.enabledValidationFeatureCount == 1 &&
                features.pEnabledValidationFeatures[0] == VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
        }
    }
    if (messengerToChain == nullptr)
        return realCreateInstance(info, allocator, instance);
    // A messenger in front of the caller's list hears vkCreateInstance and vkDestroyInstance.
    VkInstanceCreateInfo withMessenger = *info;
    // Works on a copy so that linking it into the chain leaves the test's structure unchanged,
    // ready to be used again for a separate messenger.
    VkDebugUtilsMessengerCreateInfoEXT messenger = *messengerToChain;
    // The caller's chain hangs behind the messenger. Without this link the validation features
    // would be lost on the way to the layers.
    messenger.pNext = info->pNext;
    withMessenger.pNext = &messenger;
    return realCreateInstance(&withMessenger, allocator, instance);
}

// Loads the loader so that the default dispatcher's entries can be replaced.
class InstanceCreationTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test calls through entries
    // that were never loaded.
    void SetUp() override { ASSERT_TRUE(VulkanLoader::Load()); }
};

// Checks a single creation from three sides: the finished instance, the order and nesting of its
// log, and the recorded request to vkCreateInstance.
TEST_F(InstanceCreationTest, CreateOnLavapipeLogsItsStepsAndDescribesTheApplication) {
    ScopedDispatchEntry create(Default().vkCreateInstance, &RecordingCreateInstance);
    // Comes after the replacement, which holds the previous pointer, and before Create, which
    // makes the recorder call it.
    realCreateInstance = create.original;
    test::LogCapture log;
    std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(GetTestProduct(), {});
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(instance->instance);
    EXPECT_NE(instance->dispatcher.vkEnumeratePhysicalDevices, nullptr);
    // Lavapipe offers one device, so a second installed driver would make this fail.
    ASSERT_EQ(instance->physicalDevices.size(), 1u);
    // Each device points back to the instance that owns it, and this must be the address of the
    // finished object.
    EXPECT_EQ(instance->physicalDevices[0].instance, instance.get());

    struct Line {
        char const* text;
        size_t depth;
    };
    Line const expected[] = {{"Creating new VulkanInstance", 0},
                             {"The current system supports Vulkan 1.3.", 1},
                             {"Enumerating instance layers", 1},
                             {"Instance layer enumeration completed", 1},
                             {"Enumerating instance extensions", 1},
                             {"Instance extension enumeration completed", 1},
                             {"Successfully retreived instance handle for application 'Viewer'", 1},
                             {"Initializing extension pointers", 1},
                             {"Enumerating physical devices", 1},
                             {"Physical device enumeration completed", 1},
                             {"Successfully created VulkanInstance", 0}};
    // Starting at -1 lets the first line sit at index 0. A text that isn't found also gives -1,
    // which is never greater than previous, so one assertion catches both absent and misplaced
    // lines.
    int previous = -1;
    for (Line const& line : expected) {
        SCOPED_TRACE(line.text);
        int const at = FindText(log.texts, line.text);
        ASSERT_GT(at, previous) << "missing or out of order";
        // Depth is read from the prefix logged with the text. The steps sit one level inside the
        // opening and closing lines.
        EXPECT_EQ(LogDepth(log.prefixes[static_cast<size_t>(at)]), line.depth);
        previous = at;
    }
    EXPECT_EQ(log.texts.back(), "Successfully created VulkanInstance");
    // The heading states the number of extensions, so it has to agree with the list the instance
    // keeps.
    int const extensionLine = FindText(log.texts, "Supported Extensions (" + std::to_string(instance->extensions.size()) + "):");
    ASSERT_GE(extensionLine, 0);
    EXPECT_EQ(LogDepth(log.prefixes[static_cast<size_t>(extensionLine)]), 2u);
    // rfind with position 0 can match only at the start, which makes a result of 0 mean that the
    // text begins with this prefix.
    EXPECT_EQ(log.texts[static_cast<size_t>(extensionLine) + 1].rfind("Extension 0: ", 0), 0u);

    EXPECT_EQ(recorded.applicationName, "keshtest_Viewer");
    // Packed the way Vulkan packs versions, major from bit 22 and minor from bit 12: 2.5.13
    // becomes 8388608 + 20480 + 13 = 8409101.
    EXPECT_EQ(recorded.applicationVersion, (2u << 22) | (5u << 12) | 13u);
    EXPECT_EQ(recorded.engineName, "Kesh Engine");
    EXPECT_EQ(recorded.engineVersion, 0x00012001u);
    // In the same packing this is 1.2.0. The instance asks for that version although the log
    // reports that the system supports 1.3.
    EXPECT_EQ(recorded.apiVersion, 0x00402000u);
    // Portability enumeration is offered by the loader and so stays enabled, with its flag;
    // nothing of another platform is required or chained.
    EXPECT_EQ(recorded.extensions, std::vector<std::string>{"VK_KHR_portability_enumeration"});
    EXPECT_EQ(recorded.flags, VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR);
    EXPECT_TRUE(recorded.layers.empty());
    EXPECT_TRUE(recorded.chain.empty());
    EXPECT_TRUE(instance->requirements.requiredExtensions.empty());
}

// The layer alone must cause the failure. The desired extension isn't offered either, but the
// reported error is about the layer.
TEST_F(InstanceCreationTest, MissingRequiredLayerFailsWithoutTouchingTheCallersRequirements) {
    VulkanInstanceRequirements requirements;
    requirements.requiredLayers = {"VK_LAYER_KESH_not_installed"};
    requirements.desiredExtensions = {"VK_KESH_not_offered"};
    // Taken before the call, to show afterwards that Create adapted requirements of its own and
    // left the caller's lists as they were.
    VulkanInstanceRequirements const before = requirements;

    test::LogCapture log;
    EXPECT_EQ(VulkanInstance::Create(GetTestProduct(), requirements), nullptr);
    int const failed = FindText(log.texts, "Failed fetching instance handle, error: ErrorLayerNotPresent");
    // Must hold before the index is cast to size_t, where -1 would turn into a huge position.
    ASSERT_GE(failed, 0);
    EXPECT_EQ(LogDepth(log.prefixes[static_cast<size_t>(failed)]), 1u);
    EXPECT_EQ(log.texts.back(), "VulkanInstance creation failed, we need a valid instance handle.");
    // The closing message is back at the outer level, so the nesting opened for the steps is
    // closed on the failure path too.
    EXPECT_EQ(LogDepth(log.prefixes.back()), 0u);
    EXPECT_EQ(requirements.requiredLayers, before.requiredLayers);
    EXPECT_EQ(requirements.desiredExtensions, before.desiredExtensions);
    EXPECT_TRUE(requirements.requiredExtensions.empty());
}

// Answers without writing a handle, as no instance exists that would have to be destroyed.
VKAPI_ATTR VkResult VKAPI_CALL NoDriverCreateInstance(VkInstanceCreateInfo const*, VkAllocationCallbacks const*,
                                                      VkInstance*) {
    return VK_ERROR_INCOMPATIBLE_DRIVER;
}

VKAPI_ATTR VkResult VKAPI_CALL FailingCreateInstance(VkInstanceCreateInfo const*, VkAllocationCallbacks const*,
                                                     VkInstance*) {
    return VK_ERROR_INITIALIZATION_FAILED;
}

// A creation that fails tells its cause, in the loader's and the driver's words, for a message
// that says what to install: a loader without a driver answers ErrorIncompatibleDriver.
TEST_F(InstanceCreationTest, AFailedCreationTellsItsCause) {
    using Cause = VulkanStartFailure::Cause;
    struct Case {
        char const* name;
        PFN_vkCreateInstance create;  // null: the loader's own
        char const* requiredExtension;  // null: none
        Cause cause;
        char const* detail;
    };
    Case const cases[] = {
        {"lavapipe", nullptr, nullptr, Cause::None, ""},
        {"no driver", &NoDriverCreateInstance, nullptr, Cause::NoDriver, "ErrorIncompatibleDriver"},
        {"driver error", &FailingCreateInstance, nullptr, Cause::DriverError, "ErrorInitializationFailed"},
        {"extension missing", nullptr, "VK_KESH_not_offered", Cause::DriverError,
         "ErrorExtensionNotPresent, without 'VK_KESH_not_offered'"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Optional because rows without a replacement must reach the loader's own entry. Declared
        // outside the condition, it stays in place until Create has returned.
        std::optional<ScopedDispatchEntry<PFN_vkCreateInstance>> create;
        if (c.create != nullptr)
            create.emplace(Default().vkCreateInstance, c.create);
        VulkanInstanceRequirements requirements;
        if (c.requiredExtension != nullptr)
            requirements.RequireExtension(c.requiredExtension);
        VulkanStartFailure failure;
        // The failure report is an optional last argument, which the other tests leave out.
        std::unique_ptr<VulkanInstance> const instance = VulkanInstance::Create(GetTestProduct(), requirements, &failure);
        // An instance comes back exactly when no cause is reported, so a caller may go by either.
        EXPECT_EQ(instance != nullptr, c.cause == Cause::None);
        EXPECT_EQ(failure.cause, c.cause);
        // For an extension that isn't offered, the text names it after the error, as the error
        // code alone doesn't tell which one was asked for. A successful creation leaves the text
        // empty.
        EXPECT_EQ(failure.detail.GetStdString(), c.detail);
    }
}

// Counts what the validation layer reports, by severity.
struct MessageCounts {
    int errors = 0;
    int warnings = 0;
    // Includes verbose and info messages, which are neither errors nor warnings. It proves that
    // the callback was connected at all.
    int total = 0;
    std::vector<std::string> texts;
};

// Serves both the messenger chained into vkCreateInstance and the one created afterwards, so both
// add to the same counts.
VKAPI_ATTR VkBool32 VKAPI_CALL CountMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
                                            VkDebugUtilsMessengerCallbackDataEXT const* data, void* user) {
    // The pointer is the one given as pUserData, so the counts must live until the instance is
    // destroyed, which can still report messages.
    auto& counts = *static_cast<MessageCounts*>(user);
    ++counts.total;
    // The severity bits grow with severity, so one comparison takes in warnings and errors and
    // leaves out verbose and info.
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? counts.errors : counts.warnings)++;
        // A null message becomes an empty text, because a std::string can't be built from a null
        // pointer.
        counts.texts.push_back(data->pMessage != nullptr ? data->pMessage : "");
    }
    // Tells the layer to carry on with the Vulkan call that triggered the message. VK_TRUE would
    // ask it to abort that call.
    return VK_FALSE;
}

// The messages of the instance's whole life are collected: the chained messenger covers creation
// and destruction, a second one the time between.
TEST_F(InstanceCreationTest, DesiredValidationLayerRunsWithSynchronizationValidationAndReportsNothing) {
    // Declared outside the inner block so that it outlives the instance, whose destruction still
    // reports into it.
    MessageCounts counts;
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo{};
    messengerInfo.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    // Verbose and info are needed too. A faultless run may produce nothing else, and the final
    // check expects at least one message.
    messengerInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT |
                                    VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                                    VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                    VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messengerInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messengerInfo.pfnUserCallback = &CountMessage;
    messengerInfo.pUserData = &counts;

    VulkanInstanceRequirements requirements;
    // Desired entries are dropped when they aren't offered, so the checks on the recorded request
    // below also ensure that the layer is really in use.
    requirements.desiredLayers = {"VK_LAYER_KHRONOS_validation"};
    requirements.desiredExtensions = {"VK_EXT_debug_utils"};
    {
        ScopedDispatchEntry create(Default().vkCreateInstance, &RecordingCreateInstance);
        realCreateInstance = create.original;
        messengerToChain = &messengerInfo;
        std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(GetTestProduct(), requirements);
        // Reset before the assertions, since a failing one leaves the test at once and the global
        // would then point to a dead local.
        messengerToChain = nullptr;
        ASSERT_NE(instance, nullptr);
        ASSERT_FALSE(instance->physicalDevices.empty());

        // The validation features come from the layer, not the loader: they stay enabled.
        EXPECT_EQ(recorded.layers, std::vector<std::string>{"VK_LAYER_KHRONOS_validation"});
        // The test never asks for this extension. Creation adds it by itself once the validation
        // layer is enabled.
        EXPECT_NE(std::find(recorded.extensions.begin(), recorded.extensions.end(), "VK_EXT_validation_features"),
                  recorded.extensions.end());
        // The recorder walks the chain before putting the messenger in front, so only the
        // structure added by VulkanInstance shows up.
        EXPECT_EQ(recorded.chain, std::vector<VkStructureType>{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT});
        EXPECT_TRUE(recorded.validatesSynchronization);

        // A messenger of the test's own for everything between creation and destruction,
        // queried the way the later parts query the device.
        vk::DebugUtilsMessengerEXT messenger;
        // These are extension functions, so they are called through the instance's dispatcher. The
        // cast works because Vulkan-Hpp structures have the same layout as their C counterparts.
        ASSERT_EQ(instance->instance.createDebugUtilsMessengerEXT(
                      reinterpret_cast<vk::DebugUtilsMessengerCreateInfoEXT const*>(&messengerInfo), nullptr, &messenger,
                      instance->dispatcher),
                  vk::Result::eSuccess);
        VulkanPhysicalDevice const& device = instance->physicalDevices.front();
        EXPECT_TRUE(device.SupportsRequiredVertexAttributeTypes());
        // The description carries a colour format, but the answer is a depth-stencil one. The
        // query is made here so that the validation layer watches it.
        EXPECT_EQ(device.GetOptimalDepthStencilFormat({ImageDimension::Image2D, 64, 64, 0, vk::Format::eR8G8B8A8Unorm, 1, false},
                                                      false)
                      .format,
                  vk::Format::eD24UnormS8Uint);
        // A messenger belongs to its instance and has to go first. The instance is destroyed at
        // the end of this block, and a leftover child object would be reported as an error.
        instance->instance.destroyDebugUtilsMessengerEXT(messenger, nullptr, instance->dispatcher);
    }
    // Checked after the block, so that messages from vkDestroyInstance are counted too.
    EXPECT_EQ(counts.errors, 0);
    EXPECT_EQ(counts.warnings, 0);
    // Puts each warning or error text into the test output, as the counts alone wouldn't say what
    // was reported.
    for (std::string const& text : counts.texts)
        ADD_FAILURE() << text;
    EXPECT_GT(counts.total, 0) << "the messenger heard nothing at all";
}

// The rows lavapipe can't produce, each by one replaced loader entry.
VkResult layerEnumerationResult = VK_SUCCESS;
// How many more calls that fill the list get a short answer. Calls that only ask for the count
// don't use it up.
int incompleteAnswersLeft = 0;
PFN_vkEnumerateInstanceLayerProperties realEnumerateLayers = nullptr;

// Vulkan lists are read in two calls, first with a null array for the count and then with an array
// to fill. A set error answers both, while the shortened list affects only the second.
VKAPI_ATTR VkResult VKAPI_CALL FakeEnumerateLayers(uint32_t* count, VkLayerProperties* layers) {
    if (layerEnumerationResult != VK_SUCCESS)
        return layerEnumerationResult;
    if (layers != nullptr && incompleteAnswersLeft > 0) {
        // The list "grew" between the two calls: hand out one layer fewer than asked for.
        --incompleteAnswersLeft;
        // With two layers the caller gets one and VK_INCOMPLETE. The test for 0 keeps the unsigned
        // count from wrapping around.
        uint32_t fewer = *count > 0 ? *count - 1 : 0;
        // The result of the real call is dropped, because the answer is VK_INCOMPLETE whatever it
        // says.
        realEnumerateLayers(&fewer, layers);
        *count = fewer;
        return VK_INCOMPLETE;
    }
    return realEnumerateLayers(count, layers);
}

// Gives the same answer to the count call and the fill call, so it never needs to look at the
// array.
VKAPI_ATTR VkResult VKAPI_CALL NoLayers(uint32_t* count, VkLayerProperties*) {
    *count = 0;
    return VK_SUCCESS;
}

PFN_vkEnumerateInstanceExtensionProperties realEnumerateExtensions = nullptr;
std::string failingLayer;

// A null layer asks for the extensions that belong to no layer. Such a query is passed on, and the
// null test also has to come before the string comparison.
VKAPI_ATTR VkResult VKAPI_CALL FailOneLayersExtensions(char const* layer, uint32_t* count, VkExtensionProperties* extensions) {
    if (layer != nullptr && failingLayer == layer)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    return realEnumerateExtensions(layer, count, extensions);
}

// Leaves the version unwritten, so a caller must go by the result and not by the value.
VKAPI_ATTR VkResult VKAPI_CALL FailVersionQuery(uint32_t*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST_F(InstanceCreationTest, LayerEnumerationRepeatsWhileIncompleteAndFailsWholeOnOneLayer) {
    Logger silent;
    // Read before any entry is replaced, to have the real list to compare with.
    std::optional<std::vector<VulkanLayer>> const reference = VulkanLayer::EnumerateLayers(silent);
    ASSERT_TRUE(reference);
    // With a single layer, no earlier one could succeed before the last one fails in the final
    // part.
    ASSERT_GE(reference->size(), 2u) << "needs the validation layer and one more";

    ScopedDispatchEntry layers(Default().vkEnumerateInstanceLayerProperties, &FakeEnumerateLayers);
    realEnumerateLayers = layers.original;
    // Two short answers mean that the third attempt succeeds. The counter reaching 0 shows that
    // both were really met with a repetition.
    incompleteAnswersLeft = 2;
    std::optional<std::vector<VulkanLayer>> const repeated = VulkanLayer::EnumerateLayers(silent);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(incompleteAnswersLeft, 0);
    // Equal sizes show that a repetition starts over and doesn't append to the layers from an
    // incomplete answer.
    ASSERT_EQ(repeated->size(), reference->size());
    for (size_t i = 0; i < repeated->size(); ++i)
        EXPECT_EQ((*repeated)[i].properties, (*reference)[i].properties);

    layerEnumerationResult = VK_ERROR_INITIALIZATION_FAILED;
    test::LogCapture log;
    // This call gets the shared logger, because the text it logs is checked next.
    EXPECT_FALSE(VulkanLayer::EnumerateLayers(Logger::Instance()));
    EXPECT_EQ(log.texts.back(), "Enumeration failed, error: ErrorInitializationFailed");
    // The replaced entry stays active for the creation below, which has to get past the list of
    // layers to reach their extensions.
    layerEnumerationResult = VK_SUCCESS;

    // The last layer's extensions fail: the earlier layers don't save the enumeration, nor
    // the instance.
    ScopedDispatchEntry extensions(Default().vkEnumerateInstanceExtensionProperties, &FailOneLayersExtensions);
    realEnumerateExtensions = extensions.original;
    // Choosing the last layer lets those before it finish, which the log must show as well.
    failingLayer = std::string(RequirementNames::View(reference->back().properties.layerName));
    // Removes the failure logged above, which would otherwise satisfy the search for a failed
    // enumeration below.
    log.texts.clear();
    EXPECT_EQ(VulkanInstance::Create(GetTestProduct(), {}), nullptr);
    EXPECT_NE(FindText(log.texts, "Layer extension enumeration completed"), -1);
    EXPECT_NE(FindText(log.texts, "Enumeration failed"), -1);
    EXPECT_EQ(log.texts.back(), "VulkanInstance creation failed, layer enumeration failed but is needed to determine "
                                "which features to use.");
    failingLayer.clear();
}

// An empty layer list and an unknown version are no reason to give up. Creation drops what it
// can't have and logs both findings.
TEST_F(InstanceCreationTest, NoLayersAndNoVersionQueryStillGiveAnInstance) {
    ScopedDispatchEntry layers(Default().vkEnumerateInstanceLayerProperties, &NoLayers);
    ScopedDispatchEntry version(Default().vkEnumerateInstanceVersion, &FailVersionQuery);
    ScopedDispatchEntry create(Default().vkCreateInstance, &RecordingCreateInstance);
    realCreateInstance = create.original;

    VulkanInstanceRequirements requirements;
    requirements.desiredLayers = {"VK_LAYER_KHRONOS_validation"};
    test::LogCapture log;
    std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(GetTestProduct(), requirements);
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(instance->layers.empty());
    // The instance's own requirements are reduced to what is available, so they tell what was
    // really enabled.
    EXPECT_TRUE(instance->requirements.desiredLayers.empty());
    EXPECT_TRUE(recorded.layers.empty());
    EXPECT_TRUE(recorded.chain.empty()) << "no validation features without the validation layer";
    EXPECT_NE(FindText(log.texts, "No supported layers were found"), -1);
    EXPECT_NE(FindText(log.texts, "Failed querying supported vulkan version, most likely the driver is outdated or "
                                  "doesn't support Vulkan at all."),
              -1);
    // Without a known version the line that states it must be absent. A result of npos means that
    // the text doesn't begin with it.
    for (std::string const& text : log.texts)
        EXPECT_EQ(text.rfind("The current system supports Vulkan ", 0), std::string::npos);
}

// Physical-device enumeration of a new instance, reached through the loader's
// vkGetInstanceProcAddr, from which the instance loads its dispatcher.
PFN_vkGetInstanceProcAddr realGetInstanceProcAddr = nullptr;
// Read when the dispatcher looks up the entry, so it must be set before the instance is created.
PFN_vkEnumeratePhysicalDevices fakeEnumeratePhysicalDevices = nullptr;
int destroyedInstances = 0;
// Filled in by the lookup below while an instance loads its dispatcher, so it always belongs to
// the most recent lookup.
PFN_vkDestroyInstance realDestroyInstance = nullptr;

// Counts and still forwards, so that the real instance is released.
VKAPI_ATTR void VKAPI_CALL CountingDestroyInstance(VkInstance instance, VkAllocationCallbacks const* allocator) {
    ++destroyedInstances;
    realDestroyInstance(instance, allocator);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL InterceptingGetInstanceProcAddr(VkInstance instance, char const* name) {
    PFN_vkVoidFunction const real = realGetInstanceProcAddr(instance, name);
    // Lookups without an instance are for global functions and pass through unchanged. Only
    // functions loaded for a created instance are replaced.
    if (instance != VK_NULL_HANDLE && std::strcmp(name, "vkEnumeratePhysicalDevices") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(fakeEnumeratePhysicalDevices);
    if (instance != VK_NULL_HANDLE && std::strcmp(name, "vkDestroyInstance") == 0) {
        // The real function is kept before the wrapper is handed out, since the wrapper needs it
        // on its first call.
        realDestroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(real);
        return reinterpret_cast<PFN_vkVoidFunction>(&CountingDestroyInstance);
    }
    return real;
}

VKAPI_ATTR VkResult VKAPI_CALL NoPhysicalDevices(VkInstance, uint32_t* count, VkPhysicalDevice*) {
    *count = 0;
    return VK_SUCCESS;
}

// Leaves the count unwritten, so a caller has to check the result before using it.
VKAPI_ATTR VkResult VKAPI_CALL FailPhysicalDevices(VkInstance, uint32_t*, VkPhysicalDevice*) {
    return VK_ERROR_INITIALIZATION_FAILED;
}

// Separates two outcomes that both leave no devices: an empty list is accepted, while an error
// makes the whole creation fail.
TEST_F(InstanceCreationTest, PhysicalDeviceEnumerationDecidesTheInstance) {
    ScopedDispatchEntry procAddr(Default().vkGetInstanceProcAddr, &InterceptingGetInstanceProcAddr);
    realGetInstanceProcAddr = procAddr.original;

    // No device is a valid instance; its enumeration logs only its opening and closing.
    fakeEnumeratePhysicalDevices = &NoPhysicalDevices;
    {
        // The block ends the first instance and its log capture before the second creation begins.
        test::LogCapture log;
        std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(GetTestProduct(), {});
        ASSERT_NE(instance, nullptr);
        EXPECT_TRUE(instance->physicalDevices.empty());
        int const first = FindText(log.texts, "Enumerating physical devices");
        ASSERT_GE(first, 0);
        // The closing line follows the opening one directly, so nothing is logged in between when
        // there are no devices.
        EXPECT_EQ(log.texts[static_cast<size_t>(first) + 1], "Physical device enumeration completed");
    }

    // A failed enumeration destroys the instance just made.
    fakeEnumeratePhysicalDevices = &FailPhysicalDevices;
    // The first instance passed through the counting function too when its block ended, so
    // counting starts again here.
    destroyedInstances = 0;
    test::LogCapture log;
    EXPECT_EQ(VulkanInstance::Create(GetTestProduct(), {}), nullptr);
    // Exactly one call: 0 would mean that the new instance leaked, and 2 that it was destroyed
    // twice.
    EXPECT_EQ(destroyedInstances, 1);
    EXPECT_NE(FindText(log.texts, "Enumeration failed, error: ErrorInitializationFailed"), -1);
    EXPECT_EQ(log.texts.back(), "VulkanInstance creation failed, failure enumerating physical devices.");
}

}  // namespace
}  // namespace kesh

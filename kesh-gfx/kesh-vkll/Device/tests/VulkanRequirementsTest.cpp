/*
 * Checks how instance and device requirements gather required and desired names and Vulkan feature
 * structures, and how they are cut down to what a driver offers. The device tests mostly start
 * from one sample set of requirements, change it, then strip it or build an enabled list or chain
 * from it. Small helpers turn names, structure types and raw structure bytes into plain vectors,
 * so a single comparison covers content and order together. No Vulkan instance or device is
 * created: the offered layers, extensions and features are made up by hand.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kesh {
namespace {

using FeatureChain = VulkanDeviceRequirements::FeatureChain;

// Copies into std::string so that a failed comparison prints readable names and the expected lists
// can be written as literals.
std::vector<std::string> Texts(std::vector<String> const& names) {
    return {names.begin(), names.end()};
}

// Comparing raw char pointers would compare addresses. Building a std::string from each one makes
// the tests compare the characters instead.
std::vector<std::string> Texts(std::vector<char const*> const& names) {
    return {names.begin(), names.end()};
}

// Records the order in which the chain visits its structures. This needs no linking, and it can
// differ from the order of the pNext list that Link builds.
std::vector<vk::StructureType> VisitTypes(FeatureChain const& chain) {
    std::vector<vk::StructureType> types;
    chain.ForEach([&](vk::BaseInStructure const& s) { types.push_back(s.sType); });
    return types;
}

// Every structure's bytes in visit order, to tell whether a chain changed at all.
std::vector<std::vector<uint8_t>> Bytes(FeatureChain const& chain) {
    std::vector<std::vector<uint8_t>> bytes;
    chain.ForEachEntry([&](FeatureChain::ConstEntry const& entry) {
        auto const* first = reinterpret_cast<uint8_t const*>(entry.structure);
        // Copies the bytes rather than keeping the pointer, so the result still shows the old
        // state after the chain is modified. The sType and pNext header is included, so a chain
        // that merely got linked would compare as different too.
        bytes.emplace_back(first, first + entry.size);
    });
    return bytes;
}

// The default constructor zeroes the name array and strncpy writes at most size - 1 characters, so
// the last byte stays zero and the name is terminated even when it is cut short.
vk::ExtensionProperties Extension(char const* name) {
    vk::ExtensionProperties properties;
    std::strncpy(properties.extensionName, name, VK_MAX_EXTENSION_NAME_SIZE - 1);
    return properties;
}

vk::LayerProperties Layer(char const* name) {
    vk::LayerProperties properties;
    std::strncpy(properties.layerName, name, VK_MAX_EXTENSION_NAME_SIZE - 1);
    return properties;
}

// The root structure comes first in each chain checked below, even when nothing else is left in
// it, so the expected type lists start with it.
constexpr vk::StructureType kRoot = vk::StructureType::ePhysicalDeviceFeatures2;
constexpr vk::StructureType kVulkan12 = vk::StructureType::ePhysicalDeviceVulkan12Features;
constexpr vk::StructureType kSync2 = vk::StructureType::ePhysicalDeviceSynchronization2Features;
constexpr vk::StructureType kRobustness2 = vk::StructureType::ePhysicalDeviceRobustness2FeaturesEXT;

TEST(VulkanRequirementsTest, RequireAndDesireExtensionKeepEachNameInOneList) {
    VulkanDeviceRequirements device;
    device.DesireExtension("A");
    device.DesireExtension("B");
    device.DesireExtension("A");  // desired twice: no change
    // At this point desired is {A, B}. Requiring A takes it out of there and leaves {B}, so a name
    // isn't listed as both required and desired.
    device.RequireExtension("A");  // moves to the required list
    device.RequireExtension("A");
    device.DesireExtension("A");  // required already: no change
    device.RequireExtension("C");
    // The parentheses around the expected vector are needed: the preprocessor would otherwise
    // split the macro arguments at the commas inside the braces.
    EXPECT_EQ(Texts(device.requiredExtensions), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(Texts(device.desiredExtensions), (std::vector<std::string>{"B"}));

    VulkanInstanceRequirements instance;
    // The lists are public and can be filled directly. RequireExtension must still find and move a
    // name that was put there without DesireExtension.
    instance.desiredExtensions = {"VK_KHR_surface", "VK_EXT_debug_utils"};
    instance.RequireExtension("VK_KHR_surface");
    instance.RequireExtension("VK_KHR_surface");
    EXPECT_EQ(Texts(instance.requiredExtensions), (std::vector<std::string>{"VK_KHR_surface"}));
    EXPECT_EQ(Texts(instance.desiredExtensions), (std::vector<std::string>{"VK_EXT_debug_utils"}));
}

TEST(VulkanRequirementsTest, EnabledListsPutRequiredBeforeDesired) {
    VulkanInstanceRequirements instance;
    instance.requiredLayers = {"L2", "L1"};
    // L1 is in both lists on purpose. The built list is plain required followed by desired, so L1
    // appears twice: {L2, L1, L0, L1}. Neither sorting nor removal of duplicates takes place.
    instance.desiredLayers = {"L0", "L1"};
    instance.requiredExtensions = {"E1", "E2"};
    EXPECT_EQ(Texts(instance.BuildEnabledLayersList()), (std::vector<std::string>{"L2", "L1", "L0", "L1"}));
    EXPECT_EQ(Texts(instance.BuildEnabledExtensionsList()), (std::vector<std::string>{"E1", "E2"}));

    VulkanDeviceRequirements device;
    device.RequireExtension("R");
    device.DesireExtension("D");
    device.desiredLayers = {"V"};
    EXPECT_EQ(Texts(device.BuildEnabledExtensionsList()), (std::vector<std::string>{"R", "D"}));
    EXPECT_EQ(Texts(device.BuildEnabledLayersList()), (std::vector<std::string>{"V"}));
    // The pointers point into the requirements' own names.
    EXPECT_EQ(device.BuildEnabledExtensionsList()[0], device.requiredExtensions[0].GetCString());
}

// Offered names act only as a filter, so the result follows the order of the desired list. Layers
// are offered as A, B but come out as B, A, because that is how they were desired.
TEST(VulkanRequirementsTest, InstanceStripKeepsOfferedDesiredNamesInOrder) {
    VulkanInstanceRequirements requirements;
    requirements.requiredLayers = {"Missing"};
    requirements.desiredLayers = {"VK_LAYER_B", "VK_LAYER_GONE", "VK_LAYER_A"};
    requirements.requiredExtensions = {"VK_KHR_missing"};
    // VK_X_longer starts with the offered name VK_X, so it would survive a prefix match. Its
    // removal shows that whole names are compared.
    requirements.desiredExtensions = {"VK_X", "VK_Y", "VK_X_longer", "VK_Z"};
    std::vector<VulkanLayer> const layers = {{Layer("VK_LAYER_A"), {Extension("VK_Y")}}, {Layer("VK_LAYER_B"), {}}};
    std::vector<vk::ExtensionProperties> const extensions = {Extension("VK_Z"), Extension("VK_X")};

    requirements.StripUnsupportedOptionalRequirements(layers, extensions);
    EXPECT_EQ(Texts(requirements.desiredLayers), (std::vector<std::string>{"VK_LAYER_B", "VK_LAYER_A"}));
    // A layer's own extensions don't count as instance extensions.
    EXPECT_EQ(Texts(requirements.desiredExtensions), (std::vector<std::string>{"VK_X", "VK_Z"}));
    // Required names that the driver doesn't offer stay in place, so stripping can't be used to
    // find out whether the requirements are met.
    EXPECT_EQ(Texts(requirements.requiredLayers), (std::vector<std::string>{"Missing"}));
    EXPECT_EQ(Texts(requirements.requiredExtensions), (std::vector<std::string>{"VK_KHR_missing"}));

    requirements.StripUnsupportedOptionalRequirements({}, {});
    EXPECT_TRUE(requirements.desiredLayers.empty());
    EXPECT_TRUE(requirements.desiredExtensions.empty());
}

// Required: Vulkan 1.2 features and a root feature; desired: the root's wide lines, then
// synchronization-2 and robustness-2, each tied to its extension.
VulkanDeviceRequirements MakeDeviceRequirements() {
    VulkanDeviceRequirements requirements;
    requirements.requiredQueueCapabilities = vk::QueueFlagBits::eGraphics;
    requirements.RequireExtension("VK_KHR_swapchain");
    requirements.requiredLayers = {"VK_LAYER_required"};
    requirements.desiredLayers = {"VK_LAYER_desired"};
    requirements.RequireFeatures(vk::PhysicalDeviceVulkan12Features().setTimelineSemaphore(true));
    // The root structure exists from the start, so its members are set in place through the
    // pointer instead of going through RequireFeatures.
    requirements.requiredFeatures.GetStruct<vk::PhysicalDeviceFeatures2>()->features.setSamplerAnisotropy(true);
    requirements.desiredFeatures.GetStruct<vk::PhysicalDeviceFeatures2>()->features.setWideLines(true);
    requirements.DesireExtension("VK_KHR_synchronization2");
    // The extension name ties this structure to its extension. The pair is recorded in
    // featureExtensions, which stripping uses to decide which structures leave the desired chain.
    requirements.DesireFeatures(vk::PhysicalDeviceSynchronization2Features(true), "VK_KHR_synchronization2");
    requirements.DesireExtension("VK_EXT_robustness2");
    requirements.DesireFeatures(vk::PhysicalDeviceRobustness2FeaturesEXT().setNullDescriptor(true),
                                "VK_EXT_robustness2");
    return requirements;
}

// A second request for a type already in the chain adds its members to the existing structure.
// Robustness-2 first asks for nullDescriptor, then for robustImageAccess2, and ends up with both
// set in one structure. Two structures of one type in a pNext chain would break Vulkan's rule that
// each sType is unique.
TEST(VulkanRequirementsTest, FeatureRequestsOfOneTypeMergeIntoOneStructure) {
    VulkanDeviceRequirements requirements = MakeDeviceRequirements();
    requirements.RequireFeatures(vk::PhysicalDeviceVulkan12Features().setScalarBlockLayout(true));
    requirements.DesireFeatures(vk::PhysicalDeviceRobustness2FeaturesEXT().setRobustImageAccess2(true),
                                "VK_EXT_robustness2");

    auto const* vulkan12 = requirements.requiredFeatures.GetStruct<vk::PhysicalDeviceVulkan12Features>();
    EXPECT_TRUE(vulkan12->timelineSemaphore && vulkan12->scalarBlockLayout);
    EXPECT_FALSE(vulkan12->bufferDeviceAddress);
    auto const* robustness2 = requirements.desiredFeatures.GetStruct<vk::PhysicalDeviceRobustness2FeaturesEXT>();
    EXPECT_TRUE(robustness2->nullDescriptor && robustness2->robustImageAccess2);
    EXPECT_EQ(VisitTypes(requirements.requiredFeatures), (std::vector{kRoot, kVulkan12}));
    EXPECT_EQ(VisitTypes(requirements.desiredFeatures), (std::vector{kRoot, kSync2, kRobustness2}));
    // Asking for the same structure with the same extension again adds no second pair. ASSERT is
    // used because the next lines index into the vector and must not run if it is too short.
    ASSERT_EQ(requirements.featureExtensions.size(), 2u);
    EXPECT_EQ(requirements.featureExtensions[1].extension, "VK_EXT_robustness2");
    EXPECT_EQ(requirements.featureExtensions[1].structureType, kRobustness2);
}

TEST(VulkanRequirementsTest, StripWithNothingOfferedDropsOnlyDesiredEntries) {
    VulkanDeviceRequirements requirements = MakeDeviceRequirements();
    std::vector<std::vector<uint8_t>> const required = Bytes(requirements.requiredFeatures);

    requirements.StripUnsupportedOptionalRequirements({}, {});
    EXPECT_TRUE(requirements.desiredLayers.empty());
    EXPECT_TRUE(requirements.desiredExtensions.empty());
    EXPECT_TRUE(requirements.featureExtensions.empty());
    EXPECT_EQ(VisitTypes(requirements.desiredFeatures), std::vector{kRoot});
    // The root isn't tied to an extension, so it stays along with its wide lines request. This
    // call is given no feature information; feature members are narrowed separately by
    // StripUnsupportedOptionalFeatures.
    EXPECT_TRUE(requirements.desiredFeatures.GetStruct<vk::PhysicalDeviceFeatures2>()->features.wideLines);
    EXPECT_EQ(Texts(requirements.requiredLayers), (std::vector<std::string>{"VK_LAYER_required"}));
    EXPECT_EQ(Texts(requirements.requiredExtensions), (std::vector<std::string>{"VK_KHR_swapchain"}));
    // A byte comparison also catches changes in members that no check names individually.
    EXPECT_EQ(Bytes(requirements.requiredFeatures), required);
    EXPECT_EQ(requirements.requiredQueueCapabilities, vk::QueueFlagBits::eGraphics);
}

TEST(VulkanRequirementsTest, StripDropsTheStructuresOfExtensionsNoLongerDesired) {
    VulkanDeviceRequirements requirements = MakeDeviceRequirements();
    // The device offers this extension below, yet its structure still leaves the desired chain,
    // because the tie is looked up among the desired extensions and the name has moved to the
    // required ones.
    requirements.RequireExtension("VK_KHR_synchronization2");  // required now, no longer desired
    vk::LayerProperties const layers[] = {Layer("VK_LAYER_desired")};
    vk::ExtensionProperties const extensions[] = {Extension("VK_EXT_robustness2"), Extension("VK_KHR_synchronization2")};

    requirements.StripUnsupportedOptionalRequirements(layers, extensions);
    EXPECT_EQ(Texts(requirements.desiredLayers), (std::vector<std::string>{"VK_LAYER_desired"}));
    EXPECT_EQ(Texts(requirements.desiredExtensions), (std::vector<std::string>{"VK_EXT_robustness2"}));
    EXPECT_EQ(VisitTypes(requirements.desiredFeatures), (std::vector{kRoot, kRobustness2}));
    ASSERT_EQ(requirements.featureExtensions.size(), 1u);
    EXPECT_EQ(requirements.featureExtensions[0].structureType, kRobustness2);
}

TEST(VulkanRequirementsTest, StrippedFeatureStructureDesiredAgainTakesItsOldSlot) {
    VulkanDeviceRequirements requirements = MakeDeviceRequirements();
    // Measures from the root instead of keeping an address, so the result holds even if the
    // chain's storage moves. Both pointers are looked up anew on each call, and the structure must
    // be in the chain at that time.
    auto const offsetOf = [&](vk::StructureType type) {
        return reinterpret_cast<uint8_t const*>(requirements.desiredFeatures.FindEntry(type)->structure) -
               reinterpret_cast<uint8_t const*>(requirements.desiredFeatures.GetStruct<vk::PhysicalDeviceFeatures2>());
    };
    ptrdiff_t const sync2Offset = offsetOf(kSync2);
    size_t const bufferSize = requirements.desiredFeatures.GetBufferSize();

    requirements.StripUnsupportedOptionalRequirements({}, {});
    requirements.DesireExtension("VK_KHR_synchronization2");
    requirements.DesireFeatures(vk::PhysicalDeviceSynchronization2Features(true), "VK_KHR_synchronization2");
    EXPECT_EQ(offsetOf(kSync2), sync2Offset);
    // Robustness-2 is not desired again, yet the size equals that of the full chain. Stripping
    // therefore keeps the storage of dropped structures, and adding one back doesn't append a new
    // slot.
    EXPECT_EQ(requirements.desiredFeatures.GetBufferSize(), bufferSize);
    EXPECT_EQ(VisitTypes(requirements.desiredFeatures), (std::vector{kRoot, kSync2}));
    ASSERT_EQ(requirements.featureExtensions.size(), 1u);
}

TEST(VulkanRequirementsTest, StripUnsupportedOptionalFeaturesKeepsOnlyWhatTheDeviceHas) {
    VulkanDeviceRequirements requirements = MakeDeviceRequirements();
    requirements.DesireFeatures(vk::PhysicalDeviceRobustness2FeaturesEXT().setRobustBufferAccess2(true),
                                "VK_EXT_robustness2");
    // The device fills a linked copy of the desired chain; it lacks synchronization-2
    // entirely and has robust buffer access 2 but no null descriptor.
    FeatureChain supported(vk::PhysicalDeviceFeatures2().setFeatures(vk::PhysicalDeviceFeatures().setWideLines(true)));
    supported.AddStruct(vk::PhysicalDeviceRobustness2FeaturesEXT().setRobustBufferAccess2(true));
    // Linking gives the supported root a non-null pNext, as in a chain filled by a driver. Without
    // it, the header check at the end of the test would have nothing to catch.
    supported.Link();

    requirements.StripUnsupportedOptionalFeatures(supported);
    auto const& desired = requirements.desiredFeatures;
    EXPECT_TRUE(desired.GetStruct<vk::PhysicalDeviceFeatures2>()->features.wideLines);
    EXPECT_TRUE(desired.GetStruct<vk::PhysicalDeviceSynchronization2Features>()->synchronization2);
    auto const* robustness2 = desired.GetStruct<vk::PhysicalDeviceRobustness2FeaturesEXT>();
    // Members are narrowed one by one: the request was nullDescriptor and robustBufferAccess2, the
    // device reports only the latter, so only that one remains set.
    EXPECT_TRUE(robustness2->robustBufferAccess2);
    EXPECT_FALSE(robustness2->nullDescriptor);
    // The headers stay unlinked, whatever the filled chain's pNext held.
    desired.ForEach([](vk::BaseInStructure const& s) { EXPECT_EQ(s.pNext, nullptr); });
}

TEST(VulkanRequirementsTest, EnabledFeaturesChainIsTheUnionAndLeavesBothChains) {
    VulkanDeviceRequirements requirements = MakeDeviceRequirements();
    // Puts Vulkan 1.2 features in the desired chain as well, so that the union has to merge a
    // structure other than the root that both chains hold.
    requirements.DesireFeatures(vk::PhysicalDeviceVulkan12Features().setDrawIndirectCount(true), "VK_KHR_draw");
    std::vector<std::vector<uint8_t>> const required = Bytes(requirements.requiredFeatures);
    std::vector<std::vector<uint8_t>> const desired = Bytes(requirements.desiredFeatures);

    FeatureChain enabled = requirements.BuildEnabledFeaturesChain();
    EXPECT_EQ(Bytes(requirements.requiredFeatures), required);
    EXPECT_EQ(Bytes(requirements.desiredFeatures), desired);

    // Structures of the required chain come first, followed by those found only in the desired
    // chain. Vulkan 1.2 features keep their required position although they were the last to be
    // desired.
    EXPECT_EQ(VisitTypes(enabled), (std::vector{kRoot, kVulkan12, kSync2, kRobustness2}));
    auto const& root = enabled.GetStruct<vk::PhysicalDeviceFeatures2>()->features;
    // Anisotropy comes from the required root and wide lines from the desired one, so both being
    // set proves that the roots were merged rather than one replacing the other.
    EXPECT_TRUE(root.samplerAnisotropy && root.wideLines);
    EXPECT_FALSE(root.geometryShader);
    auto const* vulkan12 = enabled.GetStruct<vk::PhysicalDeviceVulkan12Features>();
    EXPECT_TRUE(vulkan12->timelineSemaphore && vulkan12->drawIndirectCount);
    EXPECT_FALSE(enabled.FindEntry(kVulkan12)->separatelyHeld);
    // Desired only: held apart, with the desired values.
    EXPECT_TRUE(enabled.FindEntry(kSync2)->separatelyHeld);
    EXPECT_TRUE(enabled.GetStruct<vk::PhysicalDeviceSynchronization2Features>()->synchronization2);
    EXPECT_TRUE(enabled.GetStruct<vk::PhysicalDeviceRobustness2FeaturesEXT>()->nullDescriptor);

    auto const* root2 = enabled.Link();
    std::vector<vk::StructureType> linked;
    // Vulkan structures of this kind all begin with sType and pNext, so the list can be walked
    // through the base type without knowing the actual structures.
    for (auto const* s = reinterpret_cast<vk::BaseInStructure const*>(root2); s != nullptr; s = s->pNext)
        linked.push_back(s->sType);
    // Behind the root, the linked order is the reverse of the visit order. Vulkan gives no meaning
    // to the order of a pNext chain, so this is harmless.
    EXPECT_EQ(linked, (std::vector{kRoot, kRobustness2, kSync2, kVulkan12}));
}

TEST(VulkanRequirementsTest, AreFeaturesEnabledAsksEitherChain) {
    VulkanDeviceRequirements requirements = MakeDeviceRequirements();
    struct Case { char const* what; vk::PhysicalDeviceVulkan12Features wanted; bool enabled; };
    Case const cases[] = {
        {"nothing wanted", vk::PhysicalDeviceVulkan12Features(), true},
        {"required member", vk::PhysicalDeviceVulkan12Features().setTimelineSemaphore(true), true},
        {"member of neither", vk::PhysicalDeviceVulkan12Features().setShaderInt8(true), false},
        {"one of two missing",
         vk::PhysicalDeviceVulkan12Features().setTimelineSemaphore(true).setShaderInt8(true), false},
    };
    for (Case const& c : cases) {
        // The cases share the same check, so the trace is what tells in a failure message which
        // one went wrong.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(requirements.AreFeaturesEnabled(c.wanted), c.enabled);
    }

    // Split across both chains, the members still count together.
    requirements.DesireFeatures(vk::PhysicalDeviceVulkan12Features().setShaderInt8(true), "VK_KHR_shader_int8");
    // Required holds timelineSemaphore and desired now holds shaderInt8. Neither chain covers the
    // request alone, so asking them one after the other for the full set would wrongly give false.
    EXPECT_TRUE(requirements.AreFeaturesEnabled(
        vk::PhysicalDeviceVulkan12Features().setTimelineSemaphore(true).setShaderInt8(true)));

    // Held by neither chain: only an empty request is met.
    VulkanDeviceRequirements empty;
    // Even a default request has a non-zero sType, so the header must not count as a wanted
    // feature. Only set members do, and with none set there is nothing to miss.
    EXPECT_TRUE(empty.AreFeaturesEnabled(vk::PhysicalDeviceVulkan12Features()));
    EXPECT_FALSE(empty.AreFeaturesEnabled(vk::PhysicalDeviceVulkan12Features().setTimelineSemaphore(true)));
}

// The sample requirements already tie this structure to VK_KHR_synchronization2. A structure can
// have only one extension deciding whether it is stripped, so a second name stops the program.
// EXPECT_DEATH runs the call in a child process and matches the text against its stderr;
// GoogleTest runs suites named with the DeathTest ending before the others.
TEST(VulkanRequirementsDeathTest, OneFeatureStructureTiedToTwoExtensionsStops) {
    VulkanDeviceRequirements requirements = MakeDeviceRequirements();
    EXPECT_DEATH(requirements.DesireFeatures(vk::PhysicalDeviceSynchronization2Features(true), "VK_other"),
                 "cannot be tied to 'VK_other' too");
}

}  // namespace
}  // namespace kesh

// Image barriers: every row of the layout tables with its warnings, recorded on real images
// with vkCmdPipelineBarrier2 under the validation layer.
#include "kesh-gfx/kesh-vkll/Images/BarrierFactory.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestCommands.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include <gtest/gtest.h>

#if defined(KESH_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Layout = vk::ImageLayout;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// Picks the image a row is tried on, and through GetFormat and GetAspect its format and the aspect
// expected in the barrier.
enum class Target { Colour, Depth, DepthOnly, X8Depth };

// One case: the arguments for the barrier factory, then the masks and warnings it has to answer
// with. The table fills the fields by position, so a new field or a changed order must be followed
// in every row.
struct Row {
    char const* name;
    // Chooses CreateWriteBarrier when true and CreateReadBarrier when false, and with it the
    // ending of the expected warning.
    bool write;
    Target target;
    Layout oldLayout;
    Layout newLayout;
    // The stages handed to the factory, not an expected value. The result may ignore them: a read
    // barrier to the transfer source layout is given the fragment shader and must still come back
    // with the transfer stage.
    vk::PipelineStageFlags2 stages;
    // Matters for write rows alone, as CreateReadBarrier takes no such argument. On a new colour
    // attachment it turns the expected destination access from attachment write into attachment
    // read.
    bool readAccess;
    // Empty together with srcAccess for write barriers from the undefined layout, which have no
    // earlier contents to wait for. A read barrier from undefined expects all commands instead,
    // and a warning.
    vk::PipelineStageFlags2 srcStage;
    vk::AccessFlags2 srcAccess;
    vk::PipelineStageFlags2 dstStage;
    vk::AccessFlags2 dstAccess;
    // How often the same warning is expected, once for each side of the transition the factory has
    // no entry for. Present to general for reading knows neither side, so it expects 2.
    int warnings;
    // Whether the pair is a valid barrier on such an image, recorded under validation.
    bool recorded;
};

// Expected as the source where the old layout says that shaders used the image but not which ones,
// as in the read barriers out of the general and shader read layouts.
constexpr vk::PipelineStageFlags2 kShaderStages = Stage::eVertexShader | Stage::eFragmentShader | Stage::eComputeShader;
// Write barriers into a depth attachment are given both test stages and must return both. The read
// barrier out of one waits for the late tests alone.
constexpr vk::PipelineStageFlags2 kDepthTests = Stage::eEarlyFragmentTests | Stage::eLateFragmentTests;

// clang-format off
Row const kRows[] = {
    // Read barriers.
    {"colour attachment to fragment read", false, Target::Colour, Layout::eColorAttachmentOptimal, Layout::eShaderReadOnlyOptimal,
     Stage::eFragmentShader, false, Stage::eColorAttachmentOutput, Access::eColorAttachmentWrite, Stage::eFragmentShader, Access::eShaderRead, 0, true},
    {"general to compute read", false, Target::Colour, Layout::eGeneral, Layout::eShaderReadOnlyOptimal,
     Stage::eComputeShader, false, kShaderStages, Access::eShaderWrite, Stage::eComputeShader, Access::eShaderRead, 0, true},
    {"depth attachment to fragment read", false, Target::Depth, Layout::eDepthStencilAttachmentOptimal, Layout::eShaderReadOnlyOptimal,
     Stage::eFragmentShader, false, Stage::eLateFragmentTests, Access::eDepthStencilAttachmentWrite, Stage::eFragmentShader, Access::eShaderRead, 0, true},
    {"shader read to transfer source ignores the stages", false, Target::Colour, Layout::eShaderReadOnlyOptimal, Layout::eTransferSrcOptimal,
     Stage::eFragmentShader, false, kShaderStages, Access::eShaderRead, Stage::eTransfer, Access::eTransferRead, 0, true},
    {"transfer source to vertex read", false, Target::Colour, Layout::eTransferSrcOptimal, Layout::eShaderReadOnlyOptimal,
     Stage::eVertexShader, false, Stage::eTransfer, Access::eTransferRead, Stage::eVertexShader, Access::eShaderRead, 0, true},
    {"undefined to read", false, Target::Colour, Layout::eUndefined, Layout::eShaderReadOnlyOptimal,
     Stage::eFragmentShader, false, Stage::eAllCommands, {}, Stage::eFragmentShader, Access::eShaderRead, 1, true},
    {"transfer destination to transfer source", false, Target::Colour, Layout::eTransferDstOptimal, Layout::eTransferSrcOptimal,
     Stage::eFragmentShader, false, Stage::eAllCommands, {}, Stage::eTransfer, Access::eTransferRead, 1, true},
    {"present to general, both sides unknown", false, Target::Colour, Layout::ePresentSrcKHR, Layout::eGeneral,
     Stage::eFragmentShader, false, Stage::eAllCommands, {}, Stage::eAllCommands, {}, 2, true},
    // Write barriers.
    {"new colour attachment", true, Target::Colour, Layout::eUndefined, Layout::eColorAttachmentOptimal,
     Stage::eColorAttachmentOutput, false, {}, {}, Stage::eColorAttachmentOutput, Access::eColorAttachmentWrite, 0, true},
    {"new colour attachment, read", true, Target::Colour, Layout::eUndefined, Layout::eColorAttachmentOptimal,
     Stage::eColorAttachmentOutput, true, {}, {}, Stage::eColorAttachmentOutput, Access::eColorAttachmentRead, 0, true},
    {"sampled to colour attachment", true, Target::Colour, Layout::eShaderReadOnlyOptimal, Layout::eColorAttachmentOptimal,
     Stage::eColorAttachmentOutput, false, Stage::eAllGraphics, Access::eShaderRead, Stage::eColorAttachmentOutput, Access::eColorAttachmentWrite, 0, true},
    {"sampled to general write", true, Target::Colour, Layout::eShaderReadOnlyOptimal, Layout::eGeneral,
     Stage::eComputeShader, false, Stage::eAllGraphics, Access::eShaderRead, Stage::eComputeShader, Access::eShaderWrite, 0, true},
    {"sampled to general read", true, Target::Colour, Layout::eShaderReadOnlyOptimal, Layout::eGeneral,
     Stage::eFragmentShader, true, Stage::eAllGraphics, Access::eShaderRead, Stage::eFragmentShader, Access::eShaderRead, 0, true},
    {"new depth attachment", true, Target::Depth, Layout::eUndefined, Layout::eDepthStencilAttachmentOptimal,
     kDepthTests, false, {}, {}, kDepthTests, Access::eDepthStencilAttachmentWrite, 0, true},
    {"new depth attachment, read", true, Target::Depth, Layout::eUndefined, Layout::eDepthStencilAttachmentOptimal,
     kDepthTests, true, {}, {}, kDepthTests, Access::eDepthStencilAttachmentRead, 0, true},
    {"new depth-only attachment", true, Target::DepthOnly, Layout::eUndefined, Layout::eDepthStencilAttachmentOptimal,
     kDepthTests, false, {}, {}, kDepthTests, Access::eDepthStencilAttachmentWrite, 0, true},
    {"presented to colour attachment", true, Target::Colour, Layout::ePresentSrcKHR, Layout::eColorAttachmentOptimal,
     Stage::eColorAttachmentOutput, false, Stage::eAllCommands, {}, Stage::eColorAttachmentOutput, Access::eColorAttachmentWrite, 1, true},
    {"general to transfer destination, both sides unknown", true, Target::Colour, Layout::eGeneral, Layout::eTransferDstOptimal,
     Stage::eTransfer, false, Stage::eAllCommands, {}, Stage::eAllCommands, {}, 2, true},
    {"depth layout on a colour image", true, Target::Colour, Layout::eUndefined, Layout::eDepthStencilAttachmentOptimal,
     kDepthTests, false, {}, {}, Stage::eAllCommands, {}, 1, false},
    {"colour layout on a depth image", true, Target::Depth, Layout::eUndefined, Layout::eColorAttachmentOptimal,
     Stage::eColorAttachmentOutput, false, {}, {}, Stage::eAllCommands, {}, 1, false},
    {"X8_D24 is no depth format here", true, Target::X8Depth, Layout::eUndefined, Layout::eDepthStencilAttachmentOptimal,
     kDepthTests, false, {}, {}, Stage::eAllCommands, {}, 1, false},
};
// clang-format on

vk::Format GetFormat(Target target) {
    // No default label, so a compiler can warn when a new target is not handled. X8Depth leaves
    // the switch for the return at the end, which also gives the function a value on every path.
    switch (target) {
        case Target::Colour:
            return vk::Format::eR8G8B8A8Unorm;
        case Target::Depth:
            return vk::Format::eD24UnormS8Uint;
        case Target::DepthOnly:
            return vk::Format::eD32Sfloat;
        case Target::X8Depth:
            break;
    }
    return vk::Format::eX8D24UnormPack32;
}

vk::ImageAspectFlags GetAspect(Target target) {
    // Spelled out here instead of calling ImageFormat::GetAspectFlags, so the test does not check
    // that function against itself. X8Depth expects the colour aspect, in line with its row, where
    // the format is not treated as a depth format.
    switch (target) {
        case Target::Depth:
            return vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
        case Target::DepthOnly:
            return vk::ImageAspectFlagBits::eDepth;
        case Target::Colour:
        case Target::X8Depth:
            break;
    }
    return vk::ImageAspectFlagBits::eColor;
}

// The text names both layouts but not which side was unknown, so a row with two warnings expects
// two equal strings.
std::string WarningOf(Row const& row) {
    return "Unknown layout transition requested. From " + vk::to_string(row.oldLayout) + " to " +
           vk::to_string(row.newLayout) + (row.write ? " for writing." : " for reading.") +
           " Using conservative synchronization.";
}

// Warnings are logged during this call, so a log capture has to exist before it.
vk::ImageMemoryBarrier2 CreateBarrier(Row const& row, VulkanImage const& image) {
    return row.write ? BarrierFactory::CreateWriteBarrier(image, row.oldLayout, row.newLayout, row.stages, row.readAccess)
                     : BarrierFactory::CreateReadBarrier(image, row.oldLayout, row.newLayout, row.stages);
}

// Counts what the validation layer reports at warning severity and above.
VKAPI_ATTR VkBool32 VKAPI_CALL KeepMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
                                           VkDebugUtilsMessengerCallbackDataEXT const* data, void* user) {
    // The severity bits grow with severity, so one comparison keeps warnings and errors and drops
    // verbose and info messages.
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
        static_cast<std::vector<std::string>*>(user)->push_back(data->pMessage != nullptr ? data->pMessage : "");
    // The Vulkan rules ask for false here. True would make the call that caused the message fail,
    // and the test would then see an effect of its own callback.
    return VK_FALSE;
}

// An instance with the validation layer and a device that requires synchronization2, so
// that the barriers are recorded as the frame graph records them.
class BarrierFactoryTest : public ::testing::Test {
protected:
    // Goes from instance to messenger to device, so the messenger already listens while the device
    // is made. A failed assertion returns at once and leaves the later members null, which
    // TearDown relies on.
    void SetUp() override {
#if defined(KESH_ADDRESS_SANITIZER)
        // Debian's validation layer loses a few small objects of a device it validated; they
        // are its own, so LeakSanitizer overlooks what is allocated while it runs. Our own
        // objects here are checked for leaks by the tests that run without the layer.
        __lsan_disable();
#endif
        // The layer is a requirement, so a machine without it stops at the assertion below instead
        // of passing with nothing validated.
        VulkanInstanceRequirements instanceRequirements;
        instanceRequirements.requiredLayers = {"VK_LAYER_KHRONOS_validation"};
        instanceRequirements.requiredExtensions = {"VK_EXT_debug_utils"};
        instance = VulkanInstance::Create(test::GetTestProduct(), instanceRequirements);
        ASSERT_NE(instance, nullptr) << "the validation layer (vulkan-validationlayers) and lavapipe are needed";

        // The address of messages travels as user data to KeepMessage, so the vector must stay in
        // place and outlive the messenger. TearDown destroys the messenger while the fixture's
        // members still exist.
        vk::DebugUtilsMessengerCreateInfoEXT const messengerInfo(
            {}, vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning | vk::DebugUtilsMessageSeverityFlagBitsEXT::eError,
            vk::DebugUtilsMessageTypeFlagBitsEXT::eGeneral | vk::DebugUtilsMessageTypeFlagBitsEXT::eValidation,
            &KeepMessage, &messages);
        ASSERT_EQ(instance->instance.createDebugUtilsMessengerEXT(&messengerInfo, nullptr, &messenger, instance->dispatcher),
                  vk::Result::eSuccess);

        VulkanDeviceRequirements requirements;
        // The extension brings the command, but it may be recorded only when the feature is
        // switched on as well, hence the feature structure below.
        requirements.RequireExtension("VK_KHR_synchronization2");
        // The present layout used by some rows belongs to this extension, and validation would
        // object to it on a device without it.
        requirements.RequireExtension("VK_KHR_swapchain");
        vk::PhysicalDeviceSynchronization2FeaturesKHR synchronization2;
        synchronization2.synchronization2 = VK_TRUE;
        requirements.RequireFeatures(synchronization2);
        deviceID = instance->OpenDevice(requirements, nullptr);
        // The device stays with the instance and this is a borrowed pointer. A device that could
        // not be opened shows up as null here.
        device = instance->devices.Find(deviceID);
        ASSERT_NE(device, nullptr);
    }

    // Runs after a failed SetUp too, so each step checks what exists. Without an instance, device
    // and messenger are still null and the instance is not touched. The order is the reverse of
    // SetUp, because device and messenger both have to go before their instance.
    void TearDown() override {
        if (device != nullptr)
            instance->CloseDevice(deviceID);
        if (messenger)
            instance->instance.destroyDebugUtilsMessengerEXT(messenger, nullptr, instance->dispatcher);
        // Destroyed here and not with the fixture's members, so that the layer's work at shutdown
        // still falls inside the stretch LeakSanitizer overlooks.
        instance.reset();
#if defined(KESH_ADDRESS_SANITIZER)
        // Pairs with the disable in SetUp. The two calls nest by count, so one left out would
        // switch leak checks off for the tests that follow.
        __lsan_enable();
#endif
    }

    // Makes an image with memory and views for one of the targets that are really recorded. The
    // test gives X8Depth a wrapper without an image instead.
    std::unique_ptr<VulkanImage> MakeImage(Target target) const {
        bool const colour = target == Target::Colour;
        // A barrier may name a layout only if the image was made with the matching usage. The set
        // therefore covers the sampled, transfer and attachment layouts of the recorded rows, with
        // the attachment kind following the format.
        vk::ImageUsageFlags const usage =
            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
            (colour ? vk::ImageUsageFlagBits::eColorAttachment : vk::ImageUsageFlagBits::eDepthStencilAttachment);
        auto image = std::make_unique<VulkanImage>(
            *device, ImageFormat{ImageDimension::Image2D, 64, 64, 0, GetFormat(target), 0, false}, vk::SampleCountFlagBits::e1);
        // EXPECT instead of ASSERT, because the fatal form returns without a value and does not
        // compile in a function that returns one.
        EXPECT_TRUE(image->CreateImageAndBindNewMemory(usage));
        EXPECT_TRUE(image->CreateImageViews());
        return image;
    }

    std::unique_ptr<VulkanInstance> instance;
    vk::DebugUtilsMessengerEXT messenger;
    std::vector<std::string> messages;
    LogicalDeviceID deviceID;
    // Stays null until SetUp has opened the device, which tells TearDown whether there is one to
    // close.
    VulkanLogicalDevice* device = nullptr;
};

// Takes each row through two checks: the barrier's fields against the table, then, where the row
// allows it, recording the barrier while the validation layer listens.
TEST_F(BarrierFactoryTest, EveryRowHasItsMasksAndWarningsAndPassesValidation) {
    // Locals of the test, so the images are destroyed before TearDown closes the device they were
    // made on.
    std::unique_ptr<VulkanImage> const colour = MakeImage(Target::Colour);
    std::unique_ptr<VulkanImage> const depth = MakeImage(Target::Depth);
    std::unique_ptr<VulkanImage> const depthOnly = MakeImage(Target::DepthOnly);
    // Never created: the barrier only reads the handle and the format.
    VulkanImage const x8Depth(*device, ImageFormat{ImageDimension::Image2D, 64, 64, 0, GetFormat(Target::X8Depth), 0, false},
                              vk::Image(), {});
    // The return type is written out so the lambda returns a reference. Deduced, it would be a
    // copy, which VulkanImage forbids.
    auto const imageFor = [&](Target target) -> VulkanImage const& {
        switch (target) {
            case Target::Colour:
                return *colour;
            case Target::Depth:
                return *depth;
            case Target::DepthOnly:
                return *depthOnly;
            case Target::X8Depth:
                break;
        }
        return x8Depth;
    };

    test::VulkanTestCommands commands(*device);
    vk::DispatchLoaderDynamic const& d = device->GetDispatcher();
    // The entry is null when the extension was not loaded, and the recording below would then call
    // through a null pointer.
    ASSERT_NE(d.vkCmdPipelineBarrier2KHR, nullptr);
    // Drops what SetUp and the creation of the images reported, so the messages read in the loop
    // belong to the row that caused them.
    messages.clear();
    for (Row const& row : kRows) {
        SCOPED_TRACE(row.name);
        VulkanImage const& image = imageFor(row.target);
        // A new capture for each row, alive before the barrier is built, so the warnings of one
        // row are not counted for the next.
        test::LogCapture log;
        vk::ImageMemoryBarrier2 const barrier = CreateBarrier(row, image);
        // A vector of that many equal strings. With 0 warnings it is empty, so quiet rows also
        // check that nothing was logged.
        EXPECT_EQ(log.texts, std::vector<std::string>(row.warnings, WarningOf(row)));

        EXPECT_EQ(barrier.pNext, nullptr);
        EXPECT_EQ(barrier.srcStageMask, row.srcStage);
        EXPECT_EQ(barrier.srcAccessMask, row.srcAccess);
        EXPECT_EQ(barrier.dstStageMask, row.dstStage);
        EXPECT_EQ(barrier.dstAccessMask, row.dstAccess);
        EXPECT_EQ(barrier.oldLayout, row.oldLayout);
        EXPECT_EQ(barrier.newLayout, row.newLayout);
        // Both families ignored means the barrier moves no ownership between queues.
        EXPECT_EQ(barrier.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_EQ(barrier.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        // For X8Depth both sides are the null handle.
        EXPECT_EQ(barrier.image, image.GetImage());
        // The remaining-levels and remaining-layers constants make the barrier cover the whole
        // image, whatever its size. The aspect comes from the table's target, so a depth and
        // stencil format must name both.
        EXPECT_EQ(barrier.subresourceRange, vk::ImageSubresourceRange(GetAspect(row.target), 0, VK_REMAINING_MIP_LEVELS, 0,
                                                                      VK_REMAINING_ARRAY_LAYERS));

        // The unrecorded rows pair a layout with an image that does not suit it, or have no image
        // at all. Validation would rightly complain, so only their masks and warnings are checked.
        if (!row.recorded)
            continue;
        // Keeps a pointer to the barrier and not a copy, so barrier must live until the command is
        // recorded.
        vk::DependencyInfo const dependency({}, {}, {}, barrier);
        commands.Get().pipelineBarrier2KHR(dependency, d);
        // The layer checks these barriers as they are recorded, so nothing is submitted. The
        // images were not brought into the rows' old layouts, and running the commands would start
        // from a layout they are not in.
        commands.Discard();
        // Each message becomes its own failure, printed with the row's name by the trace above.
        for (std::string const& message : messages)
            ADD_FAILURE() << message;
        // Otherwise one bad row would be reported again for every row after it.
        messages.clear();
    }
}

}  // namespace
}  // namespace kesh

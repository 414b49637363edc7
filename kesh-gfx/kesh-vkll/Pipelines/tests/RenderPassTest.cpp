// Render passes and framebuffers on lavapipe: what reaches the driver, recorded by replacing
// its entries in the dispatcher, and a triangle drawn and read back.
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanFramebuffer.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Pipelines/tests/ValidatedDeviceTest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kesh {
namespace {

using test::ScopedDispatchEntry;
using Attachment = RenderPassLayout::Attachment;
using Samples = vk::SampleCountFlagBits;
using Layout = vk::ImageLayout;
using Load = vk::AttachmentLoadOp;
using Store = vk::AttachmentStoreOp;

using RenderPassTest = test::ValidatedDeviceTest;

// What one vkCreateRenderPass2 call was given.
struct RecordedRenderPass {
    // Copied by value, so it outlives the create call; any pNext pointer inside the copies does
    // not and must not be followed.
    std::vector<VkAttachmentDescription2> descriptions;
    // Indices into `descriptions`, in the order of the subpass's colour attachments.
    std::vector<uint32_t> colorReferences;
    // Stays empty when the subpass has no resolve array at all, as in the one-sample cases.
    std::vector<uint32_t> resolveReferences;
    // Empty when the subpass gives no depth-stencil pointer; otherwise the index that pointer
    // refers to, which may itself be VK_ATTACHMENT_UNUSED.
    std::optional<uint32_t> depthStencilReference;
    std::optional<uint32_t> depthStencilResolveReference;
    VkResolveModeFlagBits depthResolveMode = VK_RESOLVE_MODE_NONE;
    VkResolveModeFlagBits stencilResolveMode = VK_RESOLVE_MODE_NONE;
    int calls = 0;
};

// Global because a driver entry is a plain function pointer with no room for user data. It holds
// the latest recorded call only.
RecordedRenderPass recordedPass;
// Must be set before the first call that reaches RecordRenderPass, which forwards through it
// without a null check.
PFN_vkCreateRenderPass2 realCreateRenderPass2 = nullptr;

// Takes the place of vkCreateRenderPass2: copies the parts the test compares, then calls the real
// entry, so the caller still gets a usable pass. Everything behind `info` belongs to the caller
// and is only good during the call, hence the copies. The checks here are EXPECT and not ASSERT,
// because ASSERT needs a function that returns void.
VKAPI_ATTR VkResult VKAPI_CALL RecordRenderPass(VkDevice device, VkRenderPassCreateInfo2 const* info,
                                                VkAllocationCallbacks const* allocator, VkRenderPass* pass) {
    RecordedRenderPass& r = recordedPass;
    // Clears the lists and optionals of the previous call; without this the push_back calls below
    // would append to the last case's references.
    r = {};
    r.calls = 1;
    r.descriptions.assign(info->pAttachments, info->pAttachments + info->attachmentCount);
    EXPECT_EQ(info->subpassCount, 1u);
    EXPECT_EQ(info->dependencyCount, 0u);
    VkSubpassDescription2 const& subpass = info->pSubpasses[0];
    for (uint32_t i = 0; i < subpass.colorAttachmentCount; ++i) {
        r.colorReferences.push_back(subpass.pColorAttachments[i].attachment);
        EXPECT_EQ(subpass.pColorAttachments[i].layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        // When present, the resolve array has one entry per colour attachment, so the same index
        // serves both. For one four-sample colour attachment this records colour reference 1 and
        // resolve reference 0.
        if (subpass.pResolveAttachments != nullptr)
            r.resolveReferences.push_back(subpass.pResolveAttachments[i].attachment);
    }
    if (subpass.pDepthStencilAttachment != nullptr)
        r.depthStencilReference = subpass.pDepthStencilAttachment->attachment;
    // Only the first structure of the chain is looked at, and the cast is unchecked until sType is
    // compared below. A structure chained in front of it would make that comparison fail.
    auto const* resolve = static_cast<VkSubpassDescriptionDepthStencilResolve const*>(subpass.pNext);
    EXPECT_NE(resolve, nullptr) << "the depth-stencil resolve is always chained";
    if (resolve != nullptr) {
        EXPECT_EQ(resolve->sType, VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_DEPTH_STENCIL_RESOLVE);
        // A null attachment leaves the optional empty, but the modes are recorded either way, so
        // the test can also check that they are NONE when nothing is resolved.
        if (resolve->pDepthStencilResolveAttachment != nullptr)
            r.depthStencilResolveReference = resolve->pDepthStencilResolveAttachment->attachment;
        r.depthResolveMode = resolve->depthResolveMode;
        r.stencilResolveMode = resolve->stencilResolveMode;
    }
    return realCreateRenderPass2(device, info, allocator, pass);
}

// The columns of one attachment description a case checks.
struct Described {
    vk::Format format;
    Samples samples;
    Load loadOp;
    Store storeOp;
    Load stencilLoadOp;
    Store stencilStoreOp;
    // Undefined lets the driver drop the old contents, which suits cleared attachments; an
    // attachment that is loaded has to name the layout it is really in.
    Layout initialLayout;
    Layout finalLayout;
};

// Compares the descriptions one by one, in order. A wrong count ends this helper before it can
// index past the end of `actual`, but the calling test goes on with its other checks.
void ExpectDescriptions(std::vector<VkAttachmentDescription2> const& actual, std::vector<Described> const& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("attachment " + std::to_string(i));
        // The C++ wrapper turns the plain C enums into the types `Described` uses, so both sides
        // can be compared directly.
        vk::AttachmentDescription2 const a(actual[i]);
        Described const& e = expected[i];
        EXPECT_EQ(a.format, e.format);
        EXPECT_EQ(a.samples, e.samples);
        EXPECT_EQ(a.loadOp, e.loadOp);
        EXPECT_EQ(a.storeOp, e.storeOp);
        EXPECT_EQ(a.stencilLoadOp, e.stencilLoadOp);
        EXPECT_EQ(a.stencilStoreOp, e.stencilStoreOp);
        EXPECT_EQ(a.initialLayout, e.initialLayout);
        EXPECT_EQ(a.finalLayout, e.finalLayout);
    }
}

// GCC 12 at -O2 takes the small vectors inside this table's layouts for uninitialised once the
// table's construction is inlined; they are not. (clang has no such warning.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Builds a pass from each layout in the table and compares what the recorder saw with the expected
// columns. The expected order is the one-sample colour image, its multisample partner if there is
// one, then the same pair for depth-stencil, and the references are indices into that order.
TEST_F(RenderPassTest, AttachmentsReferencesAndResolvesFollowTheLayout) {
    constexpr vk::Format present = vk::Format::eB8G8R8A8Unorm;
    constexpr vk::Format color = vk::Format::eR8G8B8A8Unorm;
    constexpr vk::Format depth = vk::Format::eD24UnormS8Uint;
    Attachment const toPresent{present, Layout::ePresentSrcKHR, Load::eClear};
    Attachment const loaded{color, Layout::eShaderReadOnlyOptimal, Load::eLoad};
    Attachment const depthStencil{depth, Layout::eDepthStencilAttachmentOptimal, Load::eClear};
    constexpr Load dontCare = Load::eDontCare;
    constexpr Layout undefined = Layout::eUndefined;
    constexpr Layout colorOptimal = Layout::eColorAttachmentOptimal;
    constexpr Layout depthOptimal = Layout::eDepthStencilAttachmentOptimal;
    // Written in the table where a case expects no reference; an empty optional is turned into the
    // same value before comparing.
    constexpr uint32_t none = VK_ATTACHMENT_UNUSED;

    struct Case {
        char const* name;
        RenderPassLayout layout;
        std::vector<Described> descriptions;
        std::vector<uint32_t> colorReferences;
        std::vector<uint32_t> resolveReferences;
        // Index into `descriptions`, or `none`. With four samples it is the multisample image, and
        // the resolve reference below is the one-sample image.
        uint32_t depthStencilReference;
        uint32_t depthStencilResolveReference;
    };
    // With four samples the drawing goes to the multisample image, and the one-sample image is the
    // resolve target. The multisample contents are not needed after the resolve, so their store op
    // is DontCare and they start undefined. In the four-sample depth case the indices are 0 and 1
    // for colour, 2 for the depth resolve target and 3 for the depth image drawn to. Stencil ops
    // match the depth ops there, while colour attachments have DontCare for stencil.
    Case const cases[] = {
        {"present, one sample", {Samples::e1, {toPresent}, {}},
         {{present, Samples::e1, Load::eClear, Store::eStore, dontCare, Store::eDontCare, undefined, Layout::ePresentSrcKHR}},
         {0}, {}, none, none},
        {"present, four samples", {Samples::e4, {toPresent}, {}},
         {{present, Samples::e1, Load::eClear, Store::eStore, dontCare, Store::eDontCare, undefined, Layout::ePresentSrcKHR},
          {present, Samples::e4, Load::eClear, Store::eDontCare, dontCare, Store::eDontCare, undefined, colorOptimal}},
         {1}, {0}, none, none},
        {"loaded contents start in their own layout", {Samples::e1, {loaded}, {}},
         {{color, Samples::e1, Load::eLoad, Store::eStore, dontCare, Store::eDontCare, Layout::eShaderReadOnlyOptimal,
           Layout::eShaderReadOnlyOptimal}},
         {0}, {}, none, none},
        {"loaded colour multisampled is still cleared", {Samples::e4, {loaded}, {}},
         {{color, Samples::e1, Load::eLoad, Store::eStore, dontCare, Store::eDontCare, Layout::eShaderReadOnlyOptimal,
           Layout::eShaderReadOnlyOptimal},
          {color, Samples::e4, Load::eClear, Store::eDontCare, dontCare, Store::eDontCare, undefined, colorOptimal}},
         {1}, {0}, none, none},
        {"depth-stencil, four samples", {Samples::e4, {toPresent}, depthStencil},
         {{present, Samples::e1, Load::eClear, Store::eStore, dontCare, Store::eDontCare, undefined, Layout::ePresentSrcKHR},
          {present, Samples::e4, Load::eClear, Store::eDontCare, dontCare, Store::eDontCare, undefined, colorOptimal},
          {depth, Samples::e1, Load::eClear, Store::eStore, Load::eClear, Store::eStore, undefined, depthOptimal},
          {depth, Samples::e4, Load::eClear, Store::eDontCare, Load::eClear, Store::eDontCare, undefined, depthOptimal}},
         {1}, {0}, 3, 2},
        {"depth only", {Samples::e1, {}, depthStencil},
         {{depth, Samples::e1, Load::eClear, Store::eStore, Load::eClear, Store::eStore, undefined, depthOptimal}},
         {}, {}, 0, none},
    };

    ScopedDispatchEntry create(instance->dispatcher.vkCreateRenderPass2, &RecordRenderPass);
    // Has to happen before the loop, since the first Create already passes through the recorder.
    realCreateRenderPass2 = create.original;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<VulkanRenderPass> pass = VulkanRenderPass::Create(*logicalDevice, c.layout);
        // Fatal, because the checks below dereference the pass.
        ASSERT_NE(pass, nullptr);
        EXPECT_EQ(pass->numMultiSamples, c.layout.numMultiSamples);
        EXPECT_EQ(pass->colorAttachments.size(), c.layout.colorAttachments.size());
        EXPECT_EQ(pass->depthStencilAttachment, c.layout.depthStencilAttachment);
        // The recorder starts afresh on each call, so this is the data of the current case alone.
        ExpectDescriptions(recordedPass.descriptions, c.descriptions);
        EXPECT_EQ(recordedPass.colorReferences, c.colorReferences);
        EXPECT_EQ(recordedPass.resolveReferences, c.resolveReferences);
        // value_or makes a missing pointer and an explicit VK_ATTACHMENT_UNUSED count as the same
        // result, so the test does not fix which of the two Create uses.
        EXPECT_EQ(recordedPass.depthStencilReference.value_or(none), c.depthStencilReference);
        EXPECT_EQ(recordedPass.depthStencilResolveReference.value_or(none), c.depthStencilResolveReference);
        // lavapipe resolves depth and stencil by sample zero only.
        VkResolveModeFlagBits const expectedMode =
            c.depthStencilResolveReference == none ? VK_RESOLVE_MODE_NONE : VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
        // Only the four-sample depth case names a resolve attachment (index 2) and so expects
        // sample zero; the other cases expect NONE for both modes.
        EXPECT_EQ(recordedPass.depthResolveMode, expectedMode);
        EXPECT_EQ(recordedPass.stencilResolveMode, expectedMode);
    }
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Fails without writing the output handle. Its error differs from the one of
// FailCreateFramebuffer, so the log shows which entry failed.
VKAPI_ATTR VkResult VKAPI_CALL FailCreateRenderPass2(VkDevice, VkRenderPassCreateInfo2 const*,
                                                     VkAllocationCallbacks const*, VkRenderPass*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKAPI_ATTR VkResult VKAPI_CALL FailCreateFramebuffer(VkDevice, VkFramebufferCreateInfo const*,
                                                     VkAllocationCallbacks const*, VkFramebuffer*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// Checks the two ways creation ends with null: a load op that is refused up front, and an error
// from the driver. The exact log lines tell the two apart.
TEST_F(RenderPassTest, RefusalsAndDriverFailuresAreLoggedAndGiveNothing) {
    RenderPassLayout layout{Samples::e4, {RenderPassLayout::DEFAULT_COLOR_ATTACHMENT}, {}};
    // Made while the driver entry is still the real one, because the framebuffer attempt at the
    // end needs a valid pass.
    std::unique_ptr<VulkanRenderPass> pass = VulkanRenderPass::Create(*logicalDevice, layout);
    ASSERT_NE(pass, nullptr);

    test::LogCapture log;
    RenderPassLayout noneColor = layout;
    noneColor.colorAttachments[0].loadOp = Load::eNoneEXT;
    RenderPassLayout noneDepth = layout;
    // The colour attachment stays valid here, so the refusal can only come from the depth-stencil
    // load op.
    noneDepth.depthStencilAttachment = Attachment{vk::Format::eD32Sfloat, Layout::eDepthStencilAttachmentOptimal, Load::eNoneEXT};
    {
        // The failing entry is in place for all three calls, yet the first two must log the load
        // op message and no driver error. Only the unchanged layout gets as far as the driver.
        ScopedDispatchEntry create(instance->dispatcher.vkCreateRenderPass2, &FailCreateRenderPass2);
        EXPECT_EQ(VulkanRenderPass::Create(*logicalDevice, noneColor), nullptr);
        EXPECT_EQ(VulkanRenderPass::Create(*logicalDevice, noneDepth), nullptr);
        EXPECT_EQ(VulkanRenderPass::Create(*logicalDevice, layout), nullptr);
    }
    // No views are added, which is why the expected message speaks of 0 attachments.
    FramebufferLayout framebuffer{64, 64, 1, Samples::e4, {Samples::e4, {}, {}}, {}, {}, {}, {}};
    ScopedDispatchEntry create(instance->dispatcher.vkCreateFramebuffer, &FailCreateFramebuffer);
    EXPECT_EQ(VulkanFramebuffer::Create(*logicalDevice, *pass, framebuffer), nullptr);
    // Compares the whole list, so an extra, missing or reordered line fails too. The render pass
    // line counts 2 attachments for one colour attachment, because four samples add a multisample
    // image to the one-sample one.
    EXPECT_EQ(log.texts, (std::vector<std::string>{
                             "Cannot create render pass, LoadOp NoneEXT is not supported.",
                             "Cannot create render pass, LoadOp NoneEXT is not supported.",
                             "Failed creating render pass with 2 attachments, error: ErrorOutOfHostMemory",
                             "Failed creating framebuffer with 0 attachments, error: ErrorOutOfDeviceMemory"}));
}

// Overwritten by each call of RecordFramebuffer. The handles are only compared, never used.
std::vector<VkImageView> recordedViews;
uint32_t recordedLayers = 0;
// Like realCreateRenderPass2, to be set before the recorder can be called.
PFN_vkCreateFramebuffer realCreateFramebuffer = nullptr;

// Notes the views and the layer count, then forwards to the real entry, so the framebuffer is real
// and the validation layer judges it as well.
VKAPI_ATTR VkResult VKAPI_CALL RecordFramebuffer(VkDevice device, VkFramebufferCreateInfo const* info,
                                                 VkAllocationCallbacks const* allocator, VkFramebuffer* framebuffer) {
    recordedViews.assign(info->pAttachments, info->pAttachments + info->attachmentCount);
    recordedLayers = info->layers;
    return realCreateFramebuffer(device, info, allocator, framebuffer);
}

// First checks that AddColorImage refuses a multisample view that does not fit the sample count,
// then that the views reach the driver in the order of the pass's attachments.
TEST_F(RenderPassTest, FramebufferTakesItsViewsInTheRenderPassOrder) {
    test::LogCapture log;
    // A multisample view exactly when the layout has more than one sample.
    FramebufferLayout single{64, 64, 0, Samples::e1, {}, {}, {}, {}, {}};
    FramebufferLayout multi{64, 64, 0, Samples::e4, {Samples::e4, {}, {}}, {}, {}, {}, {}};
    // The default size of 64 by 64 matches the framebuffer layouts above. The images are declared
    // before the pass and the framebuffer, so they are destroyed after them.
    test::TestImage color(*logicalDevice, vk::Format::eR8G8B8A8Unorm, Samples::e1, vk::ImageUsageFlagBits::eColorAttachment);
    test::TestImage colorMS(*logicalDevice, vk::Format::eR8G8B8A8Unorm, Samples::e4,
                            vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransientAttachment);
    vk::Format const depthFormat = vk::Format::eD24UnormS8Uint;
    test::TestImage depth(*logicalDevice, depthFormat, Samples::e1, vk::ImageUsageFlagBits::eDepthStencilAttachment);
    test::TestImage depthMS(*logicalDevice, depthFormat, Samples::e4, vk::ImageUsageFlagBits::eDepthStencilAttachment);
    Attachment const a = RenderPassLayout::DEFAULT_COLOR_ATTACHMENT;
    // Each call breaks the rule in one direction: a multisample view with one sample, then none
    // with four.
    EXPECT_FALSE(single.AddColorImage(color.view, a.format, a.postPassLayout, a.loadOp, colorMS.view));
    EXPECT_FALSE(multi.AddColorImage(color.view, a.format, a.postPassLayout, a.loadOp, nullptr));
    // A refused call must leave the layout unchanged; otherwise the attachments and the views
    // would no longer match in number.
    EXPECT_TRUE(single.renderPassLayout.colorAttachments.empty());
    EXPECT_TRUE(multi.views.empty());
    EXPECT_EQ(log.texts, (std::vector<std::string>{
                             "Cannot add color image to framebuffer, a multisample view was given for 1 samples.",
                             "Cannot add color image to framebuffer, a multisample view is missing for 4 samples."}));

    ASSERT_TRUE(multi.AddColorImage(color.view, a.format, a.postPassLayout, a.loadOp, colorMS.view));
    // Set by hand, along with both views, so this test has to keep the attachment and its two
    // views in step.
    multi.renderPassLayout.depthStencilAttachment = Attachment{depthFormat, Layout::eDepthStencilAttachmentOptimal, Load::eClear};
    multi.depthStencilView = depth.view;
    multi.depthStencilMultisampleView = depthMS.view;
    // Built only after the depth-stencil attachment is set. Vulkan wants as many framebuffer views
    // as the pass has attachments, here four.
    std::unique_ptr<VulkanRenderPass> pass = VulkanRenderPass::Create(*logicalDevice, multi.renderPassLayout);
    ASSERT_NE(pass, nullptr);
    ScopedDispatchEntry create(instance->dispatcher.vkCreateFramebuffer, &RecordFramebuffer);
    realCreateFramebuffer = create.original;
    std::unique_ptr<VulkanFramebuffer> framebuffer = VulkanFramebuffer::Create(*logicalDevice, *pass, multi);
    ASSERT_NE(framebuffer, nullptr);
    // The same order as the four-sample depth case of the render pass test: one-sample image
    // before multisample image, colour before depth-stencil.
    EXPECT_EQ(recordedViews, (std::vector<VkImageView>{color.view, colorMS.view, depth.view, depthMS.view}));
    // The layout was given 0 as its third value, and the driver must still see one layer, as
    // Vulkan does not allow zero.
    EXPECT_EQ(recordedLayers, 1u);
    EXPECT_EQ(framebuffer->layout.renderPassLayout, multi.renderPassLayout);
}

}  // namespace
}  // namespace kesh

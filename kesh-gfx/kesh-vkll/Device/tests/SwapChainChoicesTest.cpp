// The swapchain's choices of format, present mode, extent and image count, given what a
// surface reports: the answers lavapipe under Xvfb never gives.
#include "kesh-gfx/kesh-vkll/Device/VulkanSwapChain.h"

#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Format = vk::SurfaceFormatKHR;
// The formats the cases are built from. They share one colour space, so a choice between them
// turns on the format alone. kUnorm is also the candidate that ChooseSurfaceFormat tries after the
// caller's own list.
constexpr Format kUnorm{vk::Format::eB8G8R8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
constexpr Format kSrgb{vk::Format::eB8G8R8A8Srgb, vk::ColorSpaceKHR::eSrgbNonlinear};
constexpr Format k10Bit{vk::Format::eA2B10G10R10UnormPack32, vk::ColorSpaceKHR::eSrgbNonlinear};
// As the only entry of a surface's list this means that the surface has no preference; beside
// other entries it is an ordinary one.
constexpr Format kUndefined{vk::Format::eUndefined, vk::ColorSpaceKHR::eSrgbNonlinear};

// The severity tag and the text of the one line a choice wrote after the scope's own.
std::string OnlyLine(test::LogCapture const& log) {
    // Entry 0 is the scope's opening text and entry 1 the choice's line. Any other count comes
    // back as a text such as "<3 lines>", which equals no expected line and shows the count in the
    // failure message; the check also guards the reads of index 1 below.
    if (log.texts.size() != 2)
        return "<" + std::to_string(log.texts.size()) + " lines>";
    std::string const& prefix = log.prefixes[1];
    // The prefix may hold more than the tag, so the tag is searched for and put alone before the
    // text.
    for (char const* tag : {"INFO: ", "WARN: ", "ERRR: "})
        if (prefix.find(tag) != std::string::npos)
            return std::string(tag) + log.texts[1];
    // Without one of the three tags the bare text is returned, which fails the comparison, as
    // every expected line starts with a tag.
    return log.texts[1];
}

// Checks the logged line as well as the format, because the format alone does not tell how it was
// chosen: kSrgb is the result both of a met preference (INFO) and of the fallback to the surface's
// first format (WARN).
TEST(SwapChainChoicesTest, SurfaceFormat) {
    struct Case {
        char const* what;
        std::vector<Format> preferred;
        std::vector<Format> supported;
        std::optional<Format> expected;
        char const* line;
    };
    // In the first case the candidates are k10Bit and then the built-in B8G8R8A8Unorm; the surface
    // lacks the first and has the second, which still counts as preferred and is logged as INFO.
    // In the third the format matches but the colour space does not, and B8G8R8A8Unorm is not
    // offered either, so the surface's first entry is taken with a warning.
    Case const cases[] = {
        {"a preference the surface lacks gives way to B8G8R8A8Unorm", {k10Bit}, {kUnorm, kSrgb}, kUnorm,
         "INFO: Using preferred format B8G8R8A8Unorm and colorspace SrgbNonlinear."},
        {"the first preference the surface has", {kSrgb, kUnorm}, {kUnorm, kSrgb}, kSrgb,
         "INFO: Using preferred format B8G8R8A8Srgb and colorspace SrgbNonlinear."},
        {"a colour space must match too", {{vk::Format::eB8G8R8A8Srgb, vk::ColorSpaceKHR::eDisplayP3NonlinearEXT}},
         {kSrgb}, kSrgb, "WARN: Preferred format not supported, using format B8G8R8A8Srgb and colorspace SrgbNonlinear."},
        {"no candidate supported: the surface's first", {k10Bit}, {kSrgb}, kSrgb,
         "WARN: Preferred format not supported, using format B8G8R8A8Srgb and colorspace SrgbNonlinear."},
        {"no preference of the surface: the first preferred", {k10Bit, kSrgb}, {kUndefined}, k10Bit,
         "INFO: GPU has no preference, selecting preferred format."},
        {"no preference of either", {}, {kUndefined}, kUnorm, "INFO: GPU has no preference, selecting preferred format."},
        {"an undefined format beside others is only one of them", {k10Bit}, {kUndefined, kUnorm}, kUnorm,
         "INFO: Using preferred format B8G8R8A8Unorm and colorspace SrgbNonlinear."},
        {"nothing supported", {k10Bit}, {}, std::nullopt, "ERRR: No supported surface format found."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // One capture for each case, made before the scope opens, so that the scope's own line is
        // entry 0 and no line of the case before is counted.
        test::LogCapture log;
        ScopedLog scope(Logger::Instance(), LogLevel::Info, "Choosing swapchain surface format");
        EXPECT_EQ(VulkanSwapChain::ChooseSurfaceFormat(Logger::Instance(), scope, c.preferred, c.supported), c.expected);
        // Compared while `scope` is still alive, so that its destruction can add nothing to the
        // count.
        EXPECT_EQ(OnlyLine(log), c.line);
    }
}

// The wish's two flags select the mode: both set ask for Fifo, the first alone for FifoRelaxed,
// the second alone for Mailbox, neither for Immediate. The later cases shorten the surface's list
// to reach the fallback and the failure.
TEST(SwapChainChoicesTest, PresentMode) {
    using Mode = vk::PresentModeKHR;
    // Holds each mode the four wishes can ask for, so that the first four cases cannot end in the
    // fallback.
    std::vector<Mode> const all{Mode::eImmediate, Mode::eMailbox, Mode::eFifo, Mode::eFifoRelaxed};
    struct Case {
        PresentMode wish;
        std::vector<Mode> supported;
        std::optional<Mode> expected;
        char const* line;
    };
    Case const cases[] = {
        {{true, true}, all, Mode::eFifo, "INFO: Desired present mode is available, using Fifo"},
        {{true, false}, all, Mode::eFifoRelaxed, "INFO: Desired present mode is available, using FifoRelaxed"},
        {{false, true}, all, Mode::eMailbox, "INFO: Desired present mode is available, using Mailbox"},
        {{false, false}, all, Mode::eImmediate, "INFO: Desired present mode is available, using Immediate"},
        {{true, false}, {Mode::eFifo, Mode::eMailbox}, Mode::eFifo,
         "WARN: Preferred present mode (FifoRelaxed) is not available, falling back to Fifo"},
        // Fifo is always there, listed or not.
        {{false, true}, {Mode::eImmediate}, Mode::eFifo,
         "WARN: Preferred present mode (Mailbox) is not available, falling back to Fifo"},
        {{true, true}, {}, std::nullopt,
         "ERRR: Failed creating swapchain, we require at least one supported present mode."},
    };
    // The expected line doubles as the case's name in a failure, as no two cases share one.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        test::LogCapture log;
        ScopedLog scope(Logger::Instance(), LogLevel::Info, "Choosing swapchain present mode");
        EXPECT_EQ(VulkanSwapChain::ChoosePresentMode(Logger::Instance(), scope, c.wish, c.supported), c.expected);
        EXPECT_EQ(OnlyLine(log), c.line);
    }
}

TEST(SwapChainChoicesTest, ExtentAndImageCount) {
    struct ExtentCase {
        vk::Extent2D current;
        vk::Extent2D minimum;
        std::optional<vk::Extent2D> expected;
        char const* error;
    };
    // A width of 0xFFFFFFFF switches to the minimum extent, and the check for 0 applies to the
    // result of that switch: the last case takes 0 x 16 from the minimum and fails on it. One side
    // of 0 is enough, as 320 x 0 shows.
    ExtentCase const extents[] = {
        {{320, 240}, {1, 1}, vk::Extent2D{320, 240}, nullptr},
        // The surface leaves the size to the swapchain.
        {{0xFFFFFFFF, 0xFFFFFFFF}, {64, 48}, vk::Extent2D{64, 48}, nullptr},
        {{0, 0}, {0, 0}, std::nullopt, "Swapchain creation failed. Cannot create swapchain at 0 x 0"},
        {{320, 0}, {1, 1}, std::nullopt, "Swapchain creation failed. Cannot create swapchain at 320 x 0"},
        {{0xFFFFFFFF, 0xFFFFFFFF}, {0, 16}, std::nullopt, "Swapchain creation failed. Cannot create swapchain at 0 x 16"},
    };
    for (ExtentCase const& c : extents) {
        SCOPED_TRACE(c.current.width);
        test::LogCapture log;
        vk::SurfaceCapabilitiesKHR capabilities;
        capabilities.currentExtent = c.current;
        capabilities.minImageExtent = c.minimum;
        EXPECT_EQ(VulkanSwapChain::ChooseExtent(Logger::Instance(), capabilities), c.expected);
        // ChooseExtent gets no scope, so the whole log is compared: empty on success, exactly the
        // one error otherwise.
        EXPECT_EQ(log.texts, c.error == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }

    struct CountCase {
        uint32_t minimum;
        uint32_t maximum;
        uint32_t expected;
    };
    // A minimum of 2 asks for 3 images, which a maximum of 3 allows and a maximum of 2 cuts to 2.
    // A maximum of 0 sets no limit, so a minimum of 3 gives 4.
    CountCase const counts[] = {{2, 3, 3}, {2, 2, 2}, {3, 0, 4}, {1, 8, 2}};
    for (CountCase const& c : counts) {
        vk::SurfaceCapabilitiesKHR capabilities;
        capabilities.minImageCount = c.minimum;
        capabilities.maxImageCount = c.maximum;
        EXPECT_EQ(VulkanSwapChain::ChooseImageCount(capabilities), c.expected) << c.minimum << ".." << c.maximum;
    }
}

TEST(SwapChainChoicesTest, ImagesAreACopysSourceWhereTheSurfaceAllowsIt) {
    using Usage = vk::ImageUsageFlagBits;
    vk::ImageUsageFlags const always = Usage::eColorAttachment | Usage::eTransferDst;
    struct Case {
        vk::ImageUsageFlags supported;
        vk::ImageUsageFlags expected;
    };
    // In the second case sampled and storage use are supported but not wanted, so only transfer
    // source is added. In the third the surface reports colour attachment alone, and the result is
    // still the fixed pair.
    Case const cases[] = {
        {always, always},
        {always | Usage::eTransferSrc | Usage::eSampled | Usage::eStorage, always | Usage::eTransferSrc},
        {Usage::eColorAttachment, always},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(vk::to_string(c.supported));
        vk::SurfaceCapabilitiesKHR capabilities;
        capabilities.supportedUsageFlags = c.supported;
        EXPECT_EQ(VulkanSwapChain::ChooseImageUsage(capabilities), c.expected);
    }
}

}  // namespace
}  // namespace kesh

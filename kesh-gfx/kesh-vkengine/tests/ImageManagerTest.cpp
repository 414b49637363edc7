// The image manager on lavapipe: sampler start-up, reuse by exact format, handle lookups,
// usage flags and statistics.
#include "kesh-gfx/kesh-vkengine/ImageManager.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkengine/tests/ManagerTestDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Samplers/VulkanSampler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kesh {
namespace {

// Fields not set here keep the defaults of ImageFormat, so two calls with equal arguments describe
// the same image and a test can vary one property at a time by changing one argument.
ImageFormat Format2D(uint32_t width, uint32_t height, vk::Format format = vk::Format::eR8G8B8A8Unorm,
                     bool mips = false) {
    ImageFormat result;
    result.width = width;
    result.height = height;
    result.format = format;
    result.mips = mips;
    return result;
}

// Puts an ImageManager on top of the device fixture. The manager registers with the keeper of the
// base class and takes its memory from the device there, so it is made after the base set-up and
// destroyed before the base tear-down.
class ImageManagerTest : public test::ManagerDeviceTest {
protected:
    void SetUp() override {
        test::ManagerDeviceTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the code would go on and dereference a logical device that may not exist.
        if (HasFatalFailure())
            return;
        manager = ImageManager::Create(*logicalDevice, groundsKeeper);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override {
        // The manager has to go first: the base TearDown compares the allocator's count with the
        // one taken at the start, and images still owned by the manager would be counted as left
        // behind.
        manager.reset();
        test::ManagerDeviceTest::TearDown();
    }

    std::unique_ptr<ImageManager> manager;
};

// Lowers the sampler limit in the cached device properties to both sides of the boundary: 215 must
// fail and 216 must succeed. The limit is edited through a reference, so no special driver is
// needed.
TEST_F(ImageManagerTest, CreationNeedsASamplerForEveryState) {
    // The edit below goes through device while Create is given logicalDevice. Unless both lead to
    // the same physical device object, the changed limit would have no effect on the manager.
    ASSERT_EQ(logicalDevice->physicalDevice, device);
    uint32_t& limit = device->properties.properties.limits.maxSamplerAllocationCount;
    uint32_t const actual = limit;
    GroundsKeeper keeper;
    {
        test::LogCapture log;
        limit = 215;
        EXPECT_EQ(ImageManager::Create(*logicalDevice, keeper), nullptr);
        EXPECT_EQ(log.texts.back(), "ImageManager creation failed, this device only supports 215 samplers but we need 216.");
        // A refused creation must leave no bin registered, as the keeper would otherwise hold one
        // for a manager that does not exist.
        EXPECT_TRUE(keeper.GetBins().empty());
    }
    limit = 216;
    std::unique_ptr<ImageManager> exact = ImageManager::Create(*logicalDevice, keeper);
    // Restored before the assertion below, which would leave the test at once and keep the false
    // limit in the device properties.
    limit = actual;
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(keeper.GetBins().size(), 1u);
    exact.reset();
    EXPECT_TRUE(keeper.GetBins().empty());
}

TEST_F(ImageManagerTest, EveryStateFindsItsSamplerAndAnUnknownOneIsAFailedLookup) {
    for (SamplerState const& state : SamplerState::GetAllSamplerPermutations()) {
        VulkanSampler const* sampler = manager->FindSampler(state);
        ASSERT_NE(sampler, nullptr);
        EXPECT_EQ(sampler->GetState(), state);
    }
    // Wrap value 7 belongs to none of the permutations checked above, so the lookup has to fail.
    // It is made through the ISamplerSource interface, and must return null and log exactly one
    // message instead of stopping.
    SamplerState unknown;
    unknown.xWrap = static_cast<SamplerState::Wrap>(7);
    test::LogCapture log;
    ISamplerSource const& source = *manager;
    EXPECT_EQ(source.FindSampler(unknown), nullptr);
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_EQ(log.texts[0], "Failed retreiving sampler with config \"" + unknown.ToString().GetStdString() + "\"");
}

// IDs are unique only within a kind: the sampled images get 1 and 2, while the storage and the
// multisampled image each start at 1 again. An ID alone therefore does not identify an image; the
// handle's type is part of the key.
TEST_F(ImageManagerTest, EachKindCountsItsOwnIDs) {
    ImageHandle const first = manager->CreateImage(Format2D(16, 16));
    ImageHandle const second = manager->CreateImage(Format2D(16, 16));
    StorageImageHandle const storage = manager->CreateStorageImage(Format2D(16, 16));
    MSAAImageHandle const msaa = manager->CreateMSAAImage(Format2D(16, 16), vk::SampleCountFlagBits::e4);
    EXPECT_EQ(first.GetID(), 1u);
    EXPECT_EQ(second.GetID(), 2u);
    EXPECT_EQ(storage.GetID(), 1u);
    EXPECT_EQ(msaa.GetID(), 1u);
    VulkanImage* const msaaImage = manager->FindImageForHandle(msaa);
    ASSERT_NE(msaaImage, nullptr);
    EXPECT_EQ(msaaImage->GetSamples(), vk::SampleCountFlagBits::e4);
    // Both handles carry ID 1, so this fails if the two kinds share one lookup table.
    EXPECT_NE(manager->FindImageForHandle(first), manager->FindImageForHandle(storage));
    EXPECT_EQ(manager->FindImageForHandle(ImageHandle()), nullptr);

    // Only a live sampled image gives its handle back, as one more reference.
    ImageHandle const found = manager->FindHandleForImage(*manager->FindImageForHandle(second));
    EXPECT_EQ(found.GetID(), 2u);
    // The three references are the manager's own key, second and found.
    EXPECT_EQ(second.GetCount(), 3);
    EXPECT_EQ(manager->FindHandleForImage(*manager->FindImageForHandle(storage)).GetID(), 0u);
    EXPECT_EQ(manager->FindHandleForImage(*msaaImage).GetID(), 0u);
}

// Follows two equal images from held to cold and back. Dropping a handle does not make its image
// reusable by itself; the recycling pass after it moves the image to the cold list.
TEST_F(ImageManagerTest, ColdImagesAreReusedByEqualFormatOnlyOldestFirst) {
    ImageFormat const format = Format2D(64, 32);
    ImageHandle older = manager->CreateImage(format);
    ImageHandle newer = manager->CreateImage(format);
    VulkanImage* const olderImage = manager->FindImageForHandle(older);
    VulkanImage* const newerImage = manager->FindImageForHandle(newer);
    uint64_t const olderID = older.GetID();
    older = ImageHandle();
    // Recycling between the two drops fixes the order: the older image goes cold in the first pass
    // and the newer in the second. With a single pass for both, the order would depend on how the
    // manager walks its images.
    groundsKeeper.RecycleGarbage();
    newer = ImageHandle();
    groundsKeeper.RecycleGarbage();
    // The ID stops resolving once its image is cold, even for a handle rebuilt from the same
    // number, so a stale ID cannot reach an image that is later given to someone else.
    EXPECT_EQ(manager->FindImageForHandle(ImageHandle(olderID)), nullptr);
    EXPECT_EQ(manager->GetStats().numColdImages, 2u);

    // Any field that differs makes a new image, and the cold ones stay.
    ImageHandle const wider = manager->CreateImage(Format2D(65, 32));
    ImageHandle const otherFormat = manager->CreateImage(Format2D(64, 32, vk::Format::eR8Unorm));
    ImageHandle const withMips = manager->CreateImage(Format2D(64, 32, vk::Format::eR8G8B8A8Unorm, true));
    StorageImageHandle const otherKind = manager->CreateStorageImage(format);
    for (VulkanImage* made : {manager->FindImageForHandle(wider), manager->FindImageForHandle(otherFormat),
                              manager->FindImageForHandle(withMips), manager->FindImageForHandle(otherKind)}) {
        ASSERT_NE(made, nullptr);
        EXPECT_NE(made, olderImage);
        EXPECT_NE(made, newerImage);
    }
    EXPECT_EQ(manager->GetStats().numColdImages, 2u);

    ImageHandle const reused = manager->CreateImage(format);
    // Reuse hands out a new ID with the old image. IDs 1 and 2 went to the first pair and 3 to 5
    // to the three sampled variants, so this one is 6; the storage image has its own count.
    EXPECT_EQ(reused.GetID(), 6u);
    EXPECT_EQ(manager->FindImageForHandle(reused), olderImage);
    // The handle is a temporary that dies at the end of this statement, but no recycling pass
    // follows, so the image is not cold again when the next line expects zero cold images.
    EXPECT_EQ(manager->FindImageForHandle(manager->CreateImage(format)), newerImage);
    EXPECT_EQ(manager->GetStats().numColdImages, 0u);
}

// The sample count is part of the match although it is not a field of ImageFormat. The request for
// one sample must pass over the cold four-sample image and leave it in place for the request after
// it.
TEST_F(ImageManagerTest, AMultisampledImageIsReusedOnlyAtItsSampleCount) {
    ImageFormat const format = Format2D(32, 32);
    VulkanImage* fourSamples = nullptr;
    {
        MSAAImageHandle const handle = manager->CreateMSAAImage(format, vk::SampleCountFlagBits::e4);
        fourSamples = manager->FindImageForHandle(handle);
    }
    groundsKeeper.RecycleGarbage();
    MSAAImageHandle const single = manager->CreateMSAAImage(format, vk::SampleCountFlagBits::e1);
    EXPECT_NE(manager->FindImageForHandle(single), fourSamples);
    MSAAImageHandle const again = manager->CreateMSAAImage(format, vk::SampleCountFlagBits::e4);
    EXPECT_EQ(manager->FindImageForHandle(again), fourSamples);
}

// The expected sizes come from 1024 * 384 texels of 4 bytes, which is 1,572,864 bytes or 1.5 MiB.
// The multisampled image stays alive throughout, so any share of it in the figures would show.
TEST_F(ImageManagerTest, StatisticsCountSampledAndStorageImagesButNotMultisampledOnes) {
    EXPECT_EQ(manager->GetStats().ToString().GetStdString(),
              "Num Hot Images: 0\nHot Image Memory (MB): 0.0\nNum Wrapper Images: 0\nWrapper Image Memory (MB): 0.0\n"
              "Num Cold Images: 0\nCold Image Memory (MB): 0.0");
    MSAAImageHandle const msaa = manager->CreateMSAAImage(Format2D(1024, 384), vk::SampleCountFlagBits::e4);
    ASSERT_TRUE(msaa.IsValid());
    EXPECT_EQ(manager->GetStats().ToString(), ImageManager::Stats().ToString());

    {
        ImageHandle const dropped = manager->CreateImage(Format2D(1024, 384));  // 1.5 MiB
    }
    StorageImageHandle const storage = manager->CreateStorageImage(Format2D(1024, 384));
    // The pass turns only the dropped sampled image cold. The storage image is still held and
    // stays hot, which gives one image of 1.5 MB on each side.
    groundsKeeper.RecycleGarbage();
    EXPECT_EQ(manager->GetStats().ToString().GetStdString(),
              "Num Hot Images: 1\nHot Image Memory (MB): 1.5\nNum Wrapper Images: 0\nWrapper Image Memory (MB): 0.0\n"
              "Num Cold Images: 1\nCold Image Memory (MB): 1.5");

    // The reclamation step empties the cold lists and leaves what handles hold.
    {
        MSAAImageHandle const droppedMSAA = manager->CreateMSAAImage(Format2D(8, 8), vk::SampleCountFlagBits::e4);
    }
    groundsKeeper.ReclaimMemory();
    ImageManager::Stats const stats = manager->GetStats();
    EXPECT_EQ(stats.numColdImages, 0u);
    EXPECT_EQ(stats.numHotImages, 1u);
    EXPECT_NE(manager->FindImageForHandle(storage), nullptr);
    EXPECT_NE(manager->FindImageForHandle(msaa), nullptr);
}

TEST_F(ImageManagerTest, SampledImageUsageFollowsTheFormat) {
    using Usage = vk::ImageUsageFlagBits;
    vk::ImageUsageFlags const uploadOnly = Usage::eTransferDst | Usage::eSampled;
    // Building a compressed mip chain needs the device to blit and filter the format.
    vk::FormatProperties properties;
    device->handle.getFormatProperties(vk::Format::eBc1RgbaUnormBlock, &properties, instance->dispatcher);
    // All three features are needed together: each mip level is blitted from one level to another
    // with linear filtering. Hence the comparison with the whole mask below, where a test for
    // nonzero would accept a device with just one of them.
    vk::FormatFeatureFlags const blit = vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst |
                                        vk::FormatFeatureFlagBits::eSampledImageFilterLinear;
    bool const canBlit = (properties.optimalTilingFeatures & blit) == blit;
    struct Case {
        ImageFormat format;
        vk::ImageUsageFlags usage;
    };
    // The mips flag changes the expected usage only for the compressed format, which gains the
    // transfer source bit if the device can blit it. The depth format with mips remains a plain
    // depth-stencil attachment.
    Case const cases[] = {
        {Format2D(64, 64, vk::Format::eD24UnormS8Uint), Usage::eDepthStencilAttachment},
        {Format2D(64, 64, vk::Format::eD32Sfloat, true), Usage::eDepthStencilAttachment},
        {Format2D(64, 64, vk::Format::eX8D24UnormPack32),
         Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eColorAttachment},
        {Format2D(64, 64, vk::Format::eBc1RgbaUnormBlock), uploadOnly},
        {Format2D(64, 64, vk::Format::eBc1RgbaUnormBlock, true),
         canBlit ? uploadOnly | Usage::eTransferSrc : uploadOnly},
        {Format2D(64, 64, vk::Format::eR8G8B8A8Unorm),
         Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eColorAttachment},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.format.ToString().GetStdString());
        EXPECT_EQ(ImageManager::GetSampledImageUsage(*logicalDevice, c.format), c.usage);
    }
    // A depth image made that way is a depth attachment the manager can hand out.
    EXPECT_TRUE(manager->CreateImage(Format2D(64, 64, vk::Format::eD32Sfloat)).IsValid());
}

// Refuses a set number of allocations to tell the first attempt from the retry: one refusal must
// end in a valid image, two in an empty handle.
TEST_F(ImageManagerTest, AFailedImageIsRetriedOnceAfterReclamation) {
    {
        // This cold image gives the reclamation step something to free, so the cold count dropping
        // to zero proves that it ran. It differs in kind and size from the image requested next,
        // which therefore needs a real allocation.
        ImageHandle const cold = manager->CreateImage(Format2D(8, 8));
    }
    groundsKeeper.RecycleGarbage();
    test::LogCapture log;
    logicalDevice->allocator->RefuseNextAllocations(1);
    EXPECT_TRUE(manager->CreateStorageImage(Format2D(16, 16)).IsValid());
    EXPECT_NE(test::FindText(log.texts, "Storage image allocation failed, retrying after memory reclamation step."), -1);
    EXPECT_EQ(manager->GetStats().numColdImages, 0u);  // the step ran

    // The first refusal is used up by the attempt and the second by the retry. As there is no
    // further try, the caller gets a handle with ID 0 that resolves to nothing.
    logicalDevice->allocator->RefuseNextAllocations(2);
    ImageHandle const failed = manager->CreateImage(Format2D(16, 16));
    EXPECT_EQ(failed.GetID(), 0u);
    EXPECT_EQ(manager->FindImageForHandle(failed), nullptr);
    EXPECT_NE(test::FindText(log.texts, "Image allocation failed, retrying after memory reclamation step."), -1);
}

}  // namespace
}  // namespace kesh

// The pipeline cache and its file on lavapipe: the file is outside input, so only data with
// this device's header reaches the driver.
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipelineCache.h"

#include "kesh-core/ProductInfo.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Pipelines/tests/ValidatedDeviceTest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kesh {
namespace {

using test::ScopedDispatchEntry;
using PipelineCacheTest = test::ValidatedDeviceTest;

// Runs the pipeline cache through creation, saving and reloading on a real device while chosen
// entries of the instance's dispatch table are swapped for functions that record or fake the
// driver's answer. The replacements are plain functions, so they share state with the tests
// through globals, which a test has to set or clear before the calls it wants to judge. Each
// device test checks the log texts along with the file on disk or the data sizes the driver was
// given. The last test needs no device and only checks where the default file lives.
constexpr char const* kMissingWarning =
    "Cache file doesn't exist, no information will be loaded. (This is expected on first run or driver/gpu change)";
constexpr char const* kDamagedWarning = "Cache file is damaged or no pipeline cache, no information will be loaded.";
constexpr char const* kForeignWarning = "Cache file was written for another gpu or driver, no information will be loaded.";

// The initial data each vkCreatePipelineCache was given, by size.
std::vector<size_t> initialDataSizes;
// Has to be set from the scoped entry's original before the first cache is created under the
// recorder, because RecordInitialData calls through it unconditionally.
PFN_vkCreatePipelineCache realCreatePipelineCache = nullptr;

// Notes the size and then forwards to the real entry, so callers still get a working cache.
VKAPI_ATTR VkResult VKAPI_CALL RecordInitialData(VkDevice device, VkPipelineCacheCreateInfo const* info,
                                                 VkAllocationCallbacks const* allocator, VkPipelineCache* cache) {
    initialDataSizes.push_back(info->initialDataSize);
    return realCreatePipelineCache(device, info, allocator, cache);
}

// Relies on texts and prefixes being parallel: entry i of one belongs to entry i of the other. The
// level is found only in the prefix, so the match is made there and the text is what gets
// returned.
std::vector<std::string> Warnings(test::LogCapture const& log) {
    std::vector<std::string> warnings;
    for (size_t i = 0; i < log.texts.size(); ++i) {
        if (log.prefixes[i].find("WARN: ") != std::string::npos)
            warnings.push_back(log.texts[i]);
    }
    return warnings;
}

// Creates a cache twice from one path, first without a file and then from the file the first one
// saved. The inner scope destroys the first cache and its log before the reload, so the second log
// holds only the reload's messages.
TEST_F(PipelineCacheTest, MissingFileThenSavedHeaderThenQuietReload) {
    test::TemporaryFolder folder;
    File const file = folder.Child("PipelineCache.bin");
    ScopedDispatchEntry create(instance->dispatcher.vkCreatePipelineCache, &RecordInitialData);
    realCreatePipelineCache = create.original;
    initialDataSizes.clear();
    {
        test::LogCapture log;
        std::unique_ptr<VulkanPipelineCache> cache = VulkanPipelineCache::Create(*logicalDevice, file);
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->file, file);
        ASSERT_TRUE(cache->Save());
        // Compares the whole log, so an extra, missing or reordered message fails too. The 32
        // bytes are a bare Vulkan cache header without pipeline data: four 4-byte fields and a
        // 16-byte UUID.
        EXPECT_EQ(log.texts, (std::vector<std::string>{"Creating VulkanPipelineCache for file '" + file.GetPath().GetStdString() + "'.",
                                                       kMissingWarning, "VulkanPipelineCache creation successful.",
                                                       "Saving VulkanPipelineCache to '" + file.GetPath().GetStdString() + "'.",
                                                       "Successfully saved 32 bytes of cached data."}));
        // Guards the indexing below, which would run past the end if fewer messages had been
        // logged.
        ASSERT_EQ(log.prefixes.size(), 5u);
        // The missing file warning is nested one level inside the creation message, and the
        // success message is back at the outer level.
        EXPECT_EQ(test::LogDepth(log.prefixes[1]), 1u);
        EXPECT_EQ(test::LogDepth(log.prefixes[2]), 0u);
    }
    EXPECT_EQ(file.GetFileSize(), 32u);

    test::LogCapture log;
    std::unique_ptr<VulkanPipelineCache> reloaded = VulkanPipelineCache::Create(*logicalDevice, file);
    ASSERT_NE(reloaded, nullptr);
    EXPECT_TRUE(Warnings(log).empty());
    // One entry per creation: 0 bytes when there was no file, then the 32 bytes that were saved.
    EXPECT_EQ(initialDataSizes, (std::vector<size_t>{0, 32}));
}

// Saves one real header, derives broken variants from it and writes each to the same file. A
// rejected file must cost only its contents: creation still succeeds, with no initial data.
TEST_F(PipelineCacheTest, DamagedOrForeignFilesNeverReachTheDriver) {
    test::TemporaryFolder folder;
    File const file = folder.Child("PipelineCache.bin");
    {
        std::unique_ptr<VulkanPipelineCache> cache = VulkanPipelineCache::Create(*logicalDevice, file);
        ASSERT_NE(cache, nullptr);
        ASSERT_TRUE(cache->Save());
    }
    std::vector<uint8_t> const good = *file.ReadAsBinary();
    ASSERT_EQ(good.size(), 32u);
    EXPECT_EQ(CheckPipelineCacheData(good, *logicalDevice->physicalDevice), PipelineCacheCheck::Usable);

    // Works on a copy, so good stays intact and each case differs from a valid header in one byte
    // only.
    auto const changed = [&](size_t offset, uint8_t value) {
        std::vector<uint8_t> bytes = good;
        bytes[offset] = value;
        return bytes;
    };
    std::vector<uint8_t> longer = good;
    // Gives 32 header bytes followed by 68 filler bytes, 100 in all.
    longer.resize(100, 0xcd);
    std::vector<uint8_t> headerClaimsMore = longer;
    // The header size is stored with its lowest byte first, so turning 32 into 101 makes the
    // header claim one byte more than the 100 present.
    headerClaimsMore[0] = 101;
    struct Case {
        char const* name;
        std::vector<uint8_t> bytes;
        char const* warning;  // null: handed over
    };
    // The edited offsets follow the Vulkan header: size at 0, version at 4, vendor at 8, device at
    // 12 and the cache UUID from 16 to 31. Adding 1 or flipping all bits gives a different byte
    // whatever the device reports, since 255 wraps to 0.
    Case const cases[] = {
        {"empty", {}, kDamagedWarning},
        {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 31), kDamagedWarning},
        {"header size below 32", changed(0, 16), kDamagedWarning},
        {"header size beyond the data", headerClaimsMore, kDamagedWarning},
        {"header version two", changed(4, 2), kDamagedWarning},
        {"another vendor", changed(8, static_cast<uint8_t>(good[8] + 1)), kForeignWarning},
        {"another device", changed(12, static_cast<uint8_t>(good[12] + 1)), kForeignWarning},
        {"another driver build", changed(31, static_cast<uint8_t>(good[31] ^ 0xff)), kForeignWarning},
        {"this device's header with data after it", longer, nullptr},
    };
    // Installed after the good file was made, so only the creations in the loop are recorded.
    ScopedDispatchEntry create(instance->dispatcher.vkCreatePipelineCache, &RecordInitialData);
    realCreatePipelineCache = create.original;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty vector's data may be null, which the file service must not be given.
        uint8_t const nothing = 0;
        ASSERT_TRUE(file.ReplaceContents(c.bytes.empty() ? &nothing : c.bytes.data(), c.bytes.size()));
        // Cleared for each case, so the check below sees exactly one creation.
        initialDataSizes.clear();
        test::LogCapture log;
        std::unique_ptr<VulkanPipelineCache> cache = VulkanPipelineCache::Create(*logicalDevice, file);
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(Warnings(log), c.warning != nullptr ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
        // A case with a warning must pass size 0 to the driver, while the accepted one must pass
        // all 100 bytes, header included.
        EXPECT_EQ(initialDataSizes, std::vector<size_t>{c.warning != nullptr ? 0 : c.bytes.size()});
    }
}

size_t cacheDataSize = 0;
VkResult cacheDataResult = VK_SUCCESS;

// Gives the same size and result to every call and never writes through the data pointer, so a
// size of 0 is the only one that goes with success here.
VKAPI_ATTR VkResult VKAPI_CALL FakeCacheData(VkDevice, VkPipelineCache, size_t* size, void*) {
    *size = cacheDataSize;
    return cacheDataResult;
}

VKAPI_ATTR VkResult VKAPI_CALL FailCreatePipelineCache(VkDevice, VkPipelineCacheCreateInfo const*,
                                                       VkAllocationCallbacks const*, VkPipelineCache*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Separates two outcomes of saving: an error while fetching returns false and keeps the old file,
// while a successful fetch of nothing returns true and removes it.
TEST_F(PipelineCacheTest, SaveWithoutDataDeletesTheFileAndAFailedFetchLeavesIt) {
    test::TemporaryFolder folder;
    File const file = folder.Child("PipelineCache.bin");
    std::unique_ptr<VulkanPipelineCache> cache = VulkanPipelineCache::Create(*logicalDevice, file);
    ASSERT_NE(cache, nullptr);
    // Uses the real driver, so there is a 32-byte file for the later saves to keep or delete.
    ASSERT_TRUE(cache->Save());

    test::LogCapture log;
    {
        ScopedDispatchEntry data(instance->dispatcher.vkGetPipelineCacheData, &FakeCacheData);
        cacheDataResult = VK_ERROR_OUT_OF_HOST_MEMORY;
        EXPECT_FALSE(cache->Save());
        EXPECT_EQ(file.GetFileSize(), 32u) << "the file is left as it was";
        cacheDataResult = VK_SUCCESS;
        cacheDataSize = 0;
        EXPECT_TRUE(cache->Save());
        EXPECT_FALSE(file.Exists());
    }
    ScopedDispatchEntry create(instance->dispatcher.vkCreatePipelineCache, &FailCreatePipelineCache);
    // The file was deleted above, so this creation logs the missing file warning before it meets
    // the driver's failure.
    EXPECT_EQ(VulkanPipelineCache::Create(*logicalDevice, file), nullptr);
    std::string const path = file.GetPath().GetStdString();
    // The capture began after the first creation and save, so their messages are not part of this
    // list.
    EXPECT_EQ(log.texts, (std::vector<std::string>{"Saving VulkanPipelineCache to '" + path + "'.",
                                                   "Saving failed, could not get cached data. Error: ErrorOutOfHostMemory",
                                                   "Saving VulkanPipelineCache to '" + path + "'.",
                                                   "No cached data is available, nothing to save.",
                                                   "Creating VulkanPipelineCache for file '" + path + "'.",
                                                   kMissingWarning,
                                                   "VulkanPipelineCache creation failed. Error: ErrorOutOfHostMemory"}));
}

TEST(PipelineCacheFileTest, DefaultFileLivesInTheUsersApplicationData) {
    test::TemporaryFolder folder;
    test::ScopedEnvironment data("XDG_DATA_HOME", folder.GetFolder().GetPath().GetStdString().c_str());
    ProductInfo const product("keshtest", "Viewer", Version{2, 5, 13, ReleaseType::RELEASE});
    // The path is made of the product's two names below the data folder. The version does not
    // appear in it, so 2.5.13 shares its file with other versions.
    EXPECT_EQ(VulkanPipelineCache::GetDefaultFile(product).GetPath(),
              folder.GetFolder().GetPath() + "keshtest/Viewer/PipelineCache.bin");
}

}  // namespace
}  // namespace kesh

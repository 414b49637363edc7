// The graphics engine on lavapipe under the validation layer: its creation and teardown with
// their log blocks, a failure at each step, the device choice's fallback, the utility images,
// and the memory statistics before anything is allocated.
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/tests/EngineTestSupport.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceSelection.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanStartFailure.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Pixel = std::array<uint8_t, 4>;
using test::LogDepth;

// Runs `action` with the standard output going to a file, and returns what was written. The
// validation layer writes its reports there when no messenger is installed, which is the case
// while the engine closes its device and instance.
std::string CaptureStandardOutput(std::function<void()> const& action) {
    test::TemporaryFolder folder;
    std::string const path = folder.Child("stdout.txt").GetPath().GetStdString();
    // Text already buffered by stdio would otherwise be written out after the switch and land in
    // the file as if `action` had printed it.
    std::fflush(stdout);
    // dup2 closes the descriptor it replaces, so this duplicate is what keeps the original
    // standard output reachable for the restore below.
    int const saved = dup(STDOUT_FILENO);
    int const file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(file, 0);
    // The switch is made on the descriptor, not on the `stdout` stream, so output from a library
    // loaded into the process is caught too. Descriptor 1 then keeps the file open by itself, and
    // `file` can be closed.
    dup2(file, STDOUT_FILENO);
    close(file);
    action();
    // Flushed while descriptor 1 still points at the file. After the restore, the buffered rest
    // would go to the real output and be missing from the returned text.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// GoogleTest builds a new fixture for each test, so each one starts with its own environment. The
// engines are locals of the test bodies and therefore go before the fixture's members do.
class GraphicsEngineTest : public ::testing::Test {
protected:
    // The ASSERT macros return from a void function, so a helper with a result can only use
    // EXPECT. A null engine is handed back, and the callers stop on it themselves.
    std::unique_ptr<GraphicsEngine> CreateEngine(DeviceChoice const* choice = nullptr) {
        auto engine = GraphicsEngine::Create(test::GetTestProduct(), test::EngineTestEnvironment::ValidatedInstance(),
                                             {}, choice);
        EXPECT_NE(engine, nullptr);
        return engine;
    }

    // The steps of Create up to an open device, for tests that go between them.
    std::unique_ptr<GraphicsEngine> OpenEngineDevice() {
        // The order matters: the requirements are extended before either step reads them, and the
        // instance exists before a device is opened on it. A failed step is recorded but the
        // engine is still returned, which is why callers check GetLogicalDevice() for null before
        // they go on.
        auto engine = std::make_unique<GraphicsEngine>();
        VulkanInstanceRequirements instanceRequirements = test::EngineTestEnvironment::ValidatedInstance();
        VulkanDeviceRequirements deviceRequirements;
        GraphicsEngine::ExtendRequirements(instanceRequirements, deviceRequirements);
        EXPECT_TRUE(engine->CreateInstance(test::GetTestProduct(), instanceRequirements));
        EXPECT_TRUE(engine->OpenDevice(deviceRequirements, nullptr));
        return engine;
    }

    test::EngineTestEnvironment environment;
};

TEST_F(GraphicsEngineTest, CreateLogsItsStepsInOneBlockAndTeardownLeavesNothingAlive) {
    std::unique_ptr<GraphicsEngine> engine;
    {
        // The inner scope ends this capture before the one for the teardown begins, while `engine`
        // is declared outside so that it survives the scope.
        test::LogCapture log;
        engine = CreateEngine();
        ASSERT_NE(engine, nullptr);
        std::vector<std::string> const& texts = log.texts;
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), "Creating GraphicsEngine.");
        EXPECT_EQ(texts.back(), "GraphicsEngine creation succeeded.");
        // Equal depth at both ends shows that the blocks opened by the steps were closed again.
        EXPECT_EQ(LogDepth(log.prefixes.front()), LogDepth(log.prefixes.back()));
        // The steps' blocks, in order, one level in.
        int previous = 0;
        for (char const* step : {"Initializing Managers.", "Successfully initialized the managers.",
                                 "Loading engine resources.", "Successfully loaded all resources."}) {
            // `previous` starts at 0, the index of the opening line, and moves to each step found.
            // The strict comparison thus checks presence and order together: a step found at 5
            // needs the next one at 6 or later, and a negative result for a missing text fails as
            // well.
            int const at = test::FindText(texts, step);
            ASSERT_GT(at, previous) << step;
            EXPECT_EQ(LogDepth(log.prefixes[at]), LogDepth(log.prefixes.front()) + 1) << step;
            previous = at;
        }
    }

    VulkanLogicalDevice* device = engine->GetLogicalDevice();
    ASSERT_NE(device, nullptr);
    // CreateEngine passes empty device requirements, so this extension and the two features below
    // were asked for by the engine itself.
    EXPECT_TRUE(device->IsExtensionEnabled("VK_KHR_synchronization2"));
    // lavapipe has none of the three memory extensions: dropped without a word.
    for (char const* extension :
         {"VK_EXT_memory_budget", "VK_EXT_memory_priority", "VK_EXT_pageable_device_local_memory"})
        EXPECT_FALSE(device->IsExtensionEnabled(extension)) << extension;
    vk::PhysicalDeviceFeatures2 const* core = device->requirements.requiredFeatures.GetStruct<vk::PhysicalDeviceFeatures2>();
    EXPECT_TRUE(core->features.fillModeNonSolid);
    EXPECT_TRUE(core->features.textureCompressionBC);
    // The managers have unrelated types, and a braced list in a range-for needs a single element
    // type, hence the casts to `void const*`.
    for (void const* manager :
         {static_cast<void const*>(engine->GetSyncManager()), static_cast<void const*>(engine->GetImageManager()),
          static_cast<void const*>(engine->GetBufferManager()), static_cast<void const*>(engine->GetTransferManager()),
          static_cast<void const*>(engine->GetShaderManager()), static_cast<void const*>(engine->GetPipelineManager()),
          static_cast<void const*>(engine->GetOutputManager())})
        EXPECT_NE(manager, nullptr);
    EXPECT_EQ(engine->GetNextFrameIndex(), 0u);

    // The layer reports objects left alive when the device and the instance go.
    test::LogCapture log;
    // Two channels are watched at once: `log` takes the engine's own lines, and the returned
    // report holds what was printed to standard output during the reset. `device` points into the
    // engine and must not be used from here on.
    std::string const report = CaptureStandardOutput([&] { engine.reset(); });
    EXPECT_EQ(report.find("has not been destroyed"), std::string::npos) << report;
    // This prefix covers the valid-usage IDs of the destroy commands, such as those of
    // vkDestroyDevice and vkDestroyInstance.
    EXPECT_EQ(report.find("VUID-vkDestroy"), std::string::npos) << report;
    ASSERT_FALSE(log.texts.empty());
    EXPECT_EQ(log.texts.front(), "Destroying GraphicsEngine.");
    EXPECT_EQ(log.texts.back(), "Successfully destroyed the GraphicsEngine.");
    EXPECT_TRUE(environment.GetPipelineCacheFile().Exists());
}

// The check above would see a leak: an object left on the engine's device is reported.
TEST_F(GraphicsEngineTest, TeardownReportShowsAnObjectLeftAlive) {
    std::unique_ptr<GraphicsEngine> engine = CreateEngine();
    ASSERT_NE(engine, nullptr);
    VulkanLogicalDevice const& device = *engine->GetLogicalDevice();
    vk::SemaphoreCreateInfo const info;
    vk::Semaphore forgotten;
    // Created by a direct Vulkan call and not through a manager, so the engine does not know of
    // the semaphore and cannot destroy it.
    ASSERT_EQ(device.device.createSemaphore(&info, nullptr, &forgotten, device.GetDispatcher()), vk::Result::eSuccess);
    std::string const report = CaptureStandardOutput([&] { engine.reset(); });
    EXPECT_NE(report.find("VkSemaphore"), std::string::npos) << report;
}

// One case fails before there is an instance, the other while a device is being chosen. Create
// returns null both times, so the half-built engine is torn down inside the call and its lines are
// already captured when the call returns.
TEST_F(GraphicsEngineTest, FailedCreateLogsTheStepsLineThenTheTeardown) {
    // The cause for the user, too: the device turned down is named.
    struct Case {
        char const* name;
        std::function<void(VulkanInstanceRequirements&, VulkanDeviceRequirements&)> change;
        char const* failure;
        VulkanStartFailure::Cause cause;
        // Only the beginning of the expected detail. For the turned-down device, the rest of its
        // name and the reason are left open.
        char const* detail;
    };
    std::vector<Case> const cases = {
        {"instance",
         [](VulkanInstanceRequirements& instance, VulkanDeviceRequirements&) {
             instance.RequireExtension("VK_KESH_no_such_instance_extension");
         },
         "Failed creating GraphicsEngine, VulkanInstance is required to open a GPU device.",
         VulkanStartFailure::Cause::DriverError, "ErrorExtensionNotPresent, without 'VK_KESH_no_such_instance_extension'"},
        {"device",
         [](VulkanInstanceRequirements&, VulkanDeviceRequirements& device) {
             device.RequireExtension("VK_KESH_no_such_device_extension");
         },
         "Failed creating GraphicsEngine, no suitable GPU device could be found.",
         VulkanStartFailure::Cause::NoSuitableDevice, "'llvmpipe"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because `change` edits the requirements in place and one
        // case's impossible extension must not reach the next.
        VulkanInstanceRequirements instance = test::EngineTestEnvironment::ValidatedInstance();
        VulkanDeviceRequirements device;
        c.change(instance, device);
        test::LogCapture log;
        VulkanStartFailure cause;
        EXPECT_EQ(GraphicsEngine::Create(test::GetTestProduct(), instance, device, nullptr, &cause), nullptr);
        EXPECT_EQ(cause.cause, c.cause);
        // rfind with position 0 can match only at the very start, so a result of 0 means "starts
        // with".
        EXPECT_EQ(cause.detail.GetStdString().rfind(c.detail, 0), 0u) << cause.detail.GetStdString();
        int const failure = test::FindText(log.texts, c.failure);
        ASSERT_GE(failure, 0);
        EXPECT_EQ(LogDepth(log.prefixes[failure]), LogDepth(log.prefixes.front()));
        // With the failure line at index n, a size of n + 3 leaves room for n, n + 1 and n + 2
        // alone: the failure and the two teardown lines, with nothing after them.
        ASSERT_EQ(log.texts.size(), static_cast<size_t>(failure) + 3);
        EXPECT_EQ(log.texts[failure + 1], "Destroying GraphicsEngine.");
        EXPECT_EQ(log.texts[failure + 2], "Successfully destroyed the GraphicsEngine.");
    }
}

// Stands in for vkCreateCommandPool in the dispatch table, so its signature and calling convention
// must match PFN_vkCreateCommandPool exactly. The output handle is left unwritten, as the call
// reports failure.
VKAPI_ATTR VkResult VKAPI_CALL RefuseCommandPool(VkDevice, VkCommandPoolCreateInfo const*,
                                                 VkAllocationCallbacks const*, VkCommandPool*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// The managers and the utility images fail on a device that Create has opened, so these go
// through Create's steps one by one and change the device between them.
TEST_F(GraphicsEngineTest, FailedLaterStepLogsItsLineAndTheEngineStillTearsDown) {
    struct Case {
        char const* name;
        // Changes the open device so that the step fails; undoes it when the result goes.
        std::function<std::shared_ptr<void>(GraphicsEngine&)> inject;
        char const* failure;
    };
    std::vector<Case> const cases = {
        {"image manager",
         [](GraphicsEngine& engine) -> std::shared_ptr<void> {
             // The logical device gives read-only access to its physical device. The loop finds
             // the same object by address in the instance's list, where its limits can be changed.
             // Nothing is restored, since the instance goes with this case's engine.
             VulkanPhysicalDevice const* opened = engine.GetLogicalDevice()->physicalDevice;
             for (VulkanPhysicalDevice& physical : engine.GetInstance()->physicalDevices) {
                 if (&physical == opened)
                     physical.properties.properties.limits.maxSamplerAllocationCount = 1;
             }
             return nullptr;
         },
         "Failed initializing GraphicsEngine, failed creating image manager."},
        {"transfer manager",
         [](GraphicsEngine& engine) -> std::shared_ptr<void> {
             // A `shared_ptr<void>` remembers how to destroy the object it was made with, so one
             // return type serves both this guard and the cases that have nothing to undo.
             return std::make_shared<test::ScopedDispatchEntry<PFN_vkCreateCommandPool>>(
                 engine.GetInstance()->dispatcher.vkCreateCommandPool, &RefuseCommandPool);
         },
         "Failed initializing GraphicsEngine, failed creating transfer manager."},
        {"utility image",
         [](GraphicsEngine& engine) -> std::shared_ptr<void> {
             // The first upload's staging memory, and again after the reclamation step.
             engine.GetLogicalDevice()->allocator->RefuseNextAllocations(2);
             return nullptr;
         },
         "Failed loading utility image."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<GraphicsEngine> engine = OpenEngineDevice();
        ASSERT_NE(engine->GetLogicalDevice(), nullptr);
        test::LogCapture log;
        bool created = false;
        {
            // The case is picked by its name, so renaming it in the table means changing this
            // string too. Its managers are initialized before the injection, so that the refused
            // allocations meet LoadResources and not the managers' own setup.
            bool const loadsResources = std::string(c.name) == "utility image";
            if (loadsResources) {
                ASSERT_TRUE(engine->InitializeManagers(test::GetTestProduct()));
            }
            // Has to live through the step and go at the end of this scope, before engine.reset():
            // the replaced entry sits in the instance's dispatcher, which is destroyed with the
            // engine.
            std::shared_ptr<void> const injected = c.inject(*engine);
            created = loadsResources ? engine->LoadResources() : engine->InitializeManagers(test::GetTestProduct());
        }
        EXPECT_FALSE(created);
        ASSERT_FALSE(log.texts.empty());
        // The failure must be the last line so far: a step called on its own reports and returns,
        // and the teardown waits for the reset below.
        EXPECT_EQ(log.texts.back(), c.failure);
        size_t const failure = log.texts.size() - 1;
        engine.reset();
        ASSERT_GT(log.texts.size(), failure + 1);
        EXPECT_EQ(log.texts[failure + 1], "Destroying GraphicsEngine.");
        EXPECT_EQ(log.texts.back(), "Successfully destroyed the GraphicsEngine.");
    }
}

// Before anything is allocated, the allocator's minima are all ones and its maxima 0.
TEST_F(GraphicsEngineTest, StatisticsOfMemoryWithoutAllocationsShowTheEmptyMinimum) {
    // Stops at the open device on purpose. A full Create would also load the utility images, whose
    // memory would appear in the statistics.
    std::unique_ptr<GraphicsEngine> engine = OpenEngineDevice();
    ASSERT_NE(engine->GetLogicalDevice(), nullptr);
    String device;
    String memoryTypes;
    // The first string is not requested; the two others are checked for the same text.
    engine->BuildStatsStrings(nullptr, &device, &memoryTypes);
    for (String const* text : {&device, &memoryTypes}) {
        std::string const block = text->GetStdString();
        EXPECT_NE(block.find("\nNum Blocks: 0\n"), std::string::npos) << block;
        // The empty minimum is 2^64 - 1 bytes. Divided by 2^20 bytes per MB this is 2^44 =
        // 17592186044416 to one decimal, while the maximum of 0 prints as 0.0.
        EXPECT_NE(block.find("\nAllocation Size Min/Max (MB): 17592186044416.0/0.0\n"), std::string::npos) << block;
        EXPECT_NE(block.find("\nUnused Range Size Min/Max (MB): 17592186044416.0/0.0\n\n"), std::string::npos)
            << block;
    }
}

// A choice that matches no device must not make Create fail: the engine still comes up with a
// device open.
TEST_F(GraphicsEngineTest, UnopenableDeviceChoiceFallsBackToTheAutomaticChoice) {
    DeviceChoice choice;
    choice.kind = DeviceChoice::Kind::ByName;
    choice.name = "No Such GPU";
    std::unique_ptr<GraphicsEngine> engine = CreateEngine(&choice);
    ASSERT_NE(engine, nullptr);
    EXPECT_NE(engine->GetLogicalDevice(), nullptr);
}

TEST_F(GraphicsEngineTest, UtilityImagesReadBackAsTheirColours) {
    std::unique_ptr<GraphicsEngine> engine = CreateEngine();
    ASSERT_NE(engine, nullptr);
    struct Case {
        ImageHandle const& handle;
        Pixel pixel;
    };
    // The two blacks differ in alpha alone, so mixing them up shows only because all four channels
    // are compared.
    Case const cases[] = {{engine->GetTransparentBlackImage(), {0, 0, 0, 0}},
                          {engine->GetOpaqueBlackImage(), {0, 0, 0, 255}},
                          {engine->GetWhiteImage(), {255, 255, 255, 255}}};
    for (Case const& c : cases) {
        VulkanImage const* image = engine->GetImageManager()->FindImageForHandle(c.handle);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->GetFormat().width, 4u);
        EXPECT_EQ(image->GetFormat().height, 4u);
        // The layout passed here is the one the images are expected to be in once Create has
        // returned, ready for sampling.
        std::vector<uint8_t> const texels =
            test::ReadImage(*engine->GetLogicalDevice(), *image, vk::ImageLayout::eShaderReadOnlyOptimal);
        // 4 x 4 texels of 4 bytes each make 64, with no padding between rows.
        ASSERT_EQ(texels.size(), 64u);
        // `i % 4` picks the channel: byte 7 is the alpha of the second texel and is compared with
        // `pixel[3]`. The assertion ends the test at the first wrong byte instead of reporting up
        // to 64 of them.
        for (size_t i = 0; i < texels.size(); ++i)
            ASSERT_EQ(texels[i], c.pixel[i % 4]) << "byte " << i;
    }
}

}  // namespace
}  // namespace kesh

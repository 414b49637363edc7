// The output manager with offscreen outputs on lavapipe (no window, so no X server): IDs, frames, the three ways of
// retiring, the thread rules, and a render thread beside a main thread that creates and
// retires outputs.
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"

#include "kesh-core/Threading/MainThread.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestPresentation.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeOffscreen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bitset>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// Runs the main-thread callbacks that are due, as the main loop does on each tick.
void RunMainThreadCallbacks() {
    MainThread::Instance().GetAsyncManager().Notify(&ObserverAsyncManager::HandleAsyncUpdate);
}

// The offscreen output `id` names in `manager`, null when it names none.
GfxOutputOffscreen* FindOffscreen(GfxOutputManager const& manager, GfxOutputID id) {
    struct Finder : GfxOutputManagerVisitor {
        void Visit(GfxOutput& output) override { found = dynamic_cast<GfxOutputOffscreen*>(&output); }
        GfxOutputOffscreen* found = nullptr;
    } finder;
    manager.VisitOutput(id, finder);
    return finder.found;
}

// On a device with the validation layer on, which must report nothing.
class GfxOutputManagerTest : public test::PresentationTest {
protected:
    void SetUp() override {
        PresentationTest::SetUp();
        if (HasFatalFailure())
            return;
        manager = std::make_unique<GfxOutputManager>(*device);
        type = manager->RegisterOutputType(std::make_unique<GfxOutputTypeOffscreen>(64, 32));
        std::vector<std::unique_ptr<GfxOutputCreateInfo>> infos = manager->EnumerateOutputs(type);
        ASSERT_EQ(infos.size(), 1u);
        info = *dynamic_cast<GfxOutputCreateInfoOffscreen*>(infos.front().get());
    }
    void TearDown() override {
        manager.reset();
        PresentationTest::TearDown();
    }

    std::unique_ptr<GfxOutputManager> manager;
    GfxOutputTypeID type;
    GfxOutputCreateInfoOffscreen info;
};

TEST_F(GfxOutputManagerTest, TypesAndOutputsGetKeysThatReuseTheOldestFreedSlot) {
    EXPECT_EQ(type, (GfxOutputTypeID{0, 1}));
    EXPECT_EQ(info.outputType, type);
    EXPECT_EQ(info.width, 64u);
    EXPECT_EQ(manager->RegisterOutputType(nullptr), GfxOutputTypeID());
    EXPECT_TRUE(manager->EnumerateOutputs(GfxOutputTypeID{3, 1}).empty());
    GfxOutputTypeID const second = manager->RegisterOutputType(std::make_unique<GfxOutputTypeOffscreen>(8, 8));
    EXPECT_EQ(manager->EnumerateOutputs(std::nullopt).size(), 2u);

    GfxOutputID const a = manager->CreateOutput(info);
    GfxOutputID const b = manager->CreateOutput(info);
    EXPECT_EQ(a, (GfxOutputID{0, 1}));
    EXPECT_EQ(b, (GfxOutputID{1, 1}));
    ASSERT_NE(FindOffscreen(*manager, a), nullptr);
    EXPECT_EQ(FindOffscreen(*manager, a)->GetWidth(), 64u);
    EXPECT_TRUE(manager->RetireOutput(a, false));
    EXPECT_TRUE(manager->RetireOutput(b, false));
    EXPECT_EQ(manager->CreateOutput(info), (GfxOutputID{0, 2}));
    EXPECT_EQ(manager->CreateOutput(info), (GfxOutputID{1, 2}));

    // Nothing to retire: the null ID, a destroyed output, a slot never used.
    for (GfxOutputID const id : {GfxOutputID{}, a, GfxOutputID{7, 1}}) {
        EXPECT_FALSE(manager->RetireOutput(id, false));
        EXPECT_FALSE(manager->RetireOutput(id, true));
    }
    // An output that can't be made gets no slot.
    GfxOutputCreateInfoOffscreen noImages = info;
    noImages.imageCount = 0;
    EXPECT_EQ(manager->CreateOutput(noImages), GfxOutputID());
    EXPECT_EQ(manager->CreateOutput(info), (GfxOutputID{2, 1}));
    (void)second;
}

TEST_F(GfxOutputManagerTest, EmptyManagerEnumeratesNothing) {
    GfxOutputManager empty(*device);
    EXPECT_TRUE(empty.EnumerateOutputs(std::nullopt).empty());
    EXPECT_TRUE(empty.GetOutputImagesForFrame().ids.empty());
}

TEST_F(GfxOutputManagerTest, ARetirementDuringAFrameWaitsForItsEndAndTheMainThread) {
    GfxOutputID const a = manager->CreateOutput(info);
    GfxOutputID const b = manager->CreateOutput(info);
    GfxOutputOffscreen* outputA = FindOffscreen(*manager, a);
    ASSERT_NE(outputA, nullptr);

    // 1. A frame with both outputs; A's retirement is asked for in the middle of it.
    GfxFrameOutputImages const frame = manager->GetOutputImagesForFrame();
    EXPECT_EQ(frame.ids, (std::vector<GfxOutputID>{a, b}));
    ASSERT_EQ(frame.images.size(), 2u);
    EXPECT_EQ(frame.images[0].image, &outputA->GetImage(0));
    EXPECT_EQ(frame.images[0].readySemaphore, nullptr);
    EXPECT_EQ(frame.images[0].finalLayout, vk::ImageLayout::eTransferSrcOptimal);
    EXPECT_TRUE(manager->RetireOutput(a, false));
    EXPECT_FALSE(manager->RetireOutput(a, false));
    EXPECT_FALSE(manager->RetireOutput(a, true));

    // 2. Its image of this frame is still released.
    manager->FrameFinished(frame, true);
    EXPECT_EQ(outputA->GetPresentedCount(), 1u);

    // 3. Queued: still there, but asked for no image.
    EXPECT_EQ(FindOffscreen(*manager, a), outputA);
    GfxFrameOutputImages const next = manager->GetOutputImagesForFrame();
    EXPECT_EQ(next.ids, std::vector<GfxOutputID>{b});
    manager->FrameFinished(next, true);

    // 4. The main-thread callback destroys it.
    RunMainThreadCallbacks();
    EXPECT_EQ(FindOffscreen(*manager, a), nullptr);
    EXPECT_FALSE(manager->RetireOutput(a, false));
    EXPECT_EQ(manager->GetOutputImagesForFrame().ids, std::vector<GfxOutputID>{b});
}

TEST_F(GfxOutputManagerTest, AnUnrenderedFrameKeepsEveryImageForTheNext) {
    GfxOutputID const a = manager->CreateOutput(info);
    GfxOutputOffscreen* output = FindOffscreen(*manager, a);
    ASSERT_NE(output, nullptr);
    GfxFrameOutputImages const first = manager->GetOutputImagesForFrame();
    manager->FrameFinished(first, false);
    EXPECT_EQ(output->GetKeptCount(), 1u);
    EXPECT_EQ(output->GetPresentedCount(), 0u);
    GfxFrameOutputImages const second = manager->GetOutputImagesForFrame();
    ASSERT_EQ(second.images.size(), 1u);
    EXPECT_EQ(second.images[0].image, first.images[0].image);
    manager->FrameFinished(second, true);
    EXPECT_EQ(output->GetPresentedCount(), 1u);
    // Presented, the output moves on to its next image.
    EXPECT_EQ(manager->GetOutputImagesForFrame().images[0].image, &output->GetImage(1));
}

// Only the images a frame rendered are shown; the others are kept for the next frame, as
// after a frame that rendered nothing.
TEST_F(GfxOutputManagerTest, PerImageFlagsShowOnlyTheRenderedImagesAndTheCountSeesEveryOutput) {
    EXPECT_EQ(manager->GetOutputCount(), 0u);
    GfxOutputID const a = manager->CreateOutput(info);
    GfxOutputID const b = manager->CreateOutput(info);
    EXPECT_EQ(manager->GetOutputCount(), 2u);
    GfxOutputOffscreen* outputA = FindOffscreen(*manager, a);
    GfxOutputOffscreen* outputB = FindOffscreen(*manager, b);
    ASSERT_NE(outputA, nullptr);
    ASSERT_NE(outputB, nullptr);
    GfxFrameOutputImages const frame = manager->GetOutputImagesForFrame();
    ASSERT_EQ(frame.ids, (std::vector<GfxOutputID>{a, b}));
    manager->FrameFinished(frame, std::bitset<64>(0b01));
    EXPECT_EQ(outputA->GetPresentedCount(), 1u);
    EXPECT_EQ(outputB->GetPresentedCount(), 0u);
    EXPECT_EQ(outputB->GetKeptCount(), 1u);

    // Retired outputs leave the count once destroyed.
    EXPECT_TRUE(manager->RetireOutput(a, false));
    EXPECT_EQ(manager->GetOutputCount(), 1u);
}

TEST_F(GfxOutputManagerTest, ADeferredRetirementNeverDestroysOnTheCaller) {
    GfxOutputID const a = manager->CreateOutput(info);
    GfxOutputID const b = manager->CreateOutput(info);
    std::atomic<bool> retired{false};
    std::thread other([&] { retired = manager->RetireOutput(a, true); });
    other.join();
    EXPECT_TRUE(retired);
    // Still in the table, asked for nothing, until the callback.
    EXPECT_NE(FindOffscreen(*manager, a), nullptr);
    GfxFrameOutputImages const frame = manager->GetOutputImagesForFrame();
    EXPECT_EQ(frame.ids, std::vector<GfxOutputID>{b});
    manager->FrameFinished(frame, true);
    RunMainThreadCallbacks();
    EXPECT_EQ(FindOffscreen(*manager, a), nullptr);

    // A queued output the callback never reached goes with the manager, whose pending
    // callback is cancelled first.
    EXPECT_TRUE(manager->RetireOutput(b, true));
    manager.reset();
    RunMainThreadCallbacks();
}

TEST_F(GfxOutputManagerTest, WrongThreadsAndUnpendingRetirementsStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GfxOutputID const a = manager->CreateOutput(info);
    auto offMainThread = [](auto call) {
        std::thread other(call);
        other.join();
    };
    EXPECT_DEATH(offMainThread([&] { manager->RegisterOutputType(nullptr); }), "off the main thread");
    EXPECT_DEATH(offMainThread([&] { manager->EnumerateOutputs(std::nullopt); }), "off the main thread");
    EXPECT_DEATH(offMainThread([&] { manager->RetireOutput(a, false); }), "off the main thread");
    EXPECT_DEATH(manager->RetireOutputAsync(a), "retirement is not pending");
}

// A render thread draws frames while the main thread creates and retires outputs in every
// way; ThreadSanitizer watches the two.
TEST_F(GfxOutputManagerTest, FramesGoOnWhileTheMainThreadCreatesAndRetiresOutputs) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> frames{0};
    std::thread render([&] {
        while (!stop.load()) {
            GfxFrameOutputImages const frame = manager->GetOutputImagesForFrame();
            for (GfxOutputImage const& image : frame.images)
                EXPECT_NE(image.image, nullptr);
            manager->FrameFinished(frame, frames.load() % 3 != 0);
            frames.fetch_add(1);
        }
    });
    std::vector<GfxOutputID> live;
    for (int round = 0; round < 30; ++round) {
        live.push_back(manager->CreateOutput(info));
        EXPECT_TRUE(live.back().IsValid());
        if (live.size() > 3) {
            EXPECT_TRUE(manager->RetireOutput(live.front(), round % 2 == 0));
            live.erase(live.begin());
        }
        RunMainThreadCallbacks();
        // Let a frame or two pass.
        uint64_t const seen = frames.load();
        while (frames.load() < seen + 2)
            std::this_thread::yield();
    }
    stop = true;
    render.join();
    RunMainThreadCallbacks();
    EXPECT_GT(frames.load(), 30u);
    for (GfxOutputID const id : live)
        EXPECT_NE(FindOffscreen(*manager, id), nullptr);
}

}  // namespace
}  // namespace kesh

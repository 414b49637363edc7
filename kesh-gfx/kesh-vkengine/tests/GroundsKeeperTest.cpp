#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkengine/GarbageBin.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

// A bin that writes "<name>.Recycle" or "<name>.Collect" into a shared journal.
class RecordingBin : public GarbageBin {
public:
    RecordingBin(std::string binName, std::vector<std::string>& binJournal) : name(std::move(binName)), journal(binJournal) {}

    void RecycleGarbage() override { journal.push_back(name + ".Recycle"); }
    void CollectGarbage() override { journal.push_back(name + ".Collect"); }

private:
    std::string name;
    std::vector<std::string>& journal;
};

TEST(GroundsKeeperTest, ListsEachBinOnceNewestFirst) {
    std::vector<std::string> journal;
    RecordingBin first("first", journal), second("second", journal), third("third", journal), never("never", journal);
    GroundsKeeper keeper;
    keeper.AddBin(first);
    keeper.AddBin(second);
    keeper.AddBin(first);  // a bin constructed twice against the same keeper
    keeper.AddBin(third);
    EXPECT_EQ(keeper.GetBins(), (std::vector<GarbageBin*>{&third, &second, &first}));

    keeper.RemoveBin(never);
    EXPECT_EQ(keeper.GetBins(), (std::vector<GarbageBin*>{&third, &second, &first}));
    keeper.RemoveBin(second);
    keeper.RemoveBin(second);
    EXPECT_EQ(keeper.GetBins(), (std::vector<GarbageBin*>{&third, &first}));
}

// The per-frame pass only recycles; the reclamation step recycles every bin before it
// collects any, newest bin first both times.
TEST(GroundsKeeperTest, PassesVisitTheBinsNewestFirst) {
    std::vector<std::string> journal;
    RecordingBin sync("sync", journal), images("images", journal), buffers("buffers", journal);
    GroundsKeeper keeper;
    keeper.AddBin(sync);
    keeper.AddBin(images);
    keeper.AddBin(buffers);

    keeper.RecycleGarbage();
    EXPECT_EQ(journal, (std::vector<std::string>{"buffers.Recycle", "images.Recycle", "sync.Recycle"}));

    journal.clear();
    keeper.ReclaimMemory();
    EXPECT_EQ(journal, (std::vector<std::string>{"buffers.Recycle", "images.Recycle", "sync.Recycle",
                                                 "buffers.Collect", "images.Collect", "sync.Collect"}));
}

// An allocation that fails is tried once more after the reclamation step: the warning is
// one exact line (and not built when warnings are off), and a second failure is returned
// as it is, without a third attempt or another line.
TEST(GroundsKeeperTest, FailedAllocationIsRetriedOnceAfterReclamation) {
    constexpr char const* kWarning = "Allocation failed, retrying after memory reclamation step.";
    struct Case {
        char const* name;
        int failures;
        uint8_t mask;
        bool created;
        int attempts;
        size_t warnings;
    };
    Case const cases[] = {
        {"first attempt succeeds", 0, 7, true, 1, 0},
        {"one failure", 1, 7, true, 2, 1},
        {"two failures", 2, 7, false, 2, 1},
        {"one failure, warnings off", 1, 5, true, 2, 0},
        {"two failures, warnings off", 2, 5, false, 2, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> journal;
        RecordingBin older("older", journal), newer("newer", journal);
        GroundsKeeper keeper;
        keeper.AddBin(older);
        keeper.AddBin(newer);
        test::LogCapture log(c.mask);

        int attempts = 0;
        std::unique_ptr<int> object = keeper.CreateWithRetry([&]() -> std::unique_ptr<int> {
            // The reclamation step runs between the two attempts, not after the second.
            if (attempts++ == 1) {
                EXPECT_EQ(journal.size(), 4u);
            }
            if (attempts <= c.failures)
                return nullptr;
            return std::make_unique<int>(1);
        });

        EXPECT_EQ(object != nullptr, c.created);
        EXPECT_EQ(attempts, c.attempts);
        std::vector<std::string> const expectedJournal =
            c.failures == 0 ? std::vector<std::string>{}
                            : std::vector<std::string>{"newer.Recycle", "older.Recycle", "newer.Collect", "older.Collect"};
        EXPECT_EQ(journal, expectedJournal);
        ASSERT_EQ(log.texts.size(), c.warnings);
        if (c.warnings == 1) {
            EXPECT_EQ(log.texts[0], kWarning);
            EXPECT_TRUE(log.prefixes[0].ends_with("] WARN: ")) << log.prefixes[0];
        }
    }
}

// A mapped handle counts as created only when it is usable: one with an ID but no mapping
// is retried.
TEST(GroundsKeeperTest, UnusableHandleIsRetried) {
    GroundsKeeper keeper;
    test::LogCapture log;
    char mapped = 0;
    int attempts = 0;
    StagingHandle handle = keeper.CreateWithRetry([&] {
        ++attempts;
        return attempts == 1 ? StagingHandle(1, 64, nullptr) : StagingHandle(2, 64, &mapped);
    });
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(handle.GetID(), 2u);
    EXPECT_EQ(log.texts.size(), 1u);

    attempts = 0;
    VertexHandle empty = keeper.CreateWithRetry([&] {
        ++attempts;
        return VertexHandle();
    });
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(empty.GetID(), 0u);
}

}  // namespace
}  // namespace kesh

/*
 * Checks the blackboard, which stores plain records by type and index, and the task processor that
 * runs a task at once. The blackboard tests follow the byte offsets that Set returns and read the
 * records back through Get, where a null pointer means no record. They fill the board past its
 * inline storage, clear it, and make two types share one key. Each test builds its own board, so
 * the expected offsets start at zero and depend on the order of the Set calls within that test.
 */
#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxTaskProcessor.h"

#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

namespace kesh {
namespace {

struct Pair {
    uint64_t a;
    double b;
};
struct Word {
    uint64_t value;
};
struct Big {
    std::array<uint64_t, 400> values;  // 3200 bytes
};
// Filed under Word's key, as two types whose names hash alike would be.
struct Impostor {
    uint64_t value;
};

}  // namespace

// An explicit specialisation must stand in a namespace enclosing the primary template, so the
// unnamed namespace is closed around it. It must also come before the first use of the key for
// this type.
template <>
struct BlackboardKey<Impostor> {
    static uint64_t Get() { return BlackboardKey<Word>::Get(); }
};

namespace {

// Only plain records of whole 8-byte words are accepted, at compile time.
template <typename T>
concept Settable = requires(Blackboard& board, T const& value) { board.Set(value); };
static_assert(Settable<Pair>);
static_assert(!Settable<std::string>);
// Four bytes are half a word. The array below is longer than a word, but its 12 bytes are still no
// multiple of 8.
static_assert(!Settable<uint32_t>);
static_assert(!Settable<std::array<char, 12>>);

TEST(BlackboardTest, KeyIsTheNameHash) {
    struct Case {
        char const* name;
        uint64_t key;
    };
    // 5381 * 33 = 177573 = 0x2B5A5; xor 'a' (0x61) gives 0x2B5C4, where adding would give 0x2B606.
    Case const cases[] = {{"", 5381}, {"a", 0x2B5C4}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Blackboard::HashTypeName(c.name), c.key);
    }
    EXPECT_EQ(BlackboardKey<Word>::Get(), Blackboard::HashTypeName(typeid(Word).name()));
}

TEST(BlackboardTest, RecordsByTypeAndIndex) {
    Blackboard board;
    EXPECT_EQ(board.Get<Pair>(), nullptr);

    // Records are packed in order of first Set: Pair fills bytes 0 to 15, the Words start at 16
    // and 24, and 32 bytes are used.
    EXPECT_EQ(board.Set(Pair{1, 2.5}), 0u);
    EXPECT_EQ(board.Set(Word{7}), 16u);
    EXPECT_EQ(board.Set(Word{8}, 1), 24u);
    EXPECT_EQ(board.GetUsedBytes(), 32u);

    ASSERT_NE(board.Get<Pair>(), nullptr);
    EXPECT_EQ(board.Get<Pair>()->a, 1u);
    EXPECT_EQ(board.Get<Pair>()->b, 2.5);
    EXPECT_EQ(board.Get<Word>(0)->value, 7u);
    EXPECT_EQ(board.Get<Word>(1)->value, 8u);
    EXPECT_EQ(board.Get<Word>(2), nullptr);
    EXPECT_EQ(board.Get<Pair>(1), nullptr);

    // Overwriting in place: same offset, no growth, the new value reads back.
    EXPECT_EQ(board.Set(Word{70}), 16u);
    EXPECT_EQ(board.GetUsedBytes(), 32u);
    EXPECT_EQ(board.Get<Word>()->value, 70u);
    EXPECT_EQ(board.Get<Word>(1)->value, 8u);

    // A skipped index holds no record of its own.
    EXPECT_EQ(board.Set(Pair{3, 4.0}, 2), 32u);
    EXPECT_EQ(board.Get<Pair>(1), nullptr);
    EXPECT_EQ(board.Get<Pair>(2)->a, 3u);
    // The late record is appended at 32 + 16 = 48. Index 1 gets no place reserved before index 2.
    EXPECT_EQ(board.Set(Pair{5, 6.0}, 1), 48u);
    EXPECT_EQ(board.Get<Pair>(1)->a, 5u);
}

TEST(BlackboardTest, ClearForgetsEverythingAndStartsAtZero) {
    Blackboard board;
    board.Set(Pair{1, 2.0});
    board.Set(Word{3}, 1);
    board.Clear();
    EXPECT_EQ(board.Get<Pair>(), nullptr);
    EXPECT_EQ(board.Get<Word>(0), nullptr);
    EXPECT_EQ(board.Get<Word>(1), nullptr);
    EXPECT_EQ(board.GetUsedBytes(), 0u);

    EXPECT_EQ(board.Set(Word{9}), 0u);
    EXPECT_EQ(board.Get<Word>()->value, 9u);
    // Setting index 0 again must not bring back the index 1 record from before Clear.
    EXPECT_EQ(board.Get<Word>(1), nullptr);
}

TEST(BlackboardTest, MovesToTheHeapWithValuesIntact) {
    Blackboard board;
    Big big;
    for (uint64_t i = 0; i < big.values.size(); ++i)
        big.values[i] = i * 3;
    board.Set(Word{42});
    board.Set(big, 0);
    board.Set(big, 1);
    // One Word and two Big records take 8 + 2 * 3200 = 6408 bytes and still fit inline. The third
    // raises the total to 9608, which doesn't.
    EXPECT_TRUE(board.IsInline());
    EXPECT_LE(board.GetUsedBytes(), Blackboard::kInlineBytes);

    // Marks the third record, so a read that returned one of the earlier copies would show.
    big.values[0] = 1000;
    EXPECT_EQ(board.Set(big, 2), 8u + 2 * sizeof(Big));
    EXPECT_GT(board.GetUsedBytes(), Blackboard::kInlineBytes);
    EXPECT_FALSE(board.IsInline());

    EXPECT_EQ(board.Get<Word>()->value, 42u);
    for (uint64_t record = 0; record < 3; ++record) {
        SCOPED_TRACE(record);
        Big const* read = board.Get<Big>(record);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->values[0], record == 2 ? 1000u : 0u);
        EXPECT_EQ(read->values[399], 399u * 3);
    }

    // Clear keeps the heap storage.
    board.Clear();
    EXPECT_FALSE(board.IsInline());
    EXPECT_EQ(board.Set(Word{1}), 0u);
}

TEST(BlackboardTest, CollidingKeyIsRefused) {
    test::LogCapture log;
    Blackboard board;
    board.Set(Word{5});

    EXPECT_EQ(board.Set(Impostor{6}), Blackboard::kRefused);
    EXPECT_EQ(board.Get<Impostor>(), nullptr);
    // The refused Set and the Get that found another type's record leave two lines between them.
    ASSERT_EQ(log.texts.size(), 2u);
    EXPECT_NE(log.prefixes[0].find("ERRR: "), std::string::npos);
    EXPECT_NE(log.texts[0].find("Blackboard key "), std::string::npos);
    EXPECT_EQ(board.Get<Word>()->value, 5u);
    EXPECT_EQ(board.GetUsedBytes(), 8u);

    // In the next frame the key belongs to whichever type comes first.
    board.Clear();
    EXPECT_EQ(board.Set(Impostor{7}), 0u);
    EXPECT_EQ(board.Get<Impostor>()->value, 7u);
    EXPECT_EQ(board.Get<Word>(), nullptr);
    EXPECT_EQ(board.Set(Word{8}), Blackboard::kRefused);
}

TEST(InlineGfxTaskProcessorTest, ExecutesOnTheCallingThreadBeforeReturning) {
    struct SlowTask : GfxTask {
        void Execute() override {
            // The pause gives a processor that returned early time to be caught with done still
            // false.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            thread = std::this_thread::get_id();
            done = true;
        }
        std::thread::id thread;
        bool done = false;
    };
    SlowTask task;
    InlineGfxTaskProcessor processor;
    processor.Process(task);
    EXPECT_TRUE(task.done);
    EXPECT_EQ(task.thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace kesh

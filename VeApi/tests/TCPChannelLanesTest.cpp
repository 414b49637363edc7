#include "VeApi/Internal/Output/Internal/TCPChannelLanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// Writes one record of `length` bytes (18 to 1024) into the channel's lane as the host thread
// does, taking the next chunk ahead (when the pool has one) and linking it when the current
// one is full: a little-endian length, the writer's number, then its sequence byte as filler.
// False when no chunk is free.
bool WriteRecord(TCPChannelLanes& lanes, uint16_t channelID, uint8_t writer, uint16_t length, uint8_t sequence) {
    TCPChannelLanes::Lane* lane = lanes.Find(channelID);
    char* at = lane != nullptr ? TCPChannelLanes::TryReserve(*lane, length) : nullptr;
    if (at == nullptr && lane != nullptr && TCPChannelLanes::FitsChunk(*lane, length)) {
        TCPChannelLanes::KeepAhead(*lane, lanes.GetPool().aquireObject());
        at = TCPChannelLanes::TryReserve(*lane, length);
    } else if (at == nullptr && lane != nullptr && TCPChannelLanes::LinkAheadChunk(*lane)) {
        at = TCPChannelLanes::TryReserve(*lane, length);
    } else if (at == nullptr) {
        char* chunk = lanes.GetPool().aquireObject();
        if (chunk == nullptr)
            return false;
        if (lane == nullptr)
            lane = lanes.MakeLane(channelID, chunk);
        else
            lanes.LinkChunk(*lane, chunk);
        at = TCPChannelLanes::TryReserve(*lane, length);
    }
    std::memset(at, static_cast<char>(sequence), length);
    at[0] = static_cast<char>(length & 0xFF);
    at[1] = static_cast<char>(length >> 8);
    at[2] = static_cast<char>(writer);
    TCPChannelLanes::Publish(*lane, length);
    return true;
}

// Lengths that fill chunks unevenly, the longest record among them.
uint16_t LengthOf(unsigned index) {
    return index % 97 == 0 ? 1024 : static_cast<uint16_t>(18 + index % 23);
}

// The records of each lane come out whole and in order, however the writes cut the chunks
// and however the drains fall between them, and every chunk emptied goes back.
TEST(TCPChannelLanesTest, RecordsComeOutWholeInOrderAndChunksGoBack) {
    constexpr uint8_t kWriters = 3;
    constexpr unsigned kRecords = 60'000;
    TCPChannelLanes lanes;

    // 1. A writer on each of channels 0, 1 and 300 (on another page of lanes), each record
    //    naming its writer; the host drains meanwhile and checks each writer's sequence.
    uint16_t const channelIDs[kWriters] = {0, 1, 300};
    std::atomic<unsigned> writing{kWriters};
    std::vector<std::thread> writers;
    for (uint8_t writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([&, writer] {
            for (unsigned i = 0; i < kRecords; ++i) {
                while (!WriteRecord(lanes, channelIDs[writer], writer, LengthOf(i), static_cast<uint8_t>(i)))
                    std::this_thread::yield();
            }
            --writing;
        });
    }
    unsigned next[kWriters] = {};
    unsigned faults = 0;
    auto drainOnce = [&] {
        return lanes.Drain([&](char const* bytes, size_t size) {
            for (size_t offset = 0; offset < size;) {
                char const* record = bytes + offset;
                uint16_t const length =
                    static_cast<uint16_t>(static_cast<uint8_t>(record[0]) | static_cast<uint8_t>(record[1]) << 8);
                auto const writer = static_cast<uint8_t>(record[2]);
                if (writer >= kWriters || offset + length > size) {
                    ++faults;
                    return;
                }
                unsigned const index = next[writer]++;
                if (length != LengthOf(index) || record[length - 1] != static_cast<char>(index & 0xFF))
                    ++faults;
                offset += length;
            }
        });
    };
    while (writing.load() > 0)
        drainOnce();
    for (std::thread& writer : writers)
        writer.join();
    drainOnce();
    EXPECT_EQ(faults, 0u);
    for (uint8_t writer = 0; writer < kWriters; ++writer)
        EXPECT_EQ(next[writer], kRecords) << "writer " << int{writer};

    // 2. Drained, each lane holds its current chunk and the one it took ahead, if any: the
    //    rest of the pool is free, and nothing more comes out.
    size_t held = kWriters;
    for (uint16_t channelID : channelIDs)
        held += lanes.Find(channelID)->aheadChunk != nullptr ? 1 : 0;
    std::vector<char*> free;
    while (char* chunk = lanes.GetPool().aquireObject())
        free.push_back(chunk);
    EXPECT_EQ(free.size(), TCPChannelLanes::kChunkCount - held);
    for (char* chunk : free)
        lanes.GiveBack(chunk);
    EXPECT_EQ(drainOnce(), 0u);
}

// A drain asked for while one is under way (the host drops its viewer in the middle of a
// write) takes nothing; the one under way takes every record once and gives each chunk back
// once.
TEST(TCPChannelLanesTest, DrainFromInsideADrainTakesNothing) {
    TCPChannelLanes lanes;
    constexpr unsigned kRecords = 5;
    for (unsigned i = 0; i < kRecords; ++i)
        ASSERT_TRUE(WriteRecord(lanes, 7, 0, 1024, static_cast<uint8_t>(i)));  // a chunk each

    size_t inner = 0;
    size_t const outer = lanes.Drain([&](char const*, size_t) { inner += lanes.Drain([](char const*, size_t) {}); });
    EXPECT_EQ(outer, size_t{kRecords} * 1024);
    EXPECT_EQ(inner, 0u);
    size_t free = 0;
    while (lanes.GetPool().aquireObject() != nullptr)
        ++free;
    EXPECT_EQ(free, TCPChannelLanes::kChunkCount - 1);
}

// A chunk of the reserve counts as behind until the host has emptied it, whether its lane then
// rests on it or goes on to the next chunk, and only once: a count that went wrong would keep
// starts out for good.
TEST(TCPChannelLanesTest, ReserveChunkStopsCountingOnceEmptied) {
    TCPChannelLanes lanes;
    auto const drain = [&] { return lanes.Drain([](char const*, size_t) {}); };
    // 1. A lane made on a reserve chunk, with a record: behind until drained, not after, also
    //    when the writer adds to the chunk it rests on.
    TCPChannelLanes::Lane* lane = lanes.MakeLane(3, lanes.TakeFromReserve());
    ASSERT_NE(lane, nullptr);
    char* at = TCPChannelLanes::TryReserve(*lane, 18);
    std::memset(at, 0, 18);
    at[0] = 18;
    TCPChannelLanes::Publish(*lane, 18);
    EXPECT_TRUE(lanes.IsReserveBehind());
    EXPECT_EQ(drain(), 18u);
    EXPECT_FALSE(lanes.IsReserveBehind());
    ASSERT_TRUE(WriteRecord(lanes, 3, 0, 18, 1));
    EXPECT_FALSE(lanes.IsReserveBehind());

    // 2. The lane goes on to a pool chunk, and then to another reserve chunk: the first goes
    //    back without counting again, the second counts until emptied.
    lanes.LinkChunk(*lane, lanes.GetPool().aquireObject());
    EXPECT_EQ(drain(), 18u);
    EXPECT_FALSE(lanes.IsReserveBehind());
    lanes.LinkChunk(*lane, lanes.TakeFromReserve());
    EXPECT_TRUE(lanes.IsReserveBehind());
    drain();
    EXPECT_FALSE(lanes.IsReserveBehind());
    lanes.LinkChunk(*lane, lanes.GetPool().aquireObject());
    drain();
    EXPECT_FALSE(lanes.IsReserveBehind());
    lanes.LinkChunk(*lane, lanes.TakeFromReserve());
    EXPECT_TRUE(lanes.IsReserveBehind());
}

}  // namespace
}  // namespace kesh

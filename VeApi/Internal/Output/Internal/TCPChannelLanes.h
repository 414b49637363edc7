#pragma once

#include "VeApi/Internal/Allocators/LargeBlocks.h"
#include "VeApi/Internal/Output/Internal/TCPMessageAllocator.h"
#include "VeApi/Internal/Threading/PoliteSpinLock.h"
#include "VeApi/NetworkMessageLayout.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kesh {

// The records of each activity channel on their way to the host thread, packed one after the
// other into chunks of bytes: a lane per channel, which the channel's recording threads fill
// in turn (they hold the channel's lock) and the host thread empties. A record costs its
// bytes and one store that publishes them; the host copies each lane's new bytes in one
// piece, reading lines the writer filled in a row. Only every few dozen records does a writer
// take a chunk from the shared pool, a little before the current one is full so that its
// lines are on their way to the writer's core when it links the chunk behind the full one;
// the host gives each chunk it has emptied back. A lane keeps the order of its channel's
// records.
//
// A lane is made with the first record of its channel and lives as long as the lanes; it
// holds its last chunk, and the one taken ahead if any, even when idle. The chunks' memory is taken from the system only as
// deep as the stream has ever backed up.
class TCPChannelLanes {
public:
    static constexpr unsigned kChunkSize = 2048;
    // Beyond the last chunk of each lane, which the lane keeps while idle: 32 MiB, a second or
    // so of four threads recording flat out, so that a host thread that the system doesn't
    // run for a while costs no record.
    static constexpr unsigned kBacklogChunkCount = 16384;
    // One for each channel's lane and the backlog: idle lanes never starve the stream.
    static constexpr unsigned kChunkCount = (1u << 16) + kBacklogChunkCount;
    // The chunks that lanes take ahead of need, idle ones too, hold at most half the backlog.
    static constexpr unsigned kMaxAheadChunkCount = kBacklogChunkCount / 2;
    // Chunks kept for the stops of activities whose starts the viewer has: when the pool runs
    // dry the starts are dropped, their stops still go.
    static constexpr unsigned kReserveChunkCount = 256;

    struct Chunk {
        static constexpr size_t kHeaderSize = 64;
        static constexpr size_t kDataSize = kChunkSize - kHeaderSize;
        // Bytes of whole records published.
        std::atomic<uint32_t> written;
        // Set once the writer has gone on to the next chunk: `written` is final before.
        std::atomic<Chunk*> next;

        char* GetData() { return reinterpret_cast<char*>(this) + kHeaderSize; }
    };
    static_assert(Chunk::kDataSize >= NetworkMessages::kMaxRecordSize, "a chunk holds the longest record");
    // A dozen activities before a chunk is full, the next is taken ahead: time enough for its
    // lines to come from wherever they were last used.
    static constexpr uint32_t kLookAheadOffset = Chunk::kDataSize - 512;

    // The writer's side on a cache line of its own, the host's on another.
    struct Lane {
        alignas(64) Chunk* writeChunk = nullptr;
        uint32_t writeOffset = 0;
        // Records reach up to here before the writer takes the next chunk ahead, then up to
        // the chunk's end.
        uint32_t writeLimit = kLookAheadOffset;
        // Taken ahead, not yet linked; null when none was free.
        char* aheadChunk = nullptr;
        // The lane's chunk came from the reserve: it takes stops only, so that the reserve
        // lasts for the stops of the activities the viewer has seen start.
        bool onReserve = false;
        alignas(64) Chunk* readChunk = nullptr;
        uint32_t readOffset = 0;
        // The lane's chunk of the reserve that the host has emptied: a lane that rests keeps it,
        // though the stream is no longer behind.
        Chunk* emptiedReserveChunk = nullptr;
    };

    // With `prepared` false, chunks never used before are handed out only as far as the host
    // has prepared them (PrepareChunks), so that no writer takes a page fault.
    explicit TCPChannelLanes(bool prepared = true);
    ~TCPChannelLanes();
    TCPChannelLanes(TCPChannelLanes const&) = delete;
    TCPChannelLanes& operator=(TCPChannelLanes const&) = delete;

    // Writer: the channel's lane; null before its first chunk.
    Lane* Find(uint16_t channelID) const {
        LanePage const* page = pages[channelID >> 8].load(std::memory_order_acquire);
        return page != nullptr ? (*page)[channelID & 0xFF].load(std::memory_order_acquire) : nullptr;
    }
    // Writer: room for a record of at most `bound` bytes in the lane's chunk; null when the
    // record needs the next chunk, or reaches the point where the next is taken ahead.
    static char* TryReserve(Lane& lane, size_t bound) {
        if (lane.writeOffset + bound > lane.writeLimit) [[unlikely]]
            return nullptr;
        return lane.writeChunk->GetData() + lane.writeOffset;
    }
    // Writer, when TryReserve failed: whether the record still fits the lane's chunk (the
    // next is to be taken ahead), rather than needing the next chunk.
    static bool FitsChunk(Lane const& lane, size_t bound) {
        return lane.writeOffset + bound <= Chunk::kDataSize && lane.writeLimit < Chunk::kDataSize;
    }
    // Writer: keeps the chunk taken ahead from the pool (null when none was free: the next is
    // then taken when needed) and asks for its first lines; the lane's chunk fills to its end.
    static void KeepAhead(Lane& lane, char* chunk);
    // Writer: links the chunk taken ahead (from the pool) behind the lane's full one; false when
    // there is none.
    static bool LinkAheadChunk(Lane& lane);
    // Writer: publishes the record of `length` bytes packed where TryReserve said.
    static void Publish(Lane& lane, uint16_t length) {
        lane.writeOffset += length;
        lane.writeChunk->written.store(lane.writeOffset, std::memory_order_release);
        // The host copied this chunk's lines when it was last used, and they sit in its core
        // until asked for: the first store to each waited for that. Asked for a few lines
        // ahead, they are here, ours to write, when the records reach them.
        if (lane.writeOffset + kPrefetchDistance < Chunk::kDataSize) [[likely]]
            PrefetchForWrite(lane.writeChunk->GetData() + lane.writeOffset + kPrefetchDistance);
    }
    // Writer: makes the channel's lane with a chunk taken from the pool or the reserve; null,
    // with the chunk given back, when there is no memory for the lane.
    Lane* MakeLane(uint16_t channelID, char* chunk);
    // Writer: links a chunk taken from the pool or the reserve behind the lane's full one.
    void LinkChunk(Lane& lane, char* chunk) {
        LinkChunkOf(lane, chunk);
        lane.onReserve = reserve.Contains(chunk);
    }
    // Writer: the most chunks handed out at which a lane may still take one ahead.
    size_t GetMaxChunksInUseToTakeAhead() const {
        return madeCount.load(std::memory_order_relaxed) + size_t{kMaxAheadChunkCount};
    }

    // Any thread: chunks to write into. A lane's first chunk comes from the pool at any
    // time; a next one only while the lanes hold fewer than the backlog beyond one each.
    TCPMessageAllocator& GetPool() { return pool; }
    size_t GetMaxChunksInUse() const { return madeCount.load(std::memory_order_relaxed) + size_t{kBacklogChunkCount}; }
    // A chunk of the reserve, for a stop; null when none is free.
    char* TakeFromReserve() {
        char* chunk = reserve.aquireObject();
        if (chunk != nullptr)
            reserveBehind.fetch_add(1, std::memory_order_relaxed);
        return chunk;
    }
    // Whether a chunk of the reserve holds records the host has not taken yet: the stream is
    // behind, and a start takes no new chunk until the host has caught up with them, or stops
    // would soon find none. A chunk the host has emptied no longer counts, though its lane
    // keeps it until it goes on to the next: a lane that rests would otherwise keep every
    // other lane's starts out for good.
    bool IsReserveBehind() const { return reserveBehind.load(std::memory_order_relaxed) > 0; }
    // A chunk that Drain never emptied, to the pool or the reserve it came from.
    void GiveBack(char* chunk);

    // Host: backs the next chunks with memory, at most `step` bytes of them, towards as many as
    // the lanes made so far may hold; the reserve wholly at once. Whether it did any.
    bool PrepareChunks(uint64_t step) {
        bool const reserved = reserve.PrepareUpTo(uint64_t{kReserveChunkCount} * kChunkSize, UINT64_MAX);
        // Lanes made meanwhile take theirs from a margin.
        uint64_t const chunks = GetMaxChunksInUse() + kPreparedForNewLanes;
        return pool.PrepareUpTo(chunks * kChunkSize, step) || reserved;
    }

    // Host, with no viewer connected: gives the memory of the free chunks back to the system;
    // PrepareChunks backs them again, and until then no chunk is handed out.
    void DiscardFreeMemory() {
        pool.DiscardFreeMemory();
        reserve.DiscardFreeMemory();
    }

    // Host: calls take(bytes, size) with each lane's bytes published since, whole records in
    // the lane's order, and gives back the chunks emptied. The number of bytes taken. A drain
    // asked for from inside take() (a failed write that drops the viewer) takes nothing: the
    // drain under way goes on with the same bytes.
    template <typename Take>
    size_t Drain(Take&& take);

private:
    using LanePage = std::array<std::atomic<Lane*>, 256>;
    static constexpr uint64_t kPreparedForNewLanes = 1024;
    // Sixteen lines: some twenty activities ahead of the writer.
    static constexpr uint32_t kPrefetchDistance = 1024;

    static void PrefetchForWrite(char const* address) {
#if defined(__x86_64__)
        // Takes the line for writing, where a plain prefetch would bring it in shared and the
        // store would still wait for the other core to let go of it. A no-op where unknown.
        asm volatile("prefetchw %0" : : "m"(*address));
#else
        __builtin_prefetch(address, 1);
#endif
    }
    static Chunk* StartChunk(char* memory);
    static void LinkChunkOf(Lane& lane, char* chunk);
    // Host: the lane's chunk has been emptied; the lane has gone on to the next, or rests on it.
    void GiveBackEmptied(Lane& lane, Chunk* chunk);
    void NoteResting(Lane& lane, Chunk* chunk);

    TCPMessageAllocator pool;
    TCPMessageAllocator reserve;
    // Lanes by channel, in pages made on demand.
    std::array<std::atomic<LanePage*>, 256> pages{};
    // Every lane in the order made, for the host; written under madeLock. The array is
    // reserved for every channel and taken from the system as lanes are made.
    PoliteSpinLock madeLock;
    LargeArray<Lane*> made;
    std::atomic<uint32_t> madeCount{0};
    // Chunks of the reserve handed out and not yet emptied by the host.
    std::atomic<uint32_t> reserveBehind{0};
    // Host only.
    bool draining = false;
};

template <typename Take>
size_t TCPChannelLanes::Drain(Take&& take) {
    if (draining)
        return 0;
    draining = true;
    size_t taken = 0;
    uint32_t const count = madeCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        Lane& lane = *made[i];
        for (;;) {
            Chunk* const chunk = lane.readChunk;
            // Next first: once it is set, the count read after it is final.
            Chunk* const next = chunk->next.load(std::memory_order_acquire);
            uint32_t const written = chunk->written.load(std::memory_order_acquire);
            if (written > lane.readOffset) {
                take(chunk->GetData() + lane.readOffset, size_t{written - lane.readOffset});
                taken += written - lane.readOffset;
                lane.readOffset = written;
            }
            if (next == nullptr) {
                NoteResting(lane, chunk);
                break;
            }
            GiveBackEmptied(lane, chunk);
            lane.readChunk = next;
            lane.readOffset = 0;
        }
    }
    draining = false;
    return taken;
}

}  // namespace kesh

#include "VeApi/Internal/Output/Internal/TCPChannelLanes.h"

#include <mutex>
#include <new>
#include <utility>

namespace kesh {
namespace {

// One for each channel identifier.
constexpr size_t kMaxLanes = size_t{1} << 16;

}  // namespace

TCPChannelLanes::TCPChannelLanes(bool prepared)
    : pool(kChunkCount, kChunkSize, prepared), reserve(kReserveChunkCount, kChunkSize, prepared), made(kMaxLanes) {}

TCPChannelLanes::~TCPChannelLanes() {
    uint32_t const count = madeCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i)
        delete made[i];
    for (std::atomic<LanePage*>& page : pages)
        delete page.load(std::memory_order_acquire);
}

TCPChannelLanes::Chunk* TCPChannelLanes::StartChunk(char* memory) {
    Chunk* const chunk = new (memory) Chunk;
    chunk->written.store(0, std::memory_order_relaxed);
    chunk->next.store(nullptr, std::memory_order_relaxed);
    // The lines before the writer's look-ahead reaches them.
    for (uint32_t offset = 0; offset < kPrefetchDistance; offset += 64)
        PrefetchForWrite(chunk->GetData() + offset);
    return chunk;
}

TCPChannelLanes::Lane* TCPChannelLanes::MakeLane(uint16_t channelID, char* chunk) {
    std::atomic<LanePage*>& pageSlot = pages[channelID >> 8];
    LanePage* page = pageSlot.load(std::memory_order_acquire);
    if (page == nullptr) {
        // Writers of different channels may make the page at once: one wins.
        std::unique_ptr<LanePage> madePage(new (std::nothrow) LanePage);
        if (madePage == nullptr) {
            GiveBack(chunk);
            return nullptr;
        }
        for (std::atomic<Lane*>& slot : *madePage)
            slot.store(nullptr, std::memory_order_relaxed);
        if (pageSlot.compare_exchange_strong(page, madePage.get(), std::memory_order_acq_rel))
            page = madePage.release();
    }
    Lane* const lane = new (std::nothrow) Lane;
    if (lane == nullptr) {
        GiveBack(chunk);
        return nullptr;
    }
    lane->onReserve = reserve.Contains(chunk);
    lane->writeChunk = StartChunk(chunk);
    lane->readChunk = lane->writeChunk;
    {
        std::lock_guard guard(madeLock);
        uint32_t const count = madeCount.load(std::memory_order_relaxed);
        made[count] = lane;
        madeCount.store(count + 1, std::memory_order_release);
    }
    // Only the holder of the channel's lock makes or uses this lane.
    (*page)[channelID & 0xFF].store(lane, std::memory_order_release);
    return lane;
}

void TCPChannelLanes::KeepAhead(Lane& lane, char* chunk) {
    lane.writeLimit = Chunk::kDataSize;
    lane.aheadChunk = chunk;
    if (chunk == nullptr)
        return;
    // The header and the first records' lines: the host read them when the chunk was last
    // used, or the system never mapped them.
    for (uint32_t offset = 0; offset < Chunk::kHeaderSize + kPrefetchDistance; offset += 64)
        PrefetchForWrite(chunk + offset);
}

bool TCPChannelLanes::LinkAheadChunk(Lane& lane) {
    if (lane.aheadChunk == nullptr)
        return false;
    LinkChunkOf(lane, std::exchange(lane.aheadChunk, nullptr));
    lane.onReserve = false;
    return true;
}

void TCPChannelLanes::LinkChunkOf(Lane& lane, char* chunk) {
    Chunk* const next = StartChunk(chunk);
    lane.writeChunk->next.store(next, std::memory_order_release);
    lane.writeChunk = next;
    lane.writeOffset = 0;
    lane.writeLimit = kLookAheadOffset;
}

void TCPChannelLanes::GiveBack(char* chunk) {
    if (reserve.Contains(chunk)) {
        reserve.unaquireObject(chunk);
        reserveBehind.fetch_sub(1, std::memory_order_relaxed);
    } else
        pool.unaquireObject(chunk);
}

void TCPChannelLanes::GiveBackEmptied(Lane& lane, Chunk* chunk) {
    if (lane.emptiedReserveChunk != chunk) {
        GiveBack(reinterpret_cast<char*>(chunk));
        return;
    }
    // No longer counted as behind since the host emptied it while the lane rested on it.
    lane.emptiedReserveChunk = nullptr;
    reserve.unaquireObject(reinterpret_cast<char*>(chunk));
}

void TCPChannelLanes::NoteResting(Lane& lane, Chunk* chunk) {
    // Whatever the writer adds to it from now on are stops, in a chunk it holds already.
    if (lane.emptiedReserveChunk == chunk || !reserve.Contains(reinterpret_cast<char*>(chunk)))
        return;
    lane.emptiedReserveChunk = chunk;
    reserveBehind.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace kesh

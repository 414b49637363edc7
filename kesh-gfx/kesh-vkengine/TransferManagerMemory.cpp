/*
 * Implements the staging, upload and finish cycle on plain byte arrays, with one mutex guarding
 * the tables, the byte total and the settings. A caller takes a staging handle, writes through it,
 * passes a region of it to UploadVertices and then calls FinishTransfer, which is where the bytes
 * are copied. Handle counts decide lifetime: a count of 1 means that only the table's own key is
 * left, so the buffer can be reused or freed. A pending transfer holds handles to both its
 * buffers, which keeps them in their tables until it is finished.
 */
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include "kesh-core/Logging/Logger.h"

#include <cstring>

namespace kesh {

namespace {

// The staging pool's size classes; larger requests get a buffer of their own size.
constexpr uint64_t kStagingClasses[] = {uint64_t{64} << 10, uint64_t{1} << 20, uint64_t{4} << 20,
                                        uint64_t{16} << 20, uint64_t{64} << 20};

// Rounds up to the first class that fits: 0 and 65536 both give 64 KiB, 65537 gives 1 MiB. The
// classes must stay in ascending order, or a small request could take a large class. Above 64 MiB
// the size is returned as it is, so such a buffer is reused only for a request of exactly the same
// size.
uint64_t StagingClassFor(uint64_t size) {
    for (uint64_t const classSize : kStagingClasses) {
        if (size <= classSize)
            return classSize;
    }
    return size;
}

}  // namespace

TransferManagerMemory::TransferManagerMemory() = default;
TransferManagerMemory::~TransferManagerMemory() = default;

StagingHandle TransferManagerMemory::CreateStagingBuffer(uint64_t size) {
    uint64_t const bufferSize = StagingClassFor(size);
    std::lock_guard<std::mutex> guard(lock);
    // A released buffer of the class is taken again before anything is allocated.
    for (auto& [id, staging] : stagingBuffers) {
        if (staging.buffer.size == bufferSize && staging.key.GetCount() == 1)
            return staging.key;
    }
    StagingHandle handle = TryCreateStagingBuffer(bufferSize);
    if (handle.IsValid())
        return handle;
    Logger::Instance().Print(LogLevel::Warning, "Allocation failed, retrying after memory reclamation step.");
    // The mutex is already held here and isn't recursive, so this has to be the Locked variant;
    // CollectGarbage would lock it a second time.
    CollectGarbageLocked();
    return TryCreateStagingBuffer(bufferSize);
}

// Expects the lock to be held. The limit is tested by subtraction so that a huge request can't
// wrap the sum; one that fills the remainder exactly still passes.
StagingHandle TransferManagerMemory::TryCreateStagingBuffer(uint64_t bufferSize) {
    // The limit may have been lowered below what is allocated already.
    if (stagingBytes > stagingLimit || bufferSize > stagingLimit - stagingBytes)
        return StagingHandle();
    // Left uninitialised, as mapped GPU memory is: the pages cost nothing until written.
    Buffer buffer{std::make_unique_for_overwrite<uint8_t[]>(bufferSize), bufferSize};
    uint64_t const id = nextID++;
    // The pointer stays good after the buffer is moved into the table, since moving a unique_ptr
    // leaves the array where it is.
    StagingHandle key(id, bufferSize, buffer.bytes.get());
    stagingBytes += bufferSize;
    StagingBuffer& staging = stagingBuffers.emplace(id, StagingBuffer{key, std::move(buffer)}).first->second;
    return staging.key;
}

TransferHandle<VertexHandle> TransferManagerMemory::UploadVertices(StagingBufferRegion const& region) {
    if (region.rowLength != 0 || region.imageHeight != 0) {
        Logger::Instance().Print(LogLevel::Warning,
                                 "Strided uploads are not supported while uploading vertices, ignoring upload stride.");
    }
    std::lock_guard<std::mutex> guard(lock);
    auto const source = stagingBuffers.find(region.staging.GetID());
    // A region outside its buffer or of another buffer is a caller's bug; it uploads nothing.
    bool const regionInBuffer = source != stagingBuffers.end() && region.size != 0 &&
                                region.offset <= source->second.buffer.size &&
                                region.size <= source->second.buffer.size - region.offset &&
                                region.data == source->second.buffer.bytes.get() + region.offset;
    if (uploadsFail || !regionInBuffer)
        return TransferHandle<VertexHandle>();
    // Staging buffers, vertex buffers and transfers draw from one counter that starts at 1, so 0
    // is free to mean an empty handle.
    uint64_t const bufferID = nextID++;
    VertexHandle key(bufferID);
    VertexBuffer& vertices = vertexBuffers.emplace(
        bufferID, VertexBuffer{key, Buffer{std::make_unique_for_overwrite<uint8_t[]>(region.size), region.size}})
        .first->second;
    uint64_t const transferID = nextID++;
    // Nothing is copied yet: what the staging region holds when FinishTransfer runs is what
    // arrives.
    transfers.emplace(transferID, Transfer{region.staging, region.offset, region.size, vertices.key});
    return TransferHandle<VertexHandle>(transferID, vertices.key);
}

// A transfer can be finished once. Its entry is erased, so a second call with the same handle logs
// the error and returns an empty handle.
VertexHandle TransferManagerMemory::FinishTransfer(TransferHandle<VertexHandle> const& transfer) {
    std::lock_guard<std::mutex> guard(lock);
    auto const found = transfers.find(transfer.GetID());
    if (transfer.GetID() == 0 || found == transfers.end()) {
        Logger::Instance().Print(LogLevel::Error,
                                 "Cannot finish vertex transfer, there's no in-progress transfer for the passed in handle.");
        return VertexHandle();
    }
    Transfer const& copy = found->second;
    std::memcpy(vertexBuffers.at(copy.destination.GetID()).buffer.bytes.get(),
                stagingBuffers.at(copy.source.GetID()).buffer.bytes.get() + copy.sourceOffset, copy.size);
    // Taken by value because `copy` refers into the entry that is erased next.
    VertexHandle result = copy.destination;
    // The staging buffer is let go once its copy has run.
    transfers.erase(found);
    ++finishedUploads;
    return result;
}

void TransferManagerMemory::CollectGarbage() {
    std::lock_guard<std::mutex> guard(lock);
    CollectGarbageLocked();
}

void TransferManagerMemory::CollectGarbageLocked() {
    std::erase_if(stagingBuffers, [this](auto const& entry) {
        if (entry.second.key.GetCount() != 1)
            return false;
        // Balances the addition in TryCreateStagingBuffer. Idle buffers count against the limit
        // until this point.
        stagingBytes -= entry.second.buffer.size;
        return true;
    });
    std::erase_if(vertexBuffers, [](auto const& entry) { return entry.second.key.GetCount() == 1; });
}

void TransferManagerMemory::SetStagingLimit(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    stagingLimit = bytes;
}

void TransferManagerMemory::SetUploadsFail(bool fail) {
    std::lock_guard<std::mutex> guard(lock);
    uploadsFail = fail;
}

std::span<uint8_t const> TransferManagerMemory::GetVertexData(VertexHandle const& handle) const {
    std::lock_guard<std::mutex> guard(lock);
    auto const found = vertexBuffers.find(handle.GetID());
    // An offset equal to the size passes and gives an empty span; a larger one would wrap the
    // subtraction below.
    if (handle.GetID() == 0 || found == vertexBuffers.end() || handle.offset > found->second.buffer.size)
        return {};
    return {found->second.buffer.bytes.get() + handle.offset, found->second.buffer.size - handle.offset};
}

uint64_t TransferManagerMemory::GetFinishedUploadCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return finishedUploads;
}

uint64_t TransferManagerMemory::GetVertexBufferCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return vertexBuffers.size();
}

uint64_t TransferManagerMemory::GetStagingBufferCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return stagingBuffers.size();
}

}  // namespace kesh

/*
 * Maps files into memory for shared reading and writing, under a process-wide cap on the number of
 * live mappings. Creation makes the folder, opens and grows the file, takes a slot under the cap,
 * maps and closes the descriptor; destruction gives the slot back. Later steps that need the file
 * itself therefore reach it again by its stored path. A mapping may be longer than its file:
 * ExtendFile lets the file catch up, and MakeWritable or PrepareForWriting get pages ready before
 * they are written. The counters are atomics shared by all mappings.
 */
#include "kesh-core/IO/MappedFile.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesh {

namespace {

// The system's limit of mappings per process; the kernel's default when it can't be read.
uint64_t SystemMapCount() {
    uint64_t count = 0;
    std::ifstream in("/proc/sys/vm/max_map_count");
    if (!(in >> count) || count == 0)
        count = 65'530;
    return count;
}

std::atomic<uint64_t> liveCount{0};
// Read once, on first use.
std::atomic<uint64_t>& LiveLimit() {
    // Three quarters leave room for mappings that aren't counted here: 65530 gives 16382 * 3 =
    // 49146.
    static std::atomic<uint64_t> limit{SystemMapCount() / 4 * 3};
    return limit;
}
// The limit was reached and logged; set again once the count falls below seven eighths of it.
std::atomic<bool> limitLogged{false};

// Counts a new mapping unless the limit is reached (logged once, errno ENOMEM then).
bool TakeLiveSlot(File const& file) {
    uint64_t const limit = LiveLimit().load(std::memory_order_relaxed);
    // Adding first and checking the old count keeps two threads from both taking the last slot.
    // With a limit of 3, old counts 0 to 2 pass; a fourth caller sees 3 and takes its addition
    // back.
    if (liveCount.fetch_add(1, std::memory_order_relaxed) < limit)
        return true;
    liveCount.fetch_sub(1, std::memory_order_relaxed);
    // The exchange lets just the one thread that sets the flag write the line.
    if (!limitLogged.exchange(true, std::memory_order_relaxed)) {
        Logger::Instance().Print(LogLevel::Error, "Failed mapping ", file, ",'. Error: ", limit,
                                 " files are mapped, as many as the process may map.");
    }
    errno = ENOMEM;
    return false;
}

void ReturnLiveSlot() {
    uint64_t const count = liveCount.fetch_sub(1, std::memory_order_relaxed) - 1;
    // The gap below the limit keeps a count that hovers there from logging again and again: for
    // 49146 the flag is cleared below 6143 * 7 = 43001.
    if (count < LiveLimit().load(std::memory_order_relaxed) / 8 * 7)
        limitLogged.store(false, std::memory_order_relaxed);
}

// Logs the failed step with the system's text for errno.
void LogFailure(File const& file, char const* step) {
    Logger::Instance().Print(LogLevel::Error, "Failed mapping ", file, step, std::strerror(errno));
}

// Logs the failed step, closes the file and gives null.
std::unique_ptr<MappedFile> Fail(File const& file, int descriptor, char const* step) {
    // Saved because close may change errno, which the log line and the caller still need. Callers
    // must come here with errno as the failed step left it.
    int const error = errno;
    if (descriptor >= 0)
        close(descriptor);
    errno = error;
    LogFailure(file, step);
    return nullptr;
}

}  // namespace

MappedFile::MappedFile(uint8_t* address, uint64_t length, String filePath)
    : data(address), size(length), path(std::move(filePath)) {}

MappedFile::~MappedFile() {
    if (!keptUntilExit)
        munmap(data, size);
    ReturnLiveSlot();
}

uint64_t MappedFile::GetLiveCount() {
    return liveCount.load(std::memory_order_relaxed);
}

uint64_t MappedFile::GetLiveLimit() {
    return LiveLimit().load(std::memory_order_relaxed);
}

void MappedFile::SetLiveLimit(uint64_t limit) {
    // Lowering the limit unmaps nothing; it only refuses new mappings until enough are gone.
    LiveLimit().store(limit, std::memory_order_relaxed);
}

std::unique_ptr<MappedFile> MappedFile::Create(File const& file, uint64_t size) {
    return CreateWithReserve(file, size, size);
}

std::unique_ptr<MappedFile> MappedFile::CreateWithReserve(File const& file, uint64_t size, uint64_t mappedSize) {
    // With size 4096 and mappedSize 1 MiB, the file gets at least 4096 bytes and the address range
    // 1 MiB. Touching pages wholly past the file's end raises SIGBUS until the file has grown.
    mappedSize = std::max(size, mappedSize);
    if (!file.GetFolder().Create())
        return nullptr;
    int const descriptor = open(file.GetPath().GetCString(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return Fail(file, descriptor, ",'. Open error: ");
    struct stat status{};
    if (fstat(descriptor, &status) != 0)
        return Fail(file, descriptor, ",'. Stat error: ");
    // Checked before the cast to off_t, which can't hold such a value.
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EFBIG;
        return Fail(file, descriptor, ",'. Resize error: ");
    }
    // Only grows: a longer file keeps its length and its contents.
    if (static_cast<uint64_t>(status.st_size) < size && ftruncate(descriptor, static_cast<off_t>(size)) != 0)
        return Fail(file, descriptor, ",'. Resize error: ");
    // Doesn't go through Fail, which would log every refusal and not just the first.
    if (!TakeLiveSlot(file)) {
        close(descriptor);
        return nullptr;
    }
    void* address = mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (address == MAP_FAILED) {
        ReturnLiveSlot();
        return Fail(file, descriptor, ",'. Error: ");
    }
    // The mapping stays valid without the descriptor.
    close(descriptor);
    return std::unique_ptr<MappedFile>(new MappedFile(static_cast<uint8_t*>(address), mappedSize, file.GetPath()));
}

bool MappedFile::WriteAt(int descriptor, void const* bytes, uint64_t size, uint64_t offset) {
    auto const* next = static_cast<uint8_t const*>(bytes);
    while (size > 0) {
        // May take fewer bytes than asked: if 4 of 10 are written, the next round writes 6 at
        // offset + 4.
        ssize_t const written = pwrite(descriptor, next, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        if (written == 0) {
            // Nothing taken and no cause given: as the system says of a device with no room.
            errno = ENOSPC;
            return false;
        }
        next += written;
        size -= static_cast<uint64_t>(written);
        offset += static_cast<uint64_t>(written);
    }
    return true;
}

bool MappedFile::ExtendFile(uint64_t newSize) {
    // Bytes beyond the mapping couldn't be reached through it, so the file isn't grown past its
    // end.
    newSize = std::min(newSize, size);
    struct stat status{};
    if (stat(path.GetCString(), &status) != 0) {
        LogFailure(File(path), ",'. Stat error: ");
        return false;
    }
    if (static_cast<uint64_t>(status.st_size) >= newSize)
        return true;
    if (truncate(path.GetCString(), static_cast<off_t>(newSize)) != 0) {
        LogFailure(File(path), ",'. Resize error: ");
        return false;
    }
    return true;
}

bool MappedFile::MakeWritable(uint64_t offset, uint64_t length) const {
    static uint64_t const pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    if (offset >= size || length == 0)
        return true;
    length = std::min(length, size - offset);
#ifdef MADV_POPULATE_WRITE
    // madvise needs a start on a page boundary. With 4096-byte pages, offset 5000 and length 100
    // become start 4096 and length 1004.
    uint64_t const start = offset / pageSize * pageSize;
    int result = 0;
    do {
        result = madvise(data + start, length + (offset - start), MADV_POPULATE_WRITE);
    } while (result != 0 && (errno == EINTR || errno == EAGAIN));
    if (result == 0)
        return true;
    if (errno == EFAULT) {
        // A write would have faulted: the file system has no room for a page.
        errno = ENOSPC;
        return false;
    }
#endif
    // An older system: the blocks are reserved in the file instead.
    int const descriptor = open(path.GetCString(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    // This call returns its error and leaves errno alone, so errno is set from it, after close,
    // for the caller.
    int const error = posix_fallocate(descriptor, static_cast<off_t>(offset), static_cast<off_t>(length));
    close(descriptor);
    errno = error;
    return error == 0;
}

// The best-effort form of MakeWritable: one attempt whose result is dropped, with no fallback, so
// callers can't learn from it whether there is room.
void MappedFile::PrepareForWriting(uint64_t offset, uint64_t length) const {
#ifdef MADV_POPULATE_WRITE
    static uint64_t const pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    if (offset >= size)
        return;
    length = std::min(length, size - offset);
    uint64_t const start = offset / pageSize * pageSize;
    madvise(data + start, length + (offset - start), MADV_POPULATE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
}

}  // namespace kesh

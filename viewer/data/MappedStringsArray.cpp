#include "viewer/data/MappedStringsArray.h"

#include "viewer/data/DiskFloor.h"
#include "viewer/data/TableRows.h"

#include "kesh-core/Logging/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kesh {

namespace {

constexpr uint64_t kPreparedBytes = uint64_t{1} << 20;
constexpr uint64_t kBlockBytes = 4096;

uint64_t RoundUpToBlocks(uint64_t size) {
    return (size + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

// How far a new mapping reaches ahead of the file: twice the old mapping, from 1 MiB up to
// 256 MiB ahead.
uint64_t ReachFor(uint64_t oldMappedSize, uint64_t newFileSize) {
    constexpr uint64_t kLeast = uint64_t{1} << 20;
    constexpr uint64_t kMostAhead = uint64_t{256} << 20;
    uint64_t const doubled = std::max(2 * oldMappedSize, kLeast);
    return std::max(std::min(doubled, oldMappedSize + kMostAhead), newFileSize);
}

// The used part ends at the first pair of NULs after the leading one.
uint64_t FindWritePosition(uint8_t const* bytes, uint64_t size) {
    if (size < 2)
        return 1;
    for (uint64_t i = 2; i < size; ++i) {
        if (bytes[i - 1] == 0 && bytes[i] == 0)
            return i;
    }
    return size;
}

}  // namespace

MappedStringsArray::MappedStringsArray(File const& stringsFile, uint64_t limit)
    : file(stringsFile), sizeLimit(std::min(limit, kSizeLimit)) {
    MapExisting();
}

MappedStringsArray::~MappedStringsArray() = default;

void MappedStringsArray::Reopen() {
    SetMapping(nullptr, 0);
    MapExisting();
}

void MappedStringsArray::MapExisting() {
    uint64_t const size = file.GetFileSize();
    if (!file.Exists() || size == 0 || size == ~uint64_t{0})
        return CreateEmpty();
    // A stored table is mapped as it is; it gets room ahead when it first grows.
    SetMapping(MappedFile::Create(file, size), size);
    if (mapping == nullptr)
        return;
    writePosition = FindWritePosition(mapping->GetData(), size);
    // Written up to the end mark, so those blocks are the file's.
    reservedEnd = std::min(RoundUpToBlocks(writePosition + 1), size);
    if (mapping->GetData()[writePosition - 1] != 0) {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "String table '", file,
                                 "' ends inside a name, which reads as empty.");
    }
    if (writePosition >= sizeLimit) {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "String table '", file,
                                 "' has no end mark below 4 GiB, reading only that far.");
        writePosition = sizeLimit - 1;
        limitLogged = true;
    }
}

void MappedStringsArray::CreateEmpty() {
    SetMapping(MappedFile::CreateWithReserve(file, kCachePageSize, ReachFor(0, kCachePageSize)), kCachePageSize);
    if (mapping == nullptr)
        return;
    if (!DiskFloor::ReserveBlocks(file, *mapping, 0, kBlockBytes)) {
        SetMapping(nullptr, 0);
        return;
    }
    reservedEnd = kBlockBytes;
    std::memset(mapping->GetData(), 0, 3);
    writePosition = 1;
}

bool MappedStringsArray::Grow() {
    if (mapping == nullptr || !DiskFloor::HasRoomFor(file, kCachePageSize))
        return false;
    uint64_t const newSize = fileSize + kCachePageSize;
    if (newSize <= mapping->GetSize()) {
        if (!mapping->ExtendFile(newSize))
            return false;
        SetMapping(mapping, newSize);
        return true;
    }
    std::shared_ptr<MappedFile> grown =
        MappedFile::CreateWithReserve(file, newSize, ReachFor(mapping->GetSize(), newSize));
    if (grown == nullptr)
        return false;
    SetMapping(std::move(grown), newSize);
    return true;
}

void MappedStringsArray::SetMapping(std::shared_ptr<MappedFile> newMapping, uint64_t newFileSize) {
    mapping = std::move(newMapping);
    fileSize = mapping == nullptr ? 0 : newFileSize;
    // The next append prepares the pages it writes.
    writeLimit = 0;
}

static_assert(MappedStringsArray::kSizeLimit == kMaxTableFileSize, "the string table is the largest table");

bool MappedStringsArray::FitsBelowLimit(size_t length) {
    // The name, its terminator and the end mark must all lie below 4 GiB.
    if (writePosition + length + 2 <= sizeLimit)
        return true;
    if (!limitLogged) {
        limitLogged = true;
        Logger::Instance().Print(LogLevel::Error, "String table '", file, "' is full at ", sizeLimit,
                                 " bytes, the most a saved session can hold; the session takes no more data.");
    }
    return false;
}

std::optional<uint32_t> MappedStringsArray::ReserveSlow(size_t length) {
    if (mapping == nullptr)
        return std::nullopt;
    if (!FitsBelowLimit(length))
        return std::nullopt;
    while (writePosition + length + 2 > fileSize) {
        if (!Grow())
            return std::nullopt;
    }
    uint32_t const offset = static_cast<uint32_t>(writePosition);
    writePosition += length + 1;
    return offset;
}

bool MappedStringsArray::WriteReserved(uint64_t offset, void const* bytes, size_t size) {
    // Written through the file: on a new page a write costs far less than a first store
    // through the mapping, which sees the bytes all the same.
    if (size == 0)
        return true;
    int const descriptor = open(file.GetPath().GetCString(), O_WRONLY | O_CLOEXEC);
    bool const written = descriptor >= 0 && MappedFile::WriteAt(descriptor, bytes, size, offset);
    if (!written) {
        DiskFloor::NoteWriteFailure(errno);
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Failed writing names into string table '", file,
                                 "': ", std::strerror(errno));
    }
    if (descriptor >= 0)
        close(descriptor);
    // Written, so the file's own blocks; names are written one after another.
    if (written && offset <= reservedEnd)
        reservedEnd = std::max(reservedEnd, std::min(RoundUpToBlocks(offset + size), fileSize));
    return written;
}

bool MappedStringsArray::FinishReserved() {
    if (mapping == nullptr)
        return false;
    uint8_t const endMark = 0;
    return WriteReserved(writePosition, &endMark, 1);
}

std::optional<uint32_t> MappedStringsArray::AppendSlow(char const* bytes, size_t length) {
    if (mapping == nullptr)
        return std::nullopt;
    if (!FitsBelowLimit(length))
        return std::nullopt;
    while (writePosition + length + 2 > fileSize) {
        if (!Grow())
            return std::nullopt;
    }
    // Names are small: the pages ahead are made writable in one call rather than at a fault
    // each, and their blocks the file's, or a full disk would fault the write.
    uint64_t const preparedEnd = std::min(fileSize, writePosition + kPreparedBytes);
    if (preparedEnd > reservedEnd) {
        if (!DiskFloor::ReserveBlocks(file, *mapping, reservedEnd, preparedEnd - reservedEnd))
            return std::nullopt;
        reservedEnd = preparedEnd;
    }
    writeLimit = std::min(preparedEnd, sizeLimit);
    return Store(bytes, length);
}

std::string_view MappedStringsArray::ResolveName(uint8_t const* strings, uint32_t usedSize, uint32_t offset) {
    if (strings == nullptr || offset >= usedSize)
        return {};
    char const* name = reinterpret_cast<char const*>(strings) + offset;
    void const* terminator = std::memchr(name, 0, usedSize - offset);
    if (terminator == nullptr)
        return {};
    return {name, static_cast<size_t>(static_cast<char const*>(terminator) - name)};
}

}  // namespace kesh

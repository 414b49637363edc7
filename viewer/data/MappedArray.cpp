#include "viewer/data/MappedArray.h"

#include "viewer/data/DiskFloor.h"
#include "viewer/data/PagePreparer.h"

#include "kesh-core/IO/MappedFile.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/ProductInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kesh {

namespace {

uint64_t RoundUpToPages(uint64_t size) {
    return size % kCachePageSize == 0 ? size : size + kCachePageSize - size % kCachePageSize;
}

// The writer prepares this much ahead of its cursor at once, once its table is that large;
// a smaller table has as much prepared as it holds, at least a page: preparing writes the
// pages, which then take the disk, and a bucket that gets one row must cost about that row.
constexpr uint64_t kPreparedBytes = uint64_t{1} << 20;
constexpr uint64_t kLeastPreparedBytes = 4096;

uint64_t RoundUpTo(uint64_t size, uint64_t unit) {
    return (size + unit - 1) / unit * unit;
}

uint64_t PreparedAhead(uint64_t cursorOffset) {
    return std::clamp(cursorOffset, kLeastPreparedBytes, kPreparedBytes);
}

// How far a new mapping reaches: four times the file, from 1 MiB up to 256 MiB ahead, so
// that the next few growths only lengthen the file.
uint64_t ReachFor(uint64_t fileSize) {
    constexpr uint64_t kLeast = uint64_t{1} << 20;
    constexpr uint64_t kMostAhead = uint64_t{256} << 20;
    return std::max(std::min(4 * fileSize, fileSize + kMostAhead), kLeast);
}

void LogTableFileFailure(File const& file, char const* step) {
    int const error = errno;
    if (DiskFloor::NoteWriteFailure(error))
        Logger::Instance().Print(LogLevel::Error, "Failed mapping ", file, step, std::strerror(error));
    errno = error;
}

// Creates the folder chain and the file when missing, `size` bytes long and beginning with
// `firstBlock`. Written, not mapped: unmapping costs every core of the process a flush of its
// address translations, and the store creates tables by the dozen each second. A failure
// is logged as a failed mapping of the file would be; false then. The first block, the
// header's and its zeros, is written whole, so it is the file's own; the rest of the file stays
// a hole until rows need it (a bucket's table mostly gets a row or two). Written rather than
// reserved: a reservation costs a journal entry on some file systems, too much for tables made
// by the thousand each second. Made only while the disk keeps its floor free after that block.
bool CreateTableFile(File const& file, uint64_t size, std::vector<uint8_t> const& firstBlock) {
    if (!file.GetFolder().Create()) {
        LogTableFileFailure(file, ",'. Folder error: ");
        return false;
    }
    if (!DiskFloor::HasRoomFor(file.GetFolder(), kLeastPreparedBytes))
        return false;
    int const descriptor = open(file.GetPath().GetCString(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        LogTableFileFailure(file, ",'. Open error: ");
        return false;
    }
    bool written = false;
    struct stat status{};
    if (fstat(descriptor, &status) != 0)
        LogTableFileFailure(file, ",'. Stat error: ");
    else if (!MappedFile::WriteAt(descriptor, firstBlock.data(), firstBlock.size(), 0))
        LogTableFileFailure(file, ",'. Error: ");
    else if (static_cast<uint64_t>(status.st_size) < size && ftruncate(descriptor, static_cast<off_t>(size)) != 0)
        LogTableFileFailure(file, ",'. Resize error: ");
    else
        written = true;
    close(descriptor);
    // A file without its header's block would fault the first write of its header through a
    // mapping: without it, the table reads as missing.
    if (!written && status.st_size == 0)
        unlink(file.GetPath().GetCString());
    return written;
}

// Reads `size` bytes at `offset` whole; false at an error or the file's end.
bool ReadAt(int descriptor, void* bytes, uint64_t size, uint64_t offset) {
    auto* next = static_cast<uint8_t*>(bytes);
    while (size > 0) {
        ssize_t const read = pread(descriptor, next, size, static_cast<off_t>(offset));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return false;
        next += read;
        size -= static_cast<uint64_t>(read);
        offset += static_cast<uint64_t>(read);
    }
    return true;
}

}  // namespace

MappedArrayBase::MappedArrayBase(File tableFile, TableLayout const& tableLayout, uint32_t tableRowSize,
                                 TableFileLookup lookup)
    : file(std::move(tableFile)), layout(&tableLayout), rowSize(tableRowSize) {
    if (lookup == TableFileLookup::Listed || file.Exists())
        return;
    // A new file gets its header, the magic and zeros, and nothing else: its first block.
    std::vector<uint8_t> firstBlock(std::min(RoundUpToPages(layout->initialSize), kLeastPreparedBytes), 0);
    std::memcpy(firstBlock.data(), layout->magic, sizeof(layout->magic));
    createdFile = CreateTableFile(file, RoundUpToPages(layout->initialSize), firstBlock);
    // Its creation said why it failed: the table missing for it says nothing more.
    damageLogged = !createdFile;
}

MappedArrayBase::~MappedArrayBase() = default;
MappedArrayBase::MappedArrayBase(MappedArrayBase&&) noexcept = default;
MappedArrayBase& MappedArrayBase::operator=(MappedArrayBase&&) noexcept = default;

uint64_t MappedArrayBase::ReadClampedRowCount(MappedFile const& mapping, uint64_t bytesInFile) {
    uint64_t count;
    std::memcpy(&count, mapping.GetData() + offsetof(TableHeader, rowCount), sizeof(count));
    return ClampRowCount(count, bytesInFile);
}

uint64_t MappedArrayBase::ClampRowCount(uint64_t count, uint64_t bytesInFile) {
    uint64_t const capacity = (bytesInFile - layout->headerSize) / rowSize;
    if (count <= capacity)
        return count;
    if (!damageLogged) {
        damageLogged = true;
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "Table file '", file, "' claims ", count,
                                 " rows but holds ", capacity, ", reading only those.");
    }
    return capacity;
}

void MappedArrayBase::LogMissingHeader() {
    if (damageLogged)
        return;
    damageLogged = true;
    Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Table file '", file,
                             "' is missing or shorter than its header, cannot map it.");
}

bool MappedArrayBase::EnsureMapped() {
    if (readMapping != nullptr && writeMapping != nullptr)
        return true;
    uint64_t const size = file.GetFileSize();
    if (size == ~uint64_t{0} || size < layout->headerSize) {
        LogMissingHeader();
        return false;
    }
    std::shared_ptr<MappedFile> mapping = MappedFile::Create(file, size);
    if (mapping == nullptr)
        return false;
    uint64_t const count = ReadClampedRowCount(*mapping, size);
    uint64_t const cursorOffset = layout->headerSize + count * rowSize;
    SetWriteMapping(std::move(mapping), size, cursorOffset);
    // Every byte before the cursor was written, so its blocks are the file's.
    reservedEnd = std::min(RoundUpTo(cursorOffset, kLeastPreparedBytes), size);
    // A clamped count is written back, so that rows appended later follow the rows that exist;
    // a table only read is left unwritten.
    if (*headerRowCount != count)
        *headerRowCount = count;
    committedCount = count;
    readMapping = writeMapping;
    readCount = committedCount;
    readRows = readMapping->GetData() + layout->headerSize;
    return true;
}

void MappedArrayBase::SetWriteMapping(std::shared_ptr<MappedFile> mapping, uint64_t newFileSize,
                                      uint64_t cursorOffset) {
    writeMapping = std::move(mapping);
    fileSize = newFileSize;
    headerRowCount = reinterpret_cast<uint64_t*>(writeMapping->GetData() + offsetof(TableHeader, rowCount));
    writeCursor = writeMapping->GetData() + cursorOffset;
    // Nothing is prepared yet: the first append prepares the pages it needs.
    writeEnd = writeCursor;
    requestedEnd = 0;
}

bool MappedArrayBase::MakeRoomForRow() {
    if (!EnsureMapped())
        return false;
    uint64_t const cursorOffset = static_cast<uint64_t>(writeCursor - writeMapping->GetData());
    if (cursorOffset + rowSize > fileSize) {
        uint64_t const newSize = std::min(fileSize + std::min(fileSize, layout->growthStep), kMaxTableFileSize);
        if (cursorOffset + rowSize > newSize)
            return RefuseGrowthPastLimit();
        if (newSize <= writeMapping->GetSize()) {
            if (!writeMapping->ExtendFile(newSize))
                return false;  // the file keeps every row written so far
            fileSize = newSize;
        } else {
            std::shared_ptr<MappedFile> grown = MappedFile::CreateWithReserve(file, newSize, ReachFor(newSize));
            if (grown == nullptr)
                return false;
            // The read view keeps the old mapping until the next Refresh.
            SetWriteMapping(std::move(grown), newSize, cursorOffset);
        }
    }
    uint64_t const ahead = PreparedAhead(cursorOffset);
    // Ends on a page boundary, so that a page is never prepared for a few bytes of it.
    uint64_t const rowPagesEnd = RoundUpTo(cursorOffset + rowSize, kLeastPreparedBytes);
    uint64_t const aheadEnd = (cursorOffset + ahead) / kLeastPreparedBytes * kLeastPreparedBytes;
    uint64_t const preparedEnd = std::min(fileSize, std::max(rowPagesEnd, aheadEnd));
    // The rows are written through the mapping: their pages are made writable, and their
    // blocks the file's, before, or a full disk would fault the write. Where the preparer's
    // thread did so already, that costs little.
    if (preparedEnd > reservedEnd) {
        if (!DiskFloor::ReserveBlocks(file, *writeMapping, reservedEnd, preparedEnd - reservedEnd))
            return false;
        reservedEnd = preparedEnd;
    }
    if (preparer != nullptr) {
        // The preparer's thread stays a batch ahead of the writer, within the file; the next
        // batch is asked for as the writer enters this one. A small table gets no batch more.
        uint64_t const batches = ahead < kPreparedBytes ? 1 : 2;
        uint64_t const wanted = std::min(fileSize, cursorOffset + batches * ahead);
        uint64_t const from = std::max(requestedEnd, cursorOffset);
        if (wanted > from)
            preparer->Prepare(writeMapping, from, wanted - from);
        requestedEnd = std::max(requestedEnd, wanted);
    }
    writeEnd = writeMapping->GetData() + preparedEnd;
    return true;
}

bool MappedArrayBase::AppendRows(void const* rows, uint64_t count) {
    if (!IsOpen())
        return AppendRowsToFile(rows, count);
    if (count == 0)
        return true;
    // The file grows as MakeRoomForRow grows it, one step whenever the next row doesn't fit,
    // here all at once.
    uint64_t const cursorOffset = static_cast<uint64_t>(writeCursor - writeMapping->GetData());
    uint64_t const bytes = count * rowSize;
    if (cursorOffset + bytes > kMaxTableFileSize)
        return RefuseGrowthPastLimit();
    if (!DiskFloor::HasRoomFor(file, bytes))
        return false;
    uint64_t newSize = fileSize;
    while (cursorOffset + bytes > newSize)
        newSize = std::min(newSize + std::min(newSize, layout->growthStep), kMaxTableFileSize);
    if (newSize > fileSize && newSize <= writeMapping->GetSize()) {
        if (!writeMapping->ExtendFile(newSize))
            return false;  // the file keeps every row written so far
        fileSize = newSize;
    } else if (newSize > fileSize) {
        std::shared_ptr<MappedFile> grown = MappedFile::CreateWithReserve(file, newSize, ReachFor(newSize));
        if (grown == nullptr)
            return false;
        // The read view keeps the old mapping until the next Refresh.
        SetWriteMapping(std::move(grown), newSize, cursorOffset);
    }
    // Written into the file rather than through the mapping, which sees the rows all the same:
    // a first store into a new page of a mapping costs far more than writing the page.
    int const descriptor = open(file.GetPath().GetCString(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        LogTableFileFailure(file, ",'. Open error: ");
        return false;
    }
    bool const written = MappedFile::WriteAt(descriptor, rows, bytes, cursorOffset);
    if (!written)
        LogTableFileFailure(file, ",'. Error: ");
    close(descriptor);
    if (!written)
        return false;
    writeCursor += bytes;
    writeEnd = std::max(writeEnd, writeCursor);
    // Written, so the file's own blocks.
    reservedEnd = std::max(reservedEnd, std::min(RoundUpTo(cursorOffset + bytes, kLeastPreparedBytes), fileSize));
    *headerRowCount += count;
    return true;
}

bool MappedArrayBase::AppendRowsToFile(void const* rows, uint64_t count) {
    int const descriptor = open(file.GetPath().GetCString(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT)
            LogMissingHeader();
        else
            LogTableFileFailure(file, ",'. Open error: ");
        return false;
    }
    struct DescriptorCloser {
        int descriptor;
        ~DescriptorCloser() { close(descriptor); }
    } const closer{descriptor};
    struct stat status{};
    if (fstat(descriptor, &status) != 0) {
        LogTableFileFailure(file, ",'. Stat error: ");
        return false;
    }
    uint64_t const size = static_cast<uint64_t>(status.st_size);
    if (size < layout->headerSize) {
        // As a mapping would find it.
        LogMissingHeader();
        return false;
    }
    uint64_t stored = 0;
    if (pread(descriptor, &stored, sizeof(stored), offsetof(TableHeader, rowCount)) != sizeof(stored)) {
        LogTableFileFailure(file, ",'. Error: ");
        return false;
    }
    stored = ClampRowCount(stored, size);
    // The file grows as MakeRoomForRow grows it, one step whenever the next row doesn't fit.
    uint64_t const offset = layout->headerSize + stored * rowSize;
    uint64_t const end = offset + count * rowSize;
    if (end > kMaxTableFileSize)
        return RefuseGrowthPastLimit();
    if (!DiskFloor::HasRoomFor(file, count * rowSize))
        return false;
    uint64_t newSize = size;
    while (end > newSize)
        newSize = std::min(newSize + std::min(newSize, layout->growthStep), kMaxTableFileSize);
    if (newSize > size && ftruncate(descriptor, static_cast<off_t>(newSize)) != 0) {
        LogTableFileFailure(file, ",'. Resize error: ");
        return false;
    }
    uint64_t const total = stored + count;
    if (!MappedFile::WriteAt(descriptor, rows, count * rowSize, offset) ||
        !MappedFile::WriteAt(descriptor, &total, sizeof(total), offsetof(TableHeader, rowCount))) {
        LogTableFileFailure(file, ",'. Error: ");
        return false;
    }
    return true;
}

bool MappedArrayBase::RefuseGrowthPastLimit() {
    if (!limitLogged) {
        limitLogged = true;
        Logger::Instance().Print(LogLevel::Error, "Table '", file, "' has reached ", kMaxTableFileSize,
                                 " bytes, the most a saved session can hold; the session takes no more data.");
    }
    return false;
}

std::optional<uint64_t> MappedArrayBase::ReadEndRows(void* first, void* last, int folderDescriptor) {
    // Non-blocking: a FIFO put in the table's place can't keep the reader waiting.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    int const descriptor = folderDescriptor >= 0
                               ? openat(folderDescriptor, file.GetFileNameWithExtension().GetCString(), kFlags)
                               : open(file.GetPath().GetCString(), kFlags);
    if (descriptor < 0) {
        if (errno == ENOENT)
            LogMissingHeader();
        else
            LogTableFileFailure(file, ",'. Open error: ");
        return std::nullopt;
    }
    struct DescriptorCloser {
        int descriptor;
        ~DescriptorCloser() { close(descriptor); }
    } const closer{descriptor};
    // A closed table of a loaded session is mostly a header and a few rows: the first read
    // takes a page from the start, and when the file ends inside it after a whole header,
    // that read has told the file's size and that it is a regular file (a FIFO or a folder
    // fails it). Only otherwise is the file asked what it is.
    std::array<uint8_t, 4096> start;
    ssize_t read = 0;
    do {
        read = pread(descriptor, start.data(), start.size(), 0);
    } while (read < 0 && errno == EINTR);
    uint64_t size = read > 0 ? static_cast<uint64_t>(read) : 0;
    if (read < static_cast<ssize_t>(layout->headerSize) || size == start.size()) {
        struct stat status{};
        if (fstat(descriptor, &status) != 0) {
            LogTableFileFailure(file, ",'. Stat error: ");
            return std::nullopt;
        }
        if (!S_ISREG(status.st_mode)) {
            errno = ENODEV;  // as mapping it would fail
            LogTableFileFailure(file, ",'. Error: ");
            return std::nullopt;
        }
        size = static_cast<uint64_t>(status.st_size);
        if (size < layout->headerSize) {
            LogMissingHeader();
            return std::nullopt;
        }
        // The header and the first row, as much of them as the file holds.
        uint64_t const needed = std::min<uint64_t>(size, layout->headerSize + rowSize);
        if (static_cast<uint64_t>(std::max<ssize_t>(read, 0)) < needed && !ReadAt(descriptor, start.data(), needed, 0)) {
            LogTableFileFailure(file, ",'. Error: ");
            return std::nullopt;
        }
    }
    uint64_t stored = 0;
    std::memcpy(&stored, start.data() + offsetof(TableHeader, rowCount), sizeof(stored));
    uint64_t const count = ClampRowCount(stored, size);
    if (count == 0)
        return count;
    std::memcpy(first, start.data() + layout->headerSize, rowSize);
    uint64_t const lastOffset = layout->headerSize + (count - 1) * rowSize;
    if (lastOffset + rowSize <= std::min<uint64_t>(size, start.size())) {
        std::memcpy(last, start.data() + lastOffset, rowSize);
        return count;
    }
    if (!ReadAt(descriptor, last, rowSize, lastOffset)) {
        LogTableFileFailure(file, ",'. Error: ");
        return std::nullopt;
    }
    return count;
}

bool MappedArrayBase::Refresh() {
    if (!EnsureMapped())
        return false;
    uint64_t const count = ReadClampedRowCount(*writeMapping, fileSize);
    if (count == committedCount)
        return true;
    committedCount = count;
    if (readMapping != writeMapping)
        readMapping = writeMapping;
    readCount = committedCount;
    readRows = readMapping->GetData() + layout->headerSize;
    return true;
}

void MappedArrayBase::Close() {
    committedCount = 0;
    if (preparer != nullptr) {
        // Unmapped on the preparer's thread, unless a reader's view still holds it.
        preparer->Release(std::move(readMapping));
        preparer->Release(std::move(writeMapping));
    }
    readMapping.reset();
    readCount = 0;
    readRows = nullptr;
    writeMapping.reset();
    fileSize = 0;
    headerRowCount = nullptr;
    writeCursor = nullptr;
    writeEnd = nullptr;
    requestedEnd = 0;
    reservedEnd = 0;
}

void MappedArrayBase::KeepMappingsUntilExit() {
    for (std::shared_ptr<MappedFile> const& mapping : {readMapping, writeMapping}) {
        if (mapping != nullptr)
            mapping->KeepUntilExit();
    }
}

bool MappedArrayBase::StampHeader() {
    if (!EnsureMapped())
        return false;
    Version const& version = ProductInfo::GetCurrent().version;
    uint8_t* header = writeMapping->GetData();
    header[offsetof(TableHeader, versionMajor)] = version.major;
    header[offsetof(TableHeader, versionMinor)] = version.minor;
    std::memcpy(header + offsetof(TableHeader, versionMicro), &version.micro, sizeof(version.micro));
    return true;
}

bool MappedArrayBase::StampNewHeader(uint16_t ownerID) {
    if (IsOpen() || !createdFile)
        return StampHeader(ownerID);
    // The version's bytes, then the owner's: the row count between them stays as it is.
    Version const& version = ProductInfo::GetCurrent().version;
    uint8_t stamp[4] = {version.major, version.minor, 0, 0};
    std::memcpy(stamp + 2, &version.micro, sizeof(version.micro));
    static_assert(offsetof(TableHeader, versionMinor) == offsetof(TableHeader, versionMajor) + 1 &&
                  offsetof(TableHeader, versionMicro) == offsetof(TableHeader, versionMajor) + 2);
    int const descriptor = open(file.GetPath().GetCString(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        LogTableFileFailure(file, ",'. Open error: ");
        return false;
    }
    bool const written =
        pwrite(descriptor, stamp, sizeof(stamp), offsetof(TableHeader, versionMajor)) == sizeof(stamp) &&
        pwrite(descriptor, &ownerID, sizeof(ownerID), offsetof(OwnedTableHeader, ownerID)) == sizeof(ownerID);
    if (!written)
        LogTableFileFailure(file, ",'. Error: ");
    close(descriptor);
    return written;
}

bool MappedArrayBase::StampHeader(uint16_t ownerID) {
    if (!StampHeader())
        return false;
    std::memcpy(writeMapping->GetData() + offsetof(OwnedTableHeader, ownerID), &ownerID, sizeof(ownerID));
    return true;
}

}  // namespace kesh

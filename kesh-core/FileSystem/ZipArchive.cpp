#include "kesh-core/FileSystem/ZipArchive.h"

#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/IO/File.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace kesh {
namespace {

// General-purpose flag bits of an entry that we can't read: encrypted, patch data, strong
// encryption.
constexpr uLong kUnsupportedFlags = 0x1 | 0x20 | 0x40;
constexpr uLong kMethodStored = 0;
constexpr uLong kMethodDeflated = Z_DEFLATED;
// A Unix archiver keeps the file's mode in the high half of the external attributes.
constexpr uLong kHostUnix = 3;
constexpr uLong kModeTypeMask = 0170000;
constexpr uLong kModeLink = 0120000;
// The end-of-central-directory record with the longest comment: what an archive without
// entries may hold after its last entry.
constexpr uint64_t kMaxEndOfDirectorySize = 22 + 0xFFFF;

char LowerASCII(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerASCII(String const& text) {
    std::string lower = text.GetStdString();
    for (char& c : lower)
        c = LowerASCII(c);
    return lower;
}

// Entry times are stored as local calendar fields in the MS-DOS layout, as every zip tool
// writes them.
time_t ToTime(uint16_t dosTime, uint16_t dosDate) {
    std::tm fields{};
    fields.tm_year = ((dosDate >> 9) & 0x7F) + 1980 - 1900;
    fields.tm_mon = ((dosDate >> 5) & 0xF) - 1;
    fields.tm_mday = dosDate & 0x1F;
    fields.tm_hour = (dosTime >> 11) & 0x1F;
    fields.tm_min = (dosTime >> 5) & 0x3F;
    fields.tm_sec = (dosTime & 0x1F) * 2;
    fields.tm_isdst = -1;
    return std::mktime(&fields);
}

tm_zip ToZipDate(time_t time) {
    std::tm fields{};
    localtime_r(&time, &fields);
    tm_zip date{};
    date.tm_year = static_cast<uInt>(fields.tm_year + 1900);
    date.tm_mon = static_cast<uInt>(fields.tm_mon);
    date.tm_mday = static_cast<uInt>(fields.tm_mday);
    date.tm_hour = static_cast<uInt>(fields.tm_hour);
    date.tm_min = static_cast<uInt>(fields.tm_min);
    date.tm_sec = static_cast<uInt>(fields.tm_sec);
    return date;
}

uint16_t ReadLittleEndian16(uint8_t const* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint32_t ReadLittleEndian32(uint8_t const* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint64_t ReadLittleEndian64(uint8_t const* bytes) {
    return static_cast<uint64_t>(ReadLittleEndian32(bytes)) | static_cast<uint64_t>(ReadLittleEndian32(bytes + 4)) << 32;
}

// Record signatures and fixed sizes of the zip format.
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kDirectoryRecordSignature = 0x02014b50;
constexpr uint32_t kEndRecordSignature = 0x06054b50;
constexpr uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kDirectoryRecordSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64EndRecordSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr uint16_t kZip64ExtraID = 0x0001;
// A 32-bit size or offset of this value, or a 16-bit count or disk of 0xFFFF, is in the zip64 records.
constexpr uint32_t kZip64Marker32 = 0xFFFFFFFF;
constexpr uint16_t kZip64Marker16 = 0xFFFF;

// Exactly `size` bytes at `position`, or false.
bool ReadAt(int descriptor, uint64_t position, void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (size > 0) {
        ssize_t const count = ::pread(descriptor, bytes, size, static_cast<off_t>(position));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        bytes += count;
        size -= static_cast<size_t>(count);
        position += static_cast<uint64_t>(count);
    }
    return true;
}

// As many bytes as the file holds of `size` at `position`, or 0 when reading fails.
size_t ReadUpTo(int descriptor, uint64_t position, void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t const count = ::pread(descriptor, bytes + done, size - done, static_cast<off_t>(position + done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return 0;
        if (count == 0)
            break;
        done += static_cast<size_t>(count);
    }
    return done;
}

// Where the central directory lies and how many records it declares, from the end record and,
// when the archive has them, the zip64 end record and its locator.
struct DirectoryExtent {
    uint64_t position = 0;  // in the file, after any bytes before the archive
    uint64_t size = 0;
    uint64_t count = 0;
    // The count is 0xFFFF or more, as writers without zip64 records (minizip among them) put
    // a larger one: the directory's records are counted instead.
    bool countAtLeast = false;
    uint64_t prefix = 0;  // bytes before the archive (a self-extracting stub), added to every offset
};

std::optional<DirectoryExtent> FindDirectory(int descriptor, uint64_t fileSize) {
    if (fileSize < kEndRecordSize)
        return std::nullopt;
    // The end record is the last one in the file, followed only by its comment.
    uint64_t const searched = std::min<uint64_t>(fileSize, kMaxEndOfDirectorySize);
    std::vector<uint8_t> tail(searched);
    if (!ReadAt(descriptor, fileSize - searched, tail.data(), tail.size()))
        return std::nullopt;
    std::optional<uint64_t> found;
    for (uint64_t at = searched - kEndRecordSize + 1; at-- > 0;) {
        if (ReadLittleEndian32(&tail[at]) == kEndRecordSignature) {
            found = at;
            break;
        }
    }
    if (!found)
        return std::nullopt;
    uint8_t const* record = &tail[*found];
    uint64_t const recordPosition = fileSize - searched + *found;
    uint16_t const disk = ReadLittleEndian16(record + 4);
    uint16_t const directoryDisk = ReadLittleEndian16(record + 6);
    uint16_t const diskCount = ReadLittleEndian16(record + 8);
    DirectoryExtent extent;
    extent.count = ReadLittleEndian16(record + 10);
    extent.size = ReadLittleEndian32(record + 12);
    extent.position = ReadLittleEndian32(record + 16);
    // Archives split over several disks are not read.
    if (disk != 0 || directoryDisk != 0 || diskCount != extent.count)
        return std::nullopt;
    uint64_t directoryEnd = recordPosition;

    // The zip64 locator sits just before the end record and names the zip64 end record.
    uint8_t locator[kZip64LocatorSize];
    if (recordPosition >= kZip64LocatorSize &&
        ReadAt(descriptor, recordPosition - kZip64LocatorSize, locator, sizeof(locator)) &&
        ReadLittleEndian32(locator) == kZip64LocatorSignature) {
        uint64_t const locatorPosition = recordPosition - kZip64LocatorSize;
        if (ReadLittleEndian32(locator + 4) != 0 || ReadLittleEndian32(locator + 16) > 1)
            return std::nullopt;
        uint64_t const declared = ReadLittleEndian64(locator + 8);
        // Bytes before the archive shift the zip64 end record as they shift everything else:
        // it is looked for where declared, then just before the locator.
        uint64_t zip64Position = declared;
        uint8_t zip64[kZip64EndRecordSize];
        bool const atDeclared = declared + kZip64EndRecordSize <= locatorPosition &&
                                ReadAt(descriptor, declared, zip64, sizeof(zip64)) &&
                                ReadLittleEndian32(zip64) == kZip64EndRecordSignature;
        if (!atDeclared) {
            if (locatorPosition < kZip64EndRecordSize)
                return std::nullopt;
            zip64Position = locatorPosition - kZip64EndRecordSize;
            if (!ReadAt(descriptor, zip64Position, zip64, sizeof(zip64)) ||
                ReadLittleEndian32(zip64) != kZip64EndRecordSignature)
                return std::nullopt;
        }
        uint64_t const zip64Count = ReadLittleEndian64(zip64 + 32);
        if (ReadLittleEndian32(zip64 + 16) != 0 || ReadLittleEndian32(zip64 + 20) != 0 ||
            ReadLittleEndian64(zip64 + 24) != zip64Count)
            return std::nullopt;
        extent.count = zip64Count;
        extent.size = ReadLittleEndian64(zip64 + 40);
        extent.position = ReadLittleEndian64(zip64 + 48);
        directoryEnd = zip64Position;
    } else if (extent.size == kZip64Marker32 || extent.position == kZip64Marker32) {
        // Values that only the zip64 records can hold, and no zip64 records.
        return std::nullopt;
    } else if (extent.count == kZip64Marker16) {
        extent.countAtLeast = true;
    }
    // The directory ends where the end records start; what lies before the archive moves
    // every offset by the same amount.
    if (extent.position > directoryEnd || extent.size > directoryEnd - extent.position)
        return std::nullopt;
    extent.prefix = directoryEnd - extent.position - extent.size;
    extent.position += extent.prefix;
    return extent;
}

// The zip64 extra field of a central directory record: each value whose ordinary field holds
// the marker, in the format's order (uncompressed size, compressed size, local header offset,
// disk). False when a value that the record defers to it is missing.
bool ReadZip64Extra(uint8_t const* extra, size_t extraSize, ZipReader::Entry& entry, uint32_t size,
                    uint32_t compressedSize, uint32_t offset) {
    bool const needed = size == kZip64Marker32 || compressedSize == kZip64Marker32 || offset == kZip64Marker32;
    for (size_t at = 0; at + 4 <= extraSize;) {
        uint16_t const id = ReadLittleEndian16(extra + at);
        size_t const length = ReadLittleEndian16(extra + at + 2);
        if (at + 4 + length > extraSize)
            break;
        if (id == kZip64ExtraID) {
            uint8_t const* field = extra + at + 4;
            size_t used = 0;
            auto const take = [&](uint64_t& value) {
                if (used + 8 > length)
                    return false;
                value = ReadLittleEndian64(field + used);
                used += 8;
                return true;
            };
            return (size != kZip64Marker32 || take(entry.size)) &&
                   (compressedSize != kZip64Marker32 || take(entry.compressedSize)) &&
                   (offset != kZip64Marker32 || take(entry.headerPosition));
        }
        at += 4 + length;
    }
    return !needed;
}

// Whether the file is an archive without entries: an end record alone, with its comment.
// minizip looks for the end record everywhere but at the very start of the file.
bool IsEndRecordAlone(String const& archivePath) {
    constexpr size_t kRecordSize = 22;
    FILE* file = std::fopen(archivePath.GetCString(), "rb");
    if (!file)
        return false;
    uint8_t record[kRecordSize] = {};
    struct stat status {};
    bool const read = std::fread(record, 1, kRecordSize, file) == kRecordSize && fstat(fileno(file), &status) == 0;
    std::fclose(file);
    uint8_t const signature[] = {'P', 'K', 5, 6};
    // Disk numbers, entry counts, directory size and offset: all zero; the comment ends the file.
    return read && std::equal(std::begin(signature), std::end(signature), record) &&
           std::all_of(record + 4, record + 20, [](uint8_t byte) { return byte == 0; }) &&
           static_cast<uint64_t>(status.st_size) == kRecordSize + ReadLittleEndian16(record + 20);
}

// The bytes from where an append starts writing (the old central directory) to the end,
// kept so that a failed append can put them back.
struct ArchiveTail {
    uint64_t offset = 0;
    uint64_t size = 0;  // the whole archive's size before the append
    std::vector<uint8_t> bytes;
};

std::optional<ArchiveTail> ReadArchiveTail(String const& archivePath, uint64_t archiveSize) {
    ArchiveTail tail;
    tail.size = archiveSize;
    tail.offset = archiveSize - std::min(archiveSize, kMaxEndOfDirectorySize);
    // The first entry's record is where the directory starts.
    if (std::unique_ptr<ZipReader> reader = ZipReader::Open(archivePath); reader && !reader->GetEntries().empty())
        tail.offset = std::min<uint64_t>(tail.offset, reader->GetEntries().front().directoryPosition);
    FILE* file = std::fopen(archivePath.GetCString(), "rb");
    if (!file)
        return std::nullopt;
    tail.bytes.resize(tail.size - tail.offset);
    bool const read = fseeko(file, static_cast<off_t>(tail.offset), SEEK_SET) == 0 &&
                      std::fread(tail.bytes.data(), 1, tail.bytes.size(), file) == tail.bytes.size();
    std::fclose(file);
    if (!read)
        return std::nullopt;
    return tail;
}

// Writes the old central directory back and cuts what the failed append added. It rewrites
// blocks the archive already had, so it works on a full disk too.
bool RestoreArchiveTail(String const& archivePath, ArchiveTail const& tail) {
    FILE* file = std::fopen(archivePath.GetCString(), "r+b");
    if (!file)
        return false;
    bool restored = fseeko(file, static_cast<off_t>(tail.offset), SEEK_SET) == 0 &&
                    std::fwrite(tail.bytes.data(), 1, tail.bytes.size(), file) == tail.bytes.size();
    restored = std::fflush(file) == 0 && restored;
    restored = ftruncate(fileno(file), static_cast<off_t>(tail.size)) == 0 && restored;
    return std::fclose(file) == 0 && restored;
}

// Whether the archive opens and lists exactly `expected`, by name, size and support, with
// the last entry the one just added, and whether the data of every earlier entry that can be
// read still lies before that entry's local header, where the append started writing.
bool ReadsBackAs(String const& archivePath, std::vector<ZipReader::Entry> const& expected, bool zip64) {
    std::unique_ptr<ZipReader> reader = ZipReader::Open(archivePath);
    if (!reader)
        return false;
    std::vector<ZipReader::Entry> const& entries = reader->GetEntries();
    bool const listed = std::equal(entries.begin(), entries.end(), expected.begin(), expected.end(),
                                   [](ZipReader::Entry const& a, ZipReader::Entry const& b) {
                                       return a.name.GetView() == b.name.GetView() && a.size == b.size &&
                                              a.supported == b.supported;
                                   });
    if (!listed)
        return false;
    // A damaged archive can hold an entry whose local header lies inside its old central
    // directory, which the append wrote over. minizip's local header: 30 bytes, the name and,
    // for a zip64 entry, a 20-byte extra field.
    ZipReader::Entry const& added = entries.back();
    std::optional<uint64_t> const addedData = reader->GetDataPosition(added);
    uint64_t const addedHeaderSize = 30 + added.name.GetNumBytes() + (zip64 ? 20 : 0);
    if (!addedData || *addedData < addedHeaderSize)
        return false;
    uint64_t const appendStart = *addedData - addedHeaderSize;
    return std::all_of(entries.begin(), entries.end() - 1, [&](ZipReader::Entry const& entry) {
        if (!entry.supported)
            return true;
        std::optional<uint64_t> const data = reader->GetDataPosition(entry);
        return data && *data <= appendStart && entry.compressedSize <= appendStart - *data;
    });
}

bool IsZip64Entry(std::span<uint8_t const> data) {
    return data.size() >= 0xFFFFFFFFu;
}

bool WriteEntry(zipFile archive, String const& name, std::span<uint8_t const> data) {
    zip_fileinfo info{};
    info.tmz_date = ToZipDate(std::time(nullptr));
    int const zip64 = IsZip64Entry(data) ? 1 : 0;
    if (zipOpenNewFileInZip64(archive, name.GetCString(), &info, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK)
        return false;
    bool written = true;
    // minizip takes at most 4 GiB - 1 per call.
    constexpr size_t kChunk = size_t(1) << 30;
    for (size_t offset = 0; written && offset < data.size(); offset += kChunk) {
        unsigned const count = static_cast<unsigned>(std::min(kChunk, data.size() - offset));
        written = zipWriteInFileInZip(archive, data.data() + offset, count) == ZIP_OK;
    }
    return zipCloseFileInZip(archive) == ZIP_OK && written;
}

// A raw deflate stream reset for each entry; one per thread.
struct Compressor {
    Compressor() { ready = deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Compressor() {
        if (ready)
            deflateEnd(&stream);
    }

    // The whole entry deflated into `output`; false when zlib fails.
    bool Compress(std::span<uint8_t const> data, std::vector<uint8_t>& output) {
        if (!ready || deflateReset(&stream) != Z_OK)
            return false;
        output.resize(deflateBound(&stream, data.size()));
        // zlib counts in 32 bits: large entries go in and come out in slices.
        constexpr size_t kSlice = size_t(1) << 30;
        uint8_t const* next = data.data();
        size_t remaining = data.size();
        stream.next_out = output.data();
        stream.avail_in = 0;
        stream.avail_out = 0;
        int result = Z_OK;
        while (result == Z_OK) {
            if (stream.avail_in == 0 && remaining > 0) {
                size_t const slice = std::min(kSlice, remaining);
                stream.next_in = const_cast<Bytef*>(next);
                stream.avail_in = static_cast<uInt>(slice);
                next += slice;
                remaining -= slice;
            }
            if (stream.avail_out == 0) {
                size_t const produced = static_cast<size_t>(stream.next_out - output.data());
                stream.avail_out = static_cast<uInt>(std::min(kSlice, output.size() - produced));
            }
            result = deflate(&stream, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
        }
        output.resize(static_cast<size_t>(stream.next_out - output.data()));
        return result == Z_STREAM_END;
    }

    z_stream stream{};
    bool ready = false;
};

// Where the entry's data starts, counted from its local header, when the header's first
// kLocalHeaderSize bytes agree with the directory's record of the entry; empty otherwise.
std::optional<uint64_t> CheckLocalHeader(uint8_t const* header, ZipReader::Entry const& entry) {
    if (ReadLittleEndian32(header) != kLocalHeaderSignature)
        return std::nullopt;
    uint16_t const flags = ReadLittleEndian16(header + 6);
    uint32_t const crc = ReadLittleEndian32(header + 14);
    uint32_t const compressedSize = ReadLittleEndian32(header + 18);
    uint32_t const size = ReadLittleEndian32(header + 22);
    // The local header agrees with the directory, unless its sums and sizes follow the data
    // (flag bit 3) or its sizes are in its zip64 extra field.
    bool const deferred = (flags & 0x8) != 0;
    auto const agrees = [&](uint32_t local, uint64_t central) {
        return deferred || local == kZip64Marker32 || local == central;
    };
    if (ReadLittleEndian16(header + 8) != entry.method || (!deferred && crc != entry.crc) ||
        !agrees(compressedSize, entry.compressedSize) || !agrees(size, entry.size) ||
        ReadLittleEndian16(header + 26) != entry.name.GetNumBytes())
        return std::nullopt;
    return kLocalHeaderSize + ReadLittleEndian16(header + 26) + ReadLittleEndian16(header + 28);
}

}  // namespace

std::unique_ptr<ZipReader> ZipReader::Open(String const& archivePath) {
    // Without waiting: opening a FIFO to read waits for a writer, for ever if none comes.
    return Open(::open(archivePath.GetCString(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

std::unique_ptr<ZipReader> ZipReader::Open(int descriptor) {
    if (descriptor < 0)
        return nullptr;
    std::unique_ptr<ZipReader> reader(new ZipReader());
    reader->descriptor = descriptor;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    // A regular file's reads never wait on the flag; cleared all the same.
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    uint64_t const fileSize = static_cast<uint64_t>(status.st_size);
    std::optional<DirectoryExtent> const extent = FindDirectory(descriptor, fileSize);
    // Each record takes at least its fixed part: a count beyond that is damage, not a reason
    // to reserve memory.
    if (!extent || extent->count > extent->size / kDirectoryRecordSize)
        return nullptr;
    std::vector<uint8_t> directory(extent->size);
    if (!ReadAt(descriptor, extent->position, directory.data(), directory.size()))
        return nullptr;
    reader->entries.reserve(extent->count);
    // Exactly as many records as declared, each after the last; a directory that ends early
    // or holds fewer records is damaged. A count that stands for "this many or more" takes
    // every record up to the directory's end.
    size_t at = 0;
    for (uint64_t index = 0; extent->countAtLeast ? at < directory.size() : index < extent->count; ++index) {
        if (directory.size() - at < kDirectoryRecordSize)
            return nullptr;
        uint8_t const* record = &directory[at];
        if (ReadLittleEndian32(record) != kDirectoryRecordSignature)
            return nullptr;
        size_t const nameSize = ReadLittleEndian16(record + 28);
        size_t const extraSize = ReadLittleEndian16(record + 30);
        size_t const commentSize = ReadLittleEndian16(record + 32);
        size_t const recordSize = kDirectoryRecordSize + nameSize + extraSize + commentSize;
        if (directory.size() - at < recordSize)
            return nullptr;
        uint16_t const versionMadeBy = ReadLittleEndian16(record + 4);
        uint32_t const compressedSize = ReadLittleEndian32(record + 20);
        uint32_t const size = ReadLittleEndian32(record + 24);
        uint32_t const offset = ReadLittleEndian32(record + 42);
        uint32_t const external = ReadLittleEndian32(record + 38);
        Entry entry;
        // Every byte of the name, a zero byte inside it included, so such a name is seen and refused.
        entry.name = String(reinterpret_cast<char const*>(record + kDirectoryRecordSize), nameSize);
        entry.flags = ReadLittleEndian16(record + 8);
        entry.method = ReadLittleEndian16(record + 10);
        entry.crc = ReadLittleEndian32(record + 16);
        entry.size = size;
        entry.compressedSize = compressedSize;
        entry.headerPosition = offset;
        if (!ReadZip64Extra(record + kDirectoryRecordSize + nameSize, extraSize, entry, size, compressedSize, offset))
            return nullptr;
        entry.headerPosition += extent->prefix;
        entry.supported =
            (entry.method == kMethodStored || entry.method == kMethodDeflated) && (entry.flags & kUnsupportedFlags) == 0;
        entry.isLink = (versionMadeBy >> 8) == kHostUnix && ((external >> 16) & kModeTypeMask) == kModeLink;
        entry.dosTime = ReadLittleEndian16(record + 12);
        entry.dosDate = ReadLittleEndian16(record + 14);
        entry.directoryPosition = extent->position + at;
        reader->entries.push_back(std::move(entry));
        at += recordSize;
    }
    if (extent->countAtLeast && reader->entries.size() < extent->count)
        return nullptr;
    // A later copy of a name replaces the earlier ones.
    reader->newestByName.reserve(reader->entries.size());
    reader->replaced.assign(reader->entries.size(), false);
    for (size_t index = 0; index < reader->entries.size(); ++index) {
        auto const [found, added] = reader->newestByName.try_emplace(LowerASCII(reader->entries[index].name), index);
        if (!added) {
            reader->replaced[found->second] = true;
            found->second = index;
        }
    }
    return reader;
}

time_t ZipReader::Entry::GetModificationTime() const {
    return ToTime(dosTime, dosDate);
}

ZipReader::~ZipReader() {
    if (descriptor >= 0)
        ::close(descriptor);
}

bool ZipNamesMatch(String const& a, String const& b) {
    std::string_view const x = a.GetView();
    std::string_view const y = b.GetView();
    return x.size() == y.size() &&
           std::equal(x.begin(), x.end(), y.begin(), [](char p, char q) { return LowerASCII(p) == LowerASCII(q); });
}

ZipReader::Entry const* ZipReader::Find(String const& name) const {
    auto const found = newestByName.find(LowerASCII(name));
    return found == newestByName.end() ? nullptr : &entries[found->second];
}

std::vector<ZipReader::Entry const*> ZipReader::GetNewestEntries() const {
    std::vector<Entry const*> result;
    result.reserve(entries.size());
    for (size_t index = 0; index < entries.size(); ++index) {
        if (!replaced[index])
            result.push_back(&entries[index]);
    }
    return result;
}

ZipReader::ExtractResult ZipReader::Extract(Entry const& entry, std::unique_ptr<uint8_t[]>& data) const {
    if (entry.size > kMaxZipEntrySize)
        return ExtractResult::TooLarge;
    auto bytes = std::make_unique_for_overwrite<uint8_t[]>(std::max<uint64_t>(entry.size, 1));
    uint64_t filled = 0;
    ExtractResult const result = ExtractInSlices(entry, [&](uint8_t const* slice, size_t count) {
        // The slices never pass the declared size.
        std::memcpy(bytes.get() + filled, slice, count);
        filled += count;
        return true;
    });
    if (result == ExtractResult::Extracted)
        data = std::move(bytes);
    return result;
}

size_t ZipReader::ReadAhead(ZipReadAhead& readAhead, uint64_t position, uint8_t* data, size_t size) const {
    // A stretch of a few of a session's small entries; a larger first read takes its own size.
    constexpr size_t kStretch = size_t(1) << 18;
    uint64_t const held = readAhead.bytes.size();
    if (position < readAhead.position || position + size > readAhead.position + held) {
        readAhead.bytes.resize(std::max(size, kStretch));
        readAhead.bytes.resize(ReadUpTo(descriptor, position, readAhead.bytes.data(), readAhead.bytes.size()));
        readAhead.position = position;
    }
    uint64_t const offset = position - readAhead.position;
    size_t const count = static_cast<size_t>(std::min<uint64_t>(size, readAhead.bytes.size() - std::min<uint64_t>(offset, readAhead.bytes.size())));
    if (count > 0)
        std::memcpy(data, readAhead.bytes.data() + offset, count);
    return count;
}

ZipReader::ExtractResult ZipReader::ExtractInSlices(Entry const& entry,
                                                    std::function<bool(uint8_t const*, size_t)> const& sink,
                                                    ZipReadAhead* readAhead) const {
    if (!entry.supported || (entry.method == kMethodStored && entry.compressedSize != entry.size))
        return ExtractResult::Damaged;
    // Buffers no larger than the entry needs: a session's tables are mostly a few dozen bytes,
    // and thousands of them are extracted one after another.
    constexpr size_t kSlice = size_t(1) << 16;
    size_t const firstSlice = static_cast<size_t>(std::min<uint64_t>(entry.compressedSize, kSlice));
    // The local header comes in one read with the data's first slice, which for such small
    // entries is all of it: room for the name and an extra field as long as writers put there
    // (zip64 sizes, timestamps). A longer extra field costs a second read, nothing else.
    constexpr size_t kUsualExtraField = 64;
    std::vector<uint8_t> input(kLocalHeaderSize + entry.name.GetNumBytes() + kUsualExtraField + firstSlice);
    size_t const read = readAhead != nullptr ? ReadAhead(*readAhead, entry.headerPosition, input.data(), input.size())
                                             : ReadUpTo(descriptor, entry.headerPosition, input.data(), input.size());
    std::optional<uint64_t> const dataOffset =
        read >= kLocalHeaderSize ? CheckLocalHeader(input.data(), entry) : std::nullopt;
    if (!dataOffset)
        return ExtractResult::Damaged;
    uint64_t const position = entry.headerPosition + *dataOffset;
    // The data's first bytes that came with the header, moved to the front of the buffer.
    size_t const held = read > *dataOffset ? static_cast<size_t>(std::min<uint64_t>(read - *dataOffset, firstSlice)) : 0;
    std::memmove(input.data(), input.data() + *dataOffset, held);
    // Fills the front of `input` with `count` stored bytes from `done` bytes into the data.
    auto const fill = [&](uint64_t done, size_t count) {
        size_t const have = done == 0 ? held : 0;
        return ReadAt(descriptor, position + done + have, input.data() + have, count - have);
    };
    std::vector<uint8_t> output(entry.method == kMethodStored ? 0 : static_cast<size_t>(std::min<uint64_t>(entry.size + 1, kSlice)));
    uLong crc = crc32(0, nullptr, 0);
    // Every slice goes into the sum and to the sink; false when the sink stops.
    auto const deliver = [&](uint8_t const* slice, size_t count) {
        crc = crc32(crc, slice, static_cast<uInt>(count));
        return sink(slice, count);
    };
    if (entry.method == kMethodStored) {
        for (uint64_t done = 0; done < entry.size;) {
            size_t const count = static_cast<size_t>(std::min<uint64_t>(entry.size - done, kSlice));
            if (!fill(done, count) || !deliver(input.data(), count))
                return ExtractResult::Damaged;
            done += count;
        }
    } else {
        // The compressed bytes go through zlib a slice at a time, never past the entry's own,
        // and never more than the declared size comes out: one byte past it is damage.
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return ExtractResult::Damaged;
        uint64_t remaining = entry.compressedSize;
        uint64_t produced = 0;
        int result = Z_OK;
        bool stopped = false;
        while (result == Z_OK && !stopped) {
            if (stream.avail_in == 0 && remaining > 0) {
                size_t const count = static_cast<size_t>(std::min<uint64_t>(remaining, kSlice));
                if (!fill(entry.compressedSize - remaining, count))
                    break;
                remaining -= count;
                stream.next_in = input.data();
                stream.avail_in = static_cast<uInt>(count);
            }
            // Room for the rest of the declared size and one byte more, at most a slice.
            size_t const room = static_cast<size_t>(std::min<uint64_t>(entry.size - produced + 1, kSlice));
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(room);
            result = inflate(&stream, Z_NO_FLUSH);
            size_t const count = room - stream.avail_out;
            produced += count;
            if (produced > entry.size)
                break;
            if (count > 0 && !deliver(output.data(), count))
                stopped = true;
            if (result == Z_BUF_ERROR && stream.avail_in == 0 && remaining == 0)
                break;
        }
        bool const complete = !stopped && result == Z_STREAM_END && produced == entry.size;
        inflateEnd(&stream);
        if (!complete)
            return ExtractResult::Damaged;
    }
    if (static_cast<uint32_t>(crc) != entry.crc)
        return ExtractResult::Damaged;
    return ExtractResult::Extracted;
}

String DescribeZipStorage(uint16_t method, uint16_t flags) {
    if ((flags & kUnsupportedFlags) != 0)
        return "encrypted";
    switch (method) {
        case kMethodStored: return "stored";
        case kMethodDeflated: return "deflate";
        case 9: return "Deflate64 (method 9)";
        case 12: return "bzip2 (method 12)";
        case 14: return "LZMA (method 14)";
        case 93: return "Zstandard (method 93)";
        case 95: return "xz (method 95)";
        case 98: return "PPMd (method 98)";
        case 99: return "AES encryption (method 99)";
        default: return String("method ") + String(static_cast<uint32_t>(method));
    }
}

std::optional<uint64_t> ZipReader::GetDataPosition(Entry const& entry) const {
    uint8_t header[kLocalHeaderSize];
    if (!ReadAt(descriptor, entry.headerPosition, header, sizeof(header)))
        return std::nullopt;
    std::optional<uint64_t> const offset = CheckLocalHeader(header, entry);
    return offset ? std::optional<uint64_t>(entry.headerPosition + *offset) : std::nullopt;
}

bool AppendZipEntry(String const& archivePath, String const& name, std::span<uint8_t const> data,
                    String& failure) {
    struct stat status {};
    bool const exists = ::stat(archivePath.GetCString(), &status) == 0;
    std::optional<ArchiveTail> tail;
    // What the archive must list once the entry is in.
    std::vector<ZipReader::Entry> expected;
    if (exists && status.st_size > 0) {
        // minizip appends to some archives that it can't read, and leaves them no better.
        std::unique_ptr<ZipReader> reader = ZipReader::Open(archivePath);
        if (reader) {
            expected = reader->GetEntries();
            tail = ReadArchiveTail(archivePath, static_cast<uint64_t>(status.st_size));
        }
        if (!tail) {
            failure = "the archive cannot be read";
            return false;
        }
    }

    // minizip can't add to an end record alone; written afresh, it loses nothing, and the tail
    // holds the whole of it.
    bool const create = !tail || IsEndRecordAlone(archivePath);
    zipFile archive = zipOpen64(archivePath.GetCString(), create ? APPEND_STATUS_CREATE : APPEND_STATUS_ADDINZIP);
    if (!archive) {
        failure = tail ? "the archive cannot be opened for adding entries" : "the archive cannot be created";
        return false;
    }
    bool const written = WriteEntry(archive, name, data);
    bool const closed = zipClose(archive, nullptr) == ZIP_OK;
    // minizip copies the old directory by the extent that the end record declares, where our
    // reader walks its records: when the two disagree, the archive written is not the one
    // meant, so it is read back before the append counts.
    ZipReader::Entry added;
    added.name = name;
    added.size = data.size();
    added.supported = true;
    expected.push_back(std::move(added));
    if (written && closed && ReadsBackAs(archivePath, expected, IsZip64Entry(data)))
        return true;

    failure = written && closed ? "the archive did not read back as written" : "writing the archive failed";
    if (!tail)
        ::unlink(archivePath.GetCString());
    else if (!RestoreArchiveTail(archivePath, *tail))
        failure += " and its previous state could not be restored";
    return false;
}

// The archive's file as minizip writes it: through one descriptor, at a position of its own,
// so that nothing is opened by name again once the file is claimed.
struct ZipWriter::Output {
    int descriptor = -1;
    uint64_t position = 0;
    int error = 0;

    ~Output() {
        if (descriptor >= 0)
            ::close(descriptor);
    }

    static voidpf Open(voidpf opaque, void const*, int) { return opaque; }
    static uLong Read(voidpf, voidpf stream, void* data, uLong size) {
        auto& self = *static_cast<Output*>(stream);
        ssize_t const count = ::pread(self.descriptor, data, size, static_cast<off_t>(self.position));
        if (count < 0) {
            self.error = errno;
            return 0;
        }
        self.position += static_cast<uint64_t>(count);
        return static_cast<uLong>(count);
    }
    // A failed write is kept in `error` and reported as done, as is every write after it: the
    // writer looks at `error` after each call, and minizip's own paths for a failed write leak
    // the entry it was opening.
    static uLong Write(voidpf, voidpf stream, void const* data, uLong size) {
        auto& self = *static_cast<Output*>(stream);
        auto const* bytes = static_cast<uint8_t const*>(data);
        uLong done = 0;
        while (self.error == 0 && done < size) {
            ssize_t const count = ::pwrite(self.descriptor, bytes + done, size - done, static_cast<off_t>(self.position));
            if (count <= 0) {
                if (count < 0 && errno == EINTR)
                    continue;
                self.error = count < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<uLong>(count);
            self.position += static_cast<uint64_t>(count);
        }
        return size;
    }
    static ZPOS64_T Tell(voidpf, voidpf stream) { return static_cast<Output*>(stream)->position; }
    static long Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        auto& self = *static_cast<Output*>(stream);
        uint64_t base = 0;
        if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
            base = self.position;
        } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
            struct stat status {};
            if (::fstat(self.descriptor, &status) != 0)
                return -1;
            base = static_cast<uint64_t>(status.st_size);
        }
        self.position = base + offset;
        return 0;
    }
    static int Close(voidpf, voidpf) { return 0; }
    static int TestError(voidpf, voidpf stream) { return static_cast<Output*>(stream)->error; }
};

std::unique_ptr<ZipWriter> ZipWriter::Create(String const& archivePath, String& failure) {
    // Claimed before minizip writes, and never through a link.
    int const descriptor =
        ::open(archivePath.GetCString(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        failure = errno == EEXIST ? String("something is already at that path")
                                  : String("the archive cannot be created, ") + FileSystem::DescribeError(errno);
        return nullptr;
    }
    // A new archive is a document the user named.
    if (std::optional<unsigned> const mode = FileSystem::GetDocumentMode(false))
        ::fchmod(descriptor, *mode);
    std::unique_ptr<ZipWriter> writer = Make(descriptor, archivePath, failure);
    ::close(descriptor);
    if (!writer)
        ::unlink(archivePath.GetCString());
    return writer;
}

std::unique_ptr<ZipWriter> ZipWriter::Create(int descriptor, String& failure) {
    return Make(descriptor, String(), failure);
}

std::unique_ptr<ZipWriter> ZipWriter::Make(int descriptor, String path, String& failure) {
    auto output = std::make_unique<Output>();
    output->descriptor = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (output->descriptor < 0) {
        failure = String("the archive cannot be created, ") + FileSystem::DescribeError(errno);
        return nullptr;
    }
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &Output::Open;
    functions.zread_file = &Output::Read;
    functions.zwrite_file = &Output::Write;
    functions.ztell64_file = &Output::Tell;
    functions.zseek64_file = &Output::Seek;
    functions.zclose_file = &Output::Close;
    functions.zerror_file = &Output::TestError;
    functions.opaque = output.get();
    zipFile handle = zipOpen2_64("archive", APPEND_STATUS_CREATE, nullptr, &functions);
    if (!handle) {
        failure = "the archive cannot be created";
        return nullptr;
    }
    return std::unique_ptr<ZipWriter>(new ZipWriter(std::move(output), std::move(path), handle));
}

bool ZipDeflatedEntry::Deflate(std::span<uint8_t const> data, ZipDeflatedEntry& entry) {
    thread_local Compressor compressor;
    entry.size = data.size();
    uLong crc = crc32(0, nullptr, 0);
    // zlib takes at most 4 GiB - 1 per call.
    constexpr size_t kChunk = size_t(1) << 30;
    for (size_t offset = 0; offset < data.size(); offset += kChunk)
        crc = crc32(crc, data.data() + offset, static_cast<uInt>(std::min(kChunk, data.size() - offset)));
    entry.crc = static_cast<uint32_t>(crc);
    return compressor.Compress(data, entry.bytes);
}

ZipWriter::ZipWriter(std::unique_ptr<Output> archiveOutput, String archivePath, void* zipHandle)
    : output(std::move(archiveOutput)), path(std::move(archivePath)), handle(zipHandle) {}

ZipWriter::~ZipWriter() {
    Abandon();
}

void ZipWriter::Abandon() {
    if (!handle)
        return;
    zipClose(static_cast<zipFile>(handle), nullptr);
    handle = nullptr;
    if (!path.IsEmpty())
        ::unlink(path.GetCString());
}

bool ZipWriter::AddEntry(String const& name, std::span<uint8_t const> data, String& failure) {
    if (!handle) {
        failure = "the archive was abandoned after an earlier failure";
        return false;
    }
    if (!ZipDeflatedEntry::Deflate(data, scratch)) {
        failure = "compressing the entry failed";
        Abandon();
        return false;
    }
    return AddDeflatedEntry(name, scratch, failure);
}

bool ZipWriter::MayAdd(String const& name, String& failure) {
    if (!handle) {
        failure = "the archive was abandoned after an earlier failure";
        return false;
    }
    if (!FileSystem::IsSafeRelativePath(name)) {
        failure = "the name is not a safe relative path";
        Abandon();
        return false;
    }
    return true;
}

bool ZipWriter::AddDeflatedEntry(String const& name, ZipDeflatedEntry const& entry, String& failure) {
    if (!MayAdd(name, failure))
        return false;
    if (!WriteDeflatedEntry(name, entry) || output->error != 0) {
        failure = output->error != 0 ? String("writing the archive failed, ") + FileSystem::DescribeError(output->error)
                                     : String("writing the archive failed");
        Abandon();
        return false;
    }
    ZipReader::Entry added;
    added.name = name;
    added.size = entry.size;
    added.supported = true;
    written.push_back(std::move(added));
    return true;
}

bool ZipWriter::AddEntryInSlices(String const& name, uint64_t size,
                                 std::function<bool(uint8_t* slice, size_t count)> const& fill, String& failure) {
    if (!MayAdd(name, failure))
        return false;
    zip_fileinfo info{};
    info.tmz_date = ToZipDate(std::time(nullptr));
    // Deflating data that doesn't compress makes it a little larger: well below 4 GiB the
    // entry needs no zip64 sizes however it deflates.
    int const zip64 = size >= 0xF0000000u ? 1 : 0;
    zipFile archive = static_cast<zipFile>(handle);
    bool const opened = zipOpenNewFileInZip2_64(archive, name.GetCString(), &info, nullptr, 0, nullptr, 0, nullptr,
                                          Z_DEFLATED, Z_BEST_SPEED, 0, zip64) == ZIP_OK;
    bool read = true;
    bool stored = opened;
    slice.resize(static_cast<size_t>(std::min<uint64_t>(size, kSliceSize)));
    for (uint64_t done = 0; stored && read && output->error == 0 && done < size;) {
        size_t const count = static_cast<size_t>(std::min<uint64_t>(size - done, kSliceSize));
        read = fill(slice.data(), count);
        stored = read && zipWriteInFileInZip(archive, slice.data(), static_cast<unsigned>(count)) == ZIP_OK;
        done += count;
    }
    if (opened && stored)
        stored = zipCloseFileInZip(archive) == ZIP_OK;
    stored = stored && output->error == 0;
    if (!stored) {
        failure = !read                ? String("reading the entry failed")
                  : output->error != 0 ? String("writing the archive failed, ") + FileSystem::DescribeError(output->error)
                                       : String("writing the archive failed");
        Abandon();
        return false;
    }
    ZipReader::Entry added;
    added.name = name;
    added.size = size;
    added.supported = true;
    written.push_back(std::move(added));
    return true;
}

bool ZipWriter::WriteDeflatedEntry(String const& name, ZipDeflatedEntry const& entry) {
    zip_fileinfo info{};
    info.tmz_date = ToZipDate(std::time(nullptr));
    // Deflating data that doesn't compress makes it a little larger.
    int const zip64 = std::max<uint64_t>(entry.size, entry.bytes.size()) >= 0xFFFFFFFFu ? 1 : 0;
    zipFile archive = static_cast<zipFile>(handle);
    // Speed over size: a session of a hundred megabytes is saved while the user waits.
    if (zipOpenNewFileInZip2_64(archive, name.GetCString(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_BEST_SPEED, 1, zip64) != ZIP_OK)
        return false;
    bool stored = true;
    // minizip takes at most 4 GiB - 1 per call.
    constexpr size_t kChunk = size_t(1) << 30;
    for (size_t offset = 0; stored && offset < entry.bytes.size(); offset += kChunk) {
        unsigned const count = static_cast<unsigned>(std::min(kChunk, entry.bytes.size() - offset));
        stored = zipWriteInFileInZip(archive, entry.bytes.data() + offset, count) == ZIP_OK;
    }
    return zipCloseFileInZipRaw64(archive, entry.size, entry.crc) == ZIP_OK && stored;
}

bool ZipWriter::Finish(String& failure) {
    if (!handle) {
        failure = "the archive was abandoned after an earlier failure";
        return false;
    }
    bool const closed = zipClose(static_cast<zipFile>(handle), nullptr) == ZIP_OK && output->error == 0;
    handle = nullptr;
    // Read back through the descriptor written, whatever its name points to now.
    std::unique_ptr<ZipReader> const reader =
        closed ? ZipReader::Open(::fcntl(output->descriptor, F_DUPFD_CLOEXEC, 0)) : nullptr;
    bool const listed = reader && std::equal(reader->GetEntries().begin(), reader->GetEntries().end(), written.begin(),
                                             written.end(), [](ZipReader::Entry const& a, ZipReader::Entry const& b) {
                                                 return a.name.GetView() == b.name.GetView() && a.size == b.size;
                                             });
    if (listed)
        return true;
    failure = closed                   ? String("the archive did not read back as written")
              : output->error != 0 ? String("writing the archive failed, ") + FileSystem::DescribeError(output->error)
                                   : String("writing the archive failed");
    if (!path.IsEmpty())
        ::unlink(path.GetCString());
    return false;
}

}  // namespace kesh

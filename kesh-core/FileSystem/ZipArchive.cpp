#include "kesh-core/FileSystem/ZipArchive.h"

#include "kesh-core/FileSystem/FileSystem.h"

#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// Entry times are stored as local calendar fields, as every zip tool writes them.
time_t ToTime(tm_unz const& date) {
    std::tm fields{};
    fields.tm_year = static_cast<int>(date.tm_year) - 1900;
    fields.tm_mon = static_cast<int>(date.tm_mon);
    fields.tm_mday = static_cast<int>(date.tm_mday);
    fields.tm_hour = static_cast<int>(date.tm_hour);
    fields.tm_min = static_cast<int>(date.tm_min);
    fields.tm_sec = static_cast<int>(date.tm_sec);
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
    if (unzFile archive = unzOpen64(archivePath.GetCString())) {
        // The first entry's position in the central directory is where the directory starts.
        if (unzGoToFirstFile(archive) == UNZ_OK)
            tail.offset = std::min<uint64_t>(tail.offset, unzGetOffset64(archive));
        unzClose(archive);
    }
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

}  // namespace

std::unique_ptr<ZipReader> ZipReader::Open(String const& archivePath) {
    unzFile handle = unzOpen64(archivePath.GetCString());
    if (!handle)
        return IsEndRecordAlone(archivePath) ? std::unique_ptr<ZipReader>(new ZipReader()) : nullptr;
    std::unique_ptr<ZipReader> reader(new ZipReader());
    reader->handle = handle;

    unz_global_info64 global{};
    if (unzGetGlobalInfo64(handle, &global) != UNZ_OK)
        return nullptr;
    // A name's length is a 16-bit field. Not cleared: minizip writes what it reports.
    constexpr size_t kMaxNameSize = 0x10000;
    auto const name = std::make_unique_for_overwrite<char[]>(kMaxNameSize);
    // An archive without entries is an end record alone; minizip would look for a first
    // entry where the record itself starts.
    int status = global.number_entry == 0 ? UNZ_END_OF_LIST_OF_FILE : unzGoToFirstFile(handle);
    while (status == UNZ_OK) {
        unz_file_info64 info{};
        unz64_file_pos position{};
        if (unzGetCurrentFileInfo64(handle, &info, name.get(), static_cast<uLong>(kMaxNameSize), nullptr, 0,
                                    nullptr, 0) != UNZ_OK ||
            unzGetFilePos64(handle, &position) != UNZ_OK)
            return nullptr;
        Entry entry;
        // Every byte of the name, a zero byte inside it included, so such a name is seen and refused.
        entry.name = String(name.get(), std::min<size_t>(info.size_filename, kMaxNameSize));
        entry.size = info.uncompressed_size;
        entry.compressedSize = info.compressed_size;
        entry.supported = (info.compression_method == kMethodStored || info.compression_method == kMethodDeflated) &&
                          (info.flag & kUnsupportedFlags) == 0;
        entry.isLink = (info.version >> 8) == kHostUnix && ((info.external_fa >> 16) & kModeTypeMask) == kModeLink;
        entry.modificationTime = ToTime(info.tmu_date);
        entry.directoryPosition = position.pos_in_zip_directory;
        entry.number = position.num_of_file;
        reader->entries.push_back(std::move(entry));
        status = unzGoToNextFile(handle);
    }
    // A directory that ends early or holds fewer entries than it declares is damaged.
    if (status != UNZ_END_OF_LIST_OF_FILE || reader->entries.size() != global.number_entry)
        return nullptr;
    return reader;
}

ZipReader::~ZipReader() {
    if (handle)
        unzClose(handle);
}

bool ZipNamesMatch(String const& a, String const& b) {
    std::string_view const x = a.GetView();
    std::string_view const y = b.GetView();
    return x.size() == y.size() &&
           std::equal(x.begin(), x.end(), y.begin(), [](char p, char q) { return LowerASCII(p) == LowerASCII(q); });
}

ZipReader::Entry const* ZipReader::Find(String const& name) const {
    auto const found = std::find_if(entries.rbegin(), entries.rend(),
                                    [&name](Entry const& entry) { return ZipNamesMatch(entry.name, name); });
    return found == entries.rend() ? nullptr : &*found;
}

std::vector<ZipReader::Entry const*> ZipReader::GetNewestEntries() const {
    std::unordered_map<std::string, size_t> newest;
    for (size_t index = 0; index < entries.size(); ++index)
        newest[LowerASCII(entries[index].name)] = index;
    std::vector<Entry const*> result;
    for (size_t index = 0; index < entries.size(); ++index) {
        if (newest[LowerASCII(entries[index].name)] == index)
            result.push_back(&entries[index]);
    }
    return result;
}

ZipReader::ExtractResult ZipReader::Extract(Entry const& entry, std::unique_ptr<uint8_t[]>& data) const {
    if (entry.size > kMaxZipEntrySize)
        return ExtractResult::TooLarge;
    unz64_file_pos const position{entry.directoryPosition, entry.number};
    if (unzGoToFilePos64(handle, &position) != UNZ_OK || unzOpenCurrentFile(handle) != UNZ_OK)
        return ExtractResult::Damaged;
    auto bytes = std::make_unique_for_overwrite<uint8_t[]>(std::max<uint64_t>(entry.size, 1));
    // The size fits an int: it is at most kMaxZipEntrySize.
    int const read = unzReadCurrentFile(handle, bytes.get(), static_cast<unsigned>(entry.size));
    uint8_t extra = 0;
    bool const complete = read >= 0 && static_cast<uint64_t>(read) == entry.size &&
                          unzReadCurrentFile(handle, &extra, 1) == 0;
    // Closing checks the CRC of what was read.
    bool const checked = unzCloseCurrentFile(handle) == UNZ_OK;
    if (!complete || !checked)
        return ExtractResult::Damaged;
    data = std::move(bytes);
    return ExtractResult::Extracted;
}

std::optional<uint64_t> ZipReader::GetDataPosition(Entry const& entry) const {
    unz64_file_pos const position{entry.directoryPosition, entry.number};
    int method = 0;
    int level = 0;
    // Raw: the header is read and checked against the entry, nothing is inflated.
    if (unzGoToFilePos64(handle, &position) != UNZ_OK || unzOpenCurrentFile2(handle, &method, &level, 1) != UNZ_OK)
        return std::nullopt;
    uint64_t const data = unzGetCurrentFileZStreamPos64(handle);
    unzCloseCurrentFile(handle);
    return data;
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

std::unique_ptr<ZipWriter> ZipWriter::Create(String const& archivePath, String& failure) {
    // Claimed before minizip opens it, which would truncate whatever is there.
    int const descriptor = ::open(archivePath.GetCString(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        failure = errno == EEXIST ? "something is already at that path" : "the archive cannot be created";
        return nullptr;
    }
    ::close(descriptor);
    zipFile handle = zipOpen64(archivePath.GetCString(), APPEND_STATUS_CREATE);
    if (!handle) {
        ::unlink(archivePath.GetCString());
        failure = "the archive cannot be created";
        return nullptr;
    }
    return std::unique_ptr<ZipWriter>(new ZipWriter(archivePath, handle));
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

ZipWriter::ZipWriter(String archivePath, void* zipHandle) : path(std::move(archivePath)), handle(zipHandle) {}

ZipWriter::~ZipWriter() {
    Abandon();
}

void ZipWriter::Abandon() {
    if (!handle)
        return;
    zipClose(static_cast<zipFile>(handle), nullptr);
    handle = nullptr;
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

bool ZipWriter::AddDeflatedEntry(String const& name, ZipDeflatedEntry const& entry, String& failure) {
    if (!handle) {
        failure = "the archive was abandoned after an earlier failure";
        return false;
    }
    if (!FileSystem::IsSafeRelativePath(name)) {
        failure = "the name is not a safe relative path";
        Abandon();
        return false;
    }
    if (!WriteDeflatedEntry(name, entry)) {
        failure = "writing the archive failed";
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

bool ZipWriter::WriteDeflatedEntry(String const& name, ZipDeflatedEntry const& entry) {
    zip_fileinfo info{};
    info.tmz_date = ToZipDate(std::time(nullptr));
    int const zip64 = entry.size >= 0xFFFFFFFFu ? 1 : 0;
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
    bool const closed = zipClose(static_cast<zipFile>(handle), nullptr) == ZIP_OK;
    handle = nullptr;
    std::unique_ptr<ZipReader> const reader = closed ? ZipReader::Open(path) : nullptr;
    bool const listed = reader && std::equal(reader->GetEntries().begin(), reader->GetEntries().end(), written.begin(),
                                             written.end(), [](ZipReader::Entry const& a, ZipReader::Entry const& b) {
                                                 return a.name.GetView() == b.name.GetView() && a.size == b.size;
                                             });
    if (listed)
        return true;
    failure = closed ? "the archive did not read back as written" : "writing the archive failed";
    ::unlink(path.GetCString());
    return false;
}

}  // namespace kesh

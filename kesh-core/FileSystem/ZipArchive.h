#pragma once

#include "kesh-core/String.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kesh {

// The zip archive access behind FileSystemZip and its streams. Archives are read here
// directly, zip64 records included wherever the format puts them, and inflated with zlib;
// minizip writes them. Nothing here logs: each failure comes back as a value and the caller,
// who knows what was asked for, writes the line.

// Entries larger than this are refused rather than inflated into memory; ExtractInSlices
// takes entries of any size.
constexpr uint64_t kMaxZipEntrySize = uint64_t(1) << 30;

// Bytes of an archive read ahead of a run of extractions in the order the entries are stored
// (a copy of every entry): the small entries that follow one another then come out of one
// read of the file. Used with one reader only, by one thread at a time.
struct ZipReadAhead {
    std::vector<uint8_t> bytes;
    uint64_t position = 0;  // where `bytes` start in the file
};

// An archive opened for reading; the central directory is read once when it is opened, and
// its entries are indexed by name then, so that finding one costs the same in an archive of
// a hundred thousand entries as in one of ten. Sizes and offsets come from the zip64 records
// where the archive has them, so entries past 4 GiB read as any other. Extract may be called
// from several threads at once.
class ZipReader {
public:
    struct Entry {
        String name;
        uint64_t size = 0;     // uncompressed, as the central directory declares it
        uint64_t compressedSize = 0;
        bool supported = false;  // stored or deflated, not encrypted, not patch data
        bool isLink = false;     // a symbolic link, as a Unix archiver marks one
        // The modification time as the archive stores it, local calendar fields in the MS-DOS
        // layout; converted only when asked for, since each conversion consults the time zone.
        uint16_t dosTime = 0, dosDate = 0;
        uint64_t directoryPosition = 0;  // where its central directory record starts in the file
        uint64_t headerPosition = 0;     // where its local header starts in the file
        uint32_t crc = 0;
        uint16_t method = 0;
        uint16_t flags = 0;

        time_t GetModificationTime() const;
    };

    enum class ExtractResult { Extracted, TooLarge, Damaged };

    // Empty when the file is missing or isn't a readable zip archive (truncated, damaged, or
    // not a regular file: a FIFO or a device is refused without waiting on it).
    static std::unique_ptr<ZipReader> Open(String const& archivePath);
    // As above, for the file open at `descriptor`, which the reader takes (and closes).
    static std::unique_ptr<ZipReader> Open(int descriptor);
    ~ZipReader();

    // In central-directory order.
    std::vector<Entry> const& GetEntries() const { return entries; }
    // The last entry of that name, ASCII case ignored, so a later copy of a name replaces
    // the earlier ones for every reader. Null when there is none.
    Entry const* Find(String const& name) const;
    // The entries that no later entry of the same name replaces, in central-directory order.
    std::vector<Entry const*> GetNewestEntries() const;
    // The whole uncompressed entry, checked against its CRC. Refuses entries above
    // kMaxZipEntrySize and entries whose data doesn't match the declared size.
    ExtractResult Extract(Entry const& entry, std::unique_ptr<uint8_t[]>& data) const;
    // The whole uncompressed entry handed to `sink` a slice at a time, in order, whatever its
    // size; Damaged when the data doesn't match the declared size or CRC (the sink has then
    // seen some of it), or when the sink returns false (it stops the extraction). Never TooLarge.
    // With `readAhead`, the entry's start comes from there when the bytes read ahead hold
    // it, else a new stretch of the archive is read into it from the entry's start.
    ExtractResult ExtractInSlices(Entry const& entry, std::function<bool(uint8_t const*, size_t)> const& sink,
                                  ZipReadAhead* readAhead = nullptr) const;
    // Where the entry's stored data starts in the file, after its local header; empty when
    // that header can't be read or doesn't match the entry.
    std::optional<uint64_t> GetDataPosition(Entry const& entry) const;

private:
    ZipReader() = default;
    // As many of the `size` bytes at `position` as the file holds, through `readAhead`.
    size_t ReadAhead(ZipReadAhead& readAhead, uint64_t position, uint8_t* data, size_t size) const;

    int descriptor = -1;
    std::vector<Entry> entries;
    // The index of the newest entry of each name, the name in ASCII lower case.
    std::unordered_map<std::string, size_t> newestByName;
    // Per entry, whether a later entry of the same name replaces it.
    std::vector<bool> replaced;
};

// How an entry's data is stored, for a reader to say why it can't read it: "stored",
// "deflate", "bzip2 (method 12)", "LZMA (method 14)", ..., "method N" for others, and
// "encrypted" for an entry whose flags say so.
String DescribeZipStorage(uint16_t method, uint16_t flags);

// Adds one deflated entry to the archive, creating it when it doesn't exist (or is empty).
// Entries already stored are not copied: the entry is written over the old central
// directory and a new one follows it. An archive that ZipReader can't open is refused before
// anything is written. When writing fails, or the archive then doesn't list its old entries
// and the new one, it is put back as it was. On failure returns false and sets `failure` to
// the cause.
bool AppendZipEntry(String const& archivePath, String const& name, std::span<uint8_t const> data,
                    String& failure);

// One entry's bytes deflated for a ZipWriter (a raw deflate stream at the fastest level),
// made on any thread so that entries can be compressed side by side.
struct ZipDeflatedEntry {
    std::vector<uint8_t> bytes;
    uint64_t size = 0;  // before deflating
    uint32_t crc = 0;

    // False when zlib fails. Each thread keeps one compressor, so that many small entries
    // don't each set up and release its buffers; `entry` keeps its buffer's capacity.
    static bool Deflate(std::span<uint8_t const> data, ZipDeflatedEntry& entry);
};

// A new archive written in one pass: each entry follows the last one and the central
// directory is written once, by Finish, so adding N entries costs their bytes alone where
// AppendZipEntry rereads and rewrites the directory each time. Everything, the read-back
// check included, goes through the one descriptor the archive was claimed with, never by its
// path again. An archive left unfinished (a failure, or the writer destroyed before Finish) is
// removed when the writer made it from a path. One thread.
class ZipWriter {
public:
    // Empty, with `failure` set, when something is already at the path (a link included, which
    // is never followed) or the file can't be created. The folder must exist.
    static std::unique_ptr<ZipWriter> Create(String const& archivePath, String& failure);
    // Writes into the empty file open for reading and writing at `descriptor`, which the
    // writer duplicates; its name stays the caller's to remove on failure.
    static std::unique_ptr<ZipWriter> Create(int descriptor, String& failure);
    ~ZipWriter();
    ZipWriter(ZipWriter const&) = delete;
    ZipWriter& operator=(ZipWriter const&) = delete;

    // False, with `failure` set, when the name is not a safe relative path or writing fails;
    // the archive is then abandoned and takes no further entries.
    bool AddEntry(String const& name, std::span<uint8_t const> data, String& failure);
    // As AddEntry, with the bytes deflated already.
    bool AddDeflatedEntry(String const& name, ZipDeflatedEntry const& entry, String& failure);
    // As AddEntry, for an entry of `size` bytes handed over a slice at a time and deflated as
    // they come, so that an entry of any size takes a few megabytes of memory: `fill` puts the
    // next `count` bytes into `slice`, or returns false when it can't (then `failure` is
    // "reading the entry failed").
    bool AddEntryInSlices(String const& name, uint64_t size,
                          std::function<bool(uint8_t* slice, size_t count)> const& fill, String& failure);
    // Writes the central directory and checks that the archive reads back with every entry.
    // False, with `failure` set and the archive abandoned, otherwise.
    bool Finish(String& failure);

    // The most bytes AddEntryInSlices asks `fill` for at once.
    static constexpr size_t kSliceSize = size_t(4) << 20;

private:
    struct Output;
    static std::unique_ptr<ZipWriter> Make(int descriptor, String path, String& failure);
    ZipWriter(std::unique_ptr<Output> output, String path, void* handle);
    bool WriteDeflatedEntry(String const& name, ZipDeflatedEntry const& entry);
    // Whether the name may go in; abandons the archive, with `failure` set, when not.
    bool MayAdd(String const& name, String& failure);
    void Abandon();

    std::unique_ptr<Output> output;
    String const path;  // empty when the caller owns the name
    void* handle = nullptr;
    ZipDeflatedEntry scratch;
    std::vector<uint8_t> slice;
    std::vector<ZipReader::Entry> written;
};

// True when two entry names are equal with ASCII case ignored.
bool ZipNamesMatch(String const& a, String const& b);

}  // namespace kesh

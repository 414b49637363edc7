#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/IO/MappedFile.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace kesh {

// The session's string table "Strings.bin": byte 0 is a NUL, so offset 0 is the empty name;
// each name follows as its bytes and a NUL; one more NUL marks the end of the used part.
// Names are appended, never removed or shared. Offsets are 32-bit: a name that would end
// beyond 4 GiB (kMaxTableFileSize) is refused, logged once, and the session takes no more data.
//
// Mapped from construction to destruction. The file grows one cache page at a time, into a
// mapping that reaches ahead of it, so that growing is one system call; only when that
// reach is used up is the file mapped anew, further ahead. Readers keep the mapping they
// were given, and read only the used part. The pages written through the mapping have their
// blocks reserved first (DiskFloor), so that a full disk fails the append, never the write. Written on one thread, the data source's; other
// threads read only through views.
class MappedStringsArray {
public:
    static constexpr uint64_t kSizeLimit = uint64_t{1} << 32;

    // Opens "Strings.bin" (or whatever the file is) and finds the end of its used part;
    // creates it, one page long, when it is missing or empty. The limit is lowered only by
    // tests, which can't write 4 GiB.
    explicit MappedStringsArray(File const& stringsFile, uint64_t sizeLimit = kSizeLimit);
    ~MappedStringsArray();

    // Maps the file anew as it stands on disk, as the constructor opens an existing file.
    void Reopen();

    // The offset of the stored name: 0 for an empty name. Empty when the table can't be
    // mapped or grown, or the name would end past the size limit (logged).
    std::optional<uint32_t> Append(char const* bytes, size_t length) {
        if (length == 0)
            return 0;
        if (writePosition + length + 2 > writeLimit) [[unlikely]]
            return AppendSlow(bytes, length);
        return Store(bytes, length);
    }
    std::optional<uint32_t> Append(std::string_view name) { return Append(name.data(), name.size()); }

    // Appends in two halves, for a writer that stores many names at once: Reserve gives the
    // offset Append would give a name of this length and grows the file to hold it, without
    // writing it; WriteReserved then writes names reserved one after another, each with its
    // terminator, in one write of the file, not through the mapping; FinishReserved writes the
    // end mark once every reserved name is written. The table is then what the same Appends
    // would have made of it. Names reserved and not yet written read as empty.
    std::optional<uint32_t> Reserve(size_t length) {
        if (length == 0)
            return 0;
        if (writePosition + length + 2 > std::min(fileSize, sizeLimit)) [[unlikely]]
            return ReserveSlow(length);
        uint32_t const offset = static_cast<uint32_t>(writePosition);
        writePosition += length + 1;
        return offset;
    }
    // False (logged) when the file can't be written.
    bool WriteReserved(uint64_t offset, void const* bytes, size_t size);
    bool FinishReserved();

    // Enlarges the file by one page; false (logged) when it can't be extended or mapped.
    bool Grow();

    bool IsMapped() const { return mapping != nullptr; }
    // The used part: every stored name with its terminator, after the leading NUL.
    uint32_t GetUsedSize() const { return static_cast<uint32_t>(writePosition); }
    std::shared_ptr<MappedFile> const& GetMapping() const { return mapping; }

    // The name at `offset` in a table whose used part is `usedSize` bytes long: empty for an
    // offset at or past the used part, and for a name whose terminator does not come before
    // the used part ends (nothing past it is read).
    static std::string_view ResolveName(uint8_t const* strings, uint32_t usedSize, uint32_t offset);

private:
    std::optional<uint32_t> AppendSlow(char const* bytes, size_t length);
    std::optional<uint32_t> ReserveSlow(size_t length);
    // False (logged once) when the name can't lie below the size limit.
    bool FitsBelowLimit(size_t length);
    uint32_t Store(char const* bytes, size_t length) {
        uint8_t* destination = mapping->GetData() + writePosition;
        std::memcpy(destination, bytes, length);
        destination[length] = 0;      // the terminator
        destination[length + 1] = 0;  // the end mark, overwritten by the next name
        uint32_t const offset = static_cast<uint32_t>(writePosition);
        writePosition += length + 1;
        return offset;
    }
    void MapExisting();
    void SetMapping(std::shared_ptr<MappedFile> newMapping, uint64_t newFileSize);
    void CreateEmpty();

    File file;
    std::shared_ptr<MappedFile> mapping;
    uint64_t writePosition = 1;  // offset of the byte where the next name goes
    uint64_t fileSize = 0;       // the file's length; the mapping may reach further
    uint64_t writeLimit = 0;     // end of the pages prepared for writing, within the file and sizeLimit
    uint64_t reservedEnd = 0;    // offset up to which the file's blocks are its own (no hole)
    uint64_t sizeLimit;
    bool limitLogged = false;
};

}  // namespace kesh

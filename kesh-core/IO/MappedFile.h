#pragma once

#include "kesh-core/String.h"

#include <cstdint>
#include <memory>

namespace kesh {

class File;

// A file mapped into memory for reading and writing, shared with the file: what is written
// through it reaches the file and every other mapping of it. The size is fixed; to grow, map
// the file again with a larger size. Holds no open file. No lock: concurrent access to the
// bytes is the owners' concern.
//
// The system limits the mappings a process holds (vm.max_map_count), and the heap, thread
// stacks and libraries need mappings too: the mappings of this class are limited to a share
// of the system's count, so that running out of mappings fails the creation of one of them,
// as a full disk does, and never an allocation elsewhere.
class MappedFile {
public:
    // Creates the folder chain, then the file when missing (mode 0644), extends a shorter file
    // with zero bytes to `size` (a longer one keeps its length) and maps its first `size`
    // bytes. Empty, after one error line, when any step fails; a size of 0 can't be mapped.
    static std::unique_ptr<MappedFile> Create(File const& file, uint64_t size);
    // As Create, but maps `mappedSize` bytes (at least `size`) of a file extended only to
    // `size`: the mapping reaches past the file's end, for ExtendFile to lengthen the file
    // into it without mapping anew. Bytes past the file's end must not be touched.
    static std::unique_ptr<MappedFile> CreateWithReserve(File const& file, uint64_t size, uint64_t mappedSize);
    // Writes every byte at `offset` of the open file, going on after a write that was cut
    // short or interrupted. False, with errno the system's cause (ENOSPC on a full disk),
    // when a write fails: a write cut short sets no errno of its own.
    static bool WriteAt(int descriptor, void const* bytes, uint64_t size, uint64_t offset);
    // The mappings of this class that exist in the process now, and the most it may hold:
    // by default three quarters of the system's count, the rest left to everything else.
    // Creating one more past the limit fails, logged once until the count falls again.
    static uint64_t GetLiveCount();
    static uint64_t GetLiveLimit();
    static void SetLiveLimit(uint64_t limit);
    ~MappedFile();
    MappedFile(MappedFile const&) = delete;
    MappedFile& operator=(MappedFile const&) = delete;

    uint8_t* GetData() const { return data; }
    // The bytes mapped, which may reach past the file's end (CreateWithReserve).
    uint64_t GetSize() const { return size; }

    // Lengthens the file to `newSize`, at most the mapped size (a shorter size changes
    // nothing); false, after one error line, when the file can't be extended.
    bool ExtendFile(uint64_t newSize);
    // Asks the system to make the bytes writable now, in one call, rather than at one fault
    // per page on first write. Only a hint: nothing happens where the system can't; the range
    // is clipped to the mapping and must lie within the file.
    void PrepareForWriting(uint64_t offset, uint64_t length) const;
    // As PrepareForWriting, and the file's blocks under the bytes are its own afterwards, so
    // that writing them never faults: false, with errno ENOSPC, when the file system has no
    // room for them (a write would have faulted). Where the system can't make bytes writable
    // ahead, the blocks are reserved in the file (posix_fallocate). The range must lie within
    // the file.
    bool MakeWritable(uint64_t offset, uint64_t length) const;
    // Leaves the mapping to the system, which drops it when the process ends: destroying this
    // object then unmaps nothing. For a quit, where unmapping tens of thousands of files one
    // by one takes seconds for nothing; what was written through the mapping is in the file
    // either way.
    void KeepUntilExit() { keptUntilExit = true; }

private:
    MappedFile(uint8_t* address, uint64_t length, String filePath);

    uint8_t* data;
    uint64_t size;
    String path;
    bool keptUntilExit = false;
};

}  // namespace kesh

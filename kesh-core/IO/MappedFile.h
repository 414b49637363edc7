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
class MappedFile {
public:
    // Creates the folder chain, then the file when missing (mode 0644), extends a shorter file
    // with zero bytes to `size` (a longer one keeps its length) and maps its first `size`
    // bytes. Empty, after one error line, when any step fails; a size of 0 can't be mapped.
    static std::unique_ptr<MappedFile> Create(File const& file, uint64_t size);
    ~MappedFile();
    MappedFile(MappedFile const&) = delete;
    MappedFile& operator=(MappedFile const&) = delete;

    uint8_t* GetData() const { return data; }
    uint64_t GetSize() const { return size; }

private:
    MappedFile(uint8_t* address, uint64_t length, String filePath);

    uint8_t* data;
    uint64_t size;
    String path;
};

}  // namespace kesh

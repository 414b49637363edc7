#pragma once

#include "kesh-core/IO/InputStream.h"

#include <memory>

namespace kesh {

class File;

// Reads a file from its start. The size is measured when the file is opened; bytes that
// others append later are not seen. One thread at a time.
class InputStreamFile : public InputStream {
public:
    // Empty when the file doesn't exist, is a folder or can't be opened; logs nothing. Files are read
    // as they are whether or not `binary` is set.
    static std::unique_ptr<InputStreamFile> Create(File const& file, bool binary);
    ~InputStreamFile() override;

    // Fewer bytes than asked at the end of the file (0 once there); the end is cleared so
    // that later seeks and reads work. Destination bytes past the count are left alone.
    uint64_t ReadBytes(void* data, uint64_t size) override;
    // A location past the end is accepted; reads from there return 0.
    bool SetReadLocation(uint64_t location) override;
    // All ones when the position can't be told.
    uint64_t GetReadLocation() const override;
    uint64_t GetTotalReadSize() const override;

private:
    struct Pimpl;
    explicit InputStreamFile(std::unique_ptr<Pimpl> state);

    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh

#pragma once

#include "kesh-core/IO/InputStream.h"

#include <memory>

namespace kesh {

class File;
class String;
class ZipReader;

// One entry of a zip archive, inflated completely into memory when the stream is made and
// then read as a memory stream: reads are all or nothing. One thread at a time.
class InputStreamZip : public InputStream {
public:
    // Finds the entry with ASCII case ignored (the newest copy when the name occurs more
    // than once) and checks its data. Empty, after one log line, when the archive can't be
    // read, the name is not a safe relative path, or the entry is missing, unsupported,
    // larger than 1 GiB or damaged.
    static std::unique_ptr<InputStreamZip> Create(File const& archive, String const& entryName);
    // The same over an archive already open, named `archive` in the log lines.
    static std::unique_ptr<InputStreamZip> Create(ZipReader const& reader, File const& archive,
                                                  String const& entryName);
    ~InputStreamZip() override;

    uint64_t ReadBytes(void* data, uint64_t size) override;
    bool SetReadLocation(uint64_t location) override;
    uint64_t GetReadLocation() const override;
    uint64_t GetTotalReadSize() const override;

private:
    struct Pimpl;
    explicit InputStreamZip(std::unique_ptr<Pimpl> state);

    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh

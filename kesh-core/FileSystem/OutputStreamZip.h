#pragma once

#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/IO/OutputStreamMemory.h"
#include "kesh-core/String.h"

#include <optional>

namespace kesh {

// Collects the bytes of one zip entry in memory (writes and locations as a memory stream)
// and adds them to the archive as one entry when it is closed, creating the archive when
// it doesn't exist. An entry of a name already stored replaces it for every reader. A
// stream into which nothing was written adds nothing. One thread at a time.
class OutputStreamZip : public FileSystemOutputStream {
public:
    OutputStreamZip(String archivePath, String entryName);
    // Closes the stream when it is still open; a failure is logged.
    ~OutputStreamZip() override;

    uint64_t WriteBytes(void const* data, uint64_t size) override;
    bool SetWriteLocation(uint64_t location) override;
    uint64_t GetWriteLocation() const override;

    // Adds every byte held, whatever the write location, as one entry. On failure (a full
    // disk, an archive that can't be read or written, a name that is not a safe relative
    // path) logs and returns false; the archive then holds what it held before.
    bool Close() override;

private:
    String const archivePath;
    String const entryName;
    OutputStreamMemory memory;
    std::optional<bool> closeResult;
};

}  // namespace kesh

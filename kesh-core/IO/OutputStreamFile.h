#pragma once

#include "kesh-core/IO/OutputStream.h"

#include <memory>

namespace kesh {

class File;

// Writes a file through a buffer. A write error that shows only when buffered bytes reach
// the file is kept: GetWriteLocation then gives all ones and Close reports it. One thread at
// a time.
class OutputStreamFile : public OutputStream {
public:
    // Creates the folder chain, then opens the file empty (created with mode 0644 when
    // missing, cut to length 0 when present) whatever `truncate` says. Empty when the file
    // can't be opened; logs nothing.
    static std::unique_ptr<OutputStreamFile> Create(File const& file, bool truncate);
    // Closes the file, writing out what is buffered; a failure there can't be reported, so
    // callers that need to know call Close first.
    ~OutputStreamFile() override;

    // Fewer bytes than asked when the file refuses them. Later writes are still tried.
    uint64_t WriteBytes(void const* data, uint64_t size) override;
    void Flush() override;
    // A location past the end is accepted: writing there leaves a gap of zero bytes. False
    // when the file can't seek (a pipe, for instance).
    bool SetWriteLocation(uint64_t location) override;
    // All ones once a write, flush or seek has failed.
    uint64_t GetWriteLocation() const override;

    // Writes out what is buffered and closes the file: true when every byte written since
    // Create reached it. Afterwards every write is refused.
    bool Close();

private:
    struct Pimpl;
    explicit OutputStreamFile(std::unique_ptr<Pimpl> state);

    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh

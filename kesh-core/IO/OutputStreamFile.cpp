#include "kesh-core/IO/OutputStreamFile.h"

#include "kesh-core/IO/File.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>

namespace kesh {

struct OutputStreamFile::Pimpl {
    ~Pimpl() {
        if (file != nullptr)
            std::fclose(file);
    }

    std::FILE* file = nullptr;
    // The stream's buffer: one the stream made itself would first ask the system for the
    // file's block size, a call more for each of the thousands of small files a load writes.
    std::array<char, BUFSIZ> buffer;
    // Sticky: some byte written since Create didn't reach the file, or a seek failed.
    bool failed = false;
};

OutputStreamFile::OutputStreamFile(std::unique_ptr<Pimpl> state) : pimpl(std::move(state)) {}

OutputStreamFile::~OutputStreamFile() = default;

std::unique_ptr<OutputStreamFile> OutputStreamFile::Create(File const& file, bool) {
    std::string const path = file.GetSTDPath();
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The folder is made only when it is missing: a copy of many files into one folder
    // asks the system once per file, not twice.
    if (descriptor < 0 && errno == ENOENT && file.GetFolder().Create())
        descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return nullptr;
    auto state = std::make_unique<Pimpl>();
    state->file = fdopen(descriptor, "wb");
    if (state->file == nullptr) {
        close(descriptor);
        return nullptr;
    }
    std::setvbuf(state->file, state->buffer.data(), _IOFBF, state->buffer.size());
    return std::unique_ptr<OutputStreamFile>(new OutputStreamFile(std::move(state)));
}

uint64_t OutputStreamFile::WriteBytes(void const* data, uint64_t size) {
    // fwrite takes no null buffer, not even for nothing.
    if (pimpl->file == nullptr || size == 0)
        return 0;
    size_t const count = std::fwrite(data, 1, size, pimpl->file);
    if (count < size) {
        pimpl->failed = true;
        // Let the next write try again (the disk may have room by then).
        std::clearerr(pimpl->file);
    }
    return count;
}

void OutputStreamFile::Flush() {
    if (pimpl->file == nullptr)
        return;
    if (std::fflush(pimpl->file) != 0) {
        pimpl->failed = true;
        std::clearerr(pimpl->file);
    }
}

bool OutputStreamFile::SetWriteLocation(uint64_t location) {
    if (pimpl->file == nullptr || location > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    // The seek writes out the buffer first, so a write error can show here too.
    if (fseeko(pimpl->file, static_cast<off_t>(location), SEEK_SET) != 0) {
        pimpl->failed = true;
        std::clearerr(pimpl->file);
        return false;
    }
    return true;
}

uint64_t OutputStreamFile::GetWriteLocation() const {
    if (pimpl->file == nullptr || pimpl->failed)
        return std::numeric_limits<uint64_t>::max();
    off_t const location = ftello(pimpl->file);
    return location < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(location);
}

bool OutputStreamFile::Close() {
    if (pimpl->file == nullptr)
        return false;
    bool const closed = std::fclose(pimpl->file) == 0;
    pimpl->file = nullptr;
    return closed && !pimpl->failed;
}

}  // namespace kesh

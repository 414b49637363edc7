#include "kesh-core/IO/InputStreamFile.h"

#include "kesh-core/IO/File.h"

#include <array>
#include <cstdio>
#include <limits>
#include <sys/stat.h>

namespace kesh {

struct InputStreamFile::Pimpl {
    ~Pimpl() {
        if (file != nullptr)
            std::fclose(file);
    }

    std::FILE* file = nullptr;
    uint64_t totalSize = 0;
    // The stream's buffer: one the stream made itself would first ask the system for the
    // file's block size, a call more for each of the thousands of small files a load reads.
    std::array<char, BUFSIZ> buffer;
};

InputStreamFile::InputStreamFile(std::unique_ptr<Pimpl> state) : pimpl(std::move(state)) {}

InputStreamFile::~InputStreamFile() = default;

std::unique_ptr<InputStreamFile> InputStreamFile::Create(File const& file, bool) {
    if (file.IsEmpty())
        return nullptr;
    auto state = std::make_unique<Pimpl>();
    state->file = std::fopen(file.GetSTDPath().c_str(), "rbe");
    if (state->file == nullptr)
        return nullptr;
    // A folder opens for reading here, but its "size" is no byte count.
    struct stat status{};
    if (fstat(fileno(state->file), &status) != 0 || S_ISDIR(status.st_mode))
        return nullptr;
    std::setvbuf(state->file, state->buffer.data(), _IOFBF, state->buffer.size());
    if (S_ISREG(status.st_mode)) {
        state->totalSize = static_cast<uint64_t>(status.st_size);
        return std::unique_ptr<InputStreamFile>(new InputStreamFile(std::move(state)));
    }
    // Other files tell their size, if any, by where their end is.
    if (std::fseek(state->file, 0, SEEK_END) != 0)
        return nullptr;
    off_t const size = ftello(state->file);
    if (size < 0 || std::fseek(state->file, 0, SEEK_SET) != 0)
        return nullptr;
    state->totalSize = static_cast<uint64_t>(size);
    return std::unique_ptr<InputStreamFile>(new InputStreamFile(std::move(state)));
}

uint64_t InputStreamFile::ReadBytes(void* data, uint64_t size) {
    size_t const count = std::fread(data, 1, size, pimpl->file);
    if (count < size)
        std::clearerr(pimpl->file);
    return count;
}

bool InputStreamFile::SetReadLocation(uint64_t location) {
    if (location > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    return fseeko(pimpl->file, static_cast<off_t>(location), SEEK_SET) == 0;
}

uint64_t InputStreamFile::GetReadLocation() const {
    off_t const location = ftello(pimpl->file);
    return location < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(location);
}

uint64_t InputStreamFile::GetTotalReadSize() const {
    return pimpl->totalSize;
}

}  // namespace kesh

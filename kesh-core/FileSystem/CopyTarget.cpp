#include "kesh-core/FileSystem/CopyTarget.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/IO/MappedFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

namespace kesh {

bool WriteFully(int descriptor, uint8_t const* bytes, size_t count) {
    while (count > 0) {
        ssize_t const written = ::write(descriptor, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

namespace {

// What the system takes as a unit of a file's disk: a run of zeros is skipped a block at a time,
// so that the writes between holes stay large.
constexpr size_t kBlock = 4096;

bool IsZero(uint8_t const* bytes, size_t count) {
    return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

// Makes the folder and those above it that are missing, without a line of its own: the copy's
// line names the cause. False with errno set (out of room or inodes: ENOSPC).
bool MakeFolders(File const& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.GetSTDPath(), error);
    if (error)
        errno = error.value();
    return !error;
}

}  // namespace

template <typename Visit>
bool SparseWriter::ForEachRun(uint8_t const* bytes, size_t count, Visit const& visit) const {
    size_t done = 0;
    while (done < count) {
        uint64_t const offset = length + done;
        size_t run = std::min<size_t>(count - done, kBlock - static_cast<size_t>(offset % kBlock));
        bool const zero = IsZero(bytes + done, run);
        while (done + run < count) {
            size_t const next = std::min<size_t>(count - done - run, kBlock);
            if (IsZero(bytes + done + run, next) != zero)
                break;
            run += next;
        }
        if (!visit(done, run, zero))
            return false;
        done += run;
    }
    return true;
}

bool SparseWriter::Write(uint8_t const* bytes, size_t count) {
    // The disk these bytes take is asked for once, before any of them is written.
    if (allowance) {
        uint64_t taken = 0;
        ForEachRun(bytes, count, [&taken](size_t, size_t run, bool zero) {
            taken += zero ? 0 : run;
            return true;
        });
        if (taken > 0 && !allowance(taken)) {
            errno = ENOSPC;
            return false;
        }
    }
    // Zeros are skipped, each run of data is written in one call.
    bool const wrote = ForEachRun(bytes, count, [&](size_t start, size_t run, bool zero) {
        if (zero)
            return true;
        uint64_t const offset = length + start;
        if (!MappedFile::WriteAt(descriptor, bytes + start, run, offset))
            return false;
        written = offset + run;
        return true;
    });
    if (!wrote)
        return false;
    length += count;
    return true;
}

bool SparseWriter::Finish() {
    return written == length || ::ftruncate(descriptor, static_cast<off_t>(length)) == 0;
}

std::unique_ptr<CopyTarget> CopyTarget::Create(File const& destination, DiskAllowance allowance) {
    std::string path = destination.GetSTDPath();
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The folder is made only when it is missing: a copy of many files into one folder asks
    // the system once per file, not twice.
    if (descriptor < 0 && errno == ENOENT && MakeFolders(destination.GetFolder()))
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return nullptr;
    return std::unique_ptr<CopyTarget>(new CopyTarget(std::move(path), descriptor, std::move(allowance)));
}

std::unique_ptr<CopyTarget> CopyTarget::Create(File const& destination, CopyFolder& folders,
                                               DiskAllowance allowance) {
    File const folder = destination.GetFolder();
    std::string const name = destination.GetFileNameWithExtension().GetStdString();
    auto create = [&] {
        int const folderDescriptor = folders.Open(folder);
        return folderDescriptor < 0 ? -1 : ::openat(folderDescriptor, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    };
    int descriptor = create();
    // A folder removed since it was opened is made again, as a missing one is.
    if (descriptor < 0 && errno == ENOENT) {
        folders.Forget();
        if (MakeFolders(folder))
            descriptor = create();
    }
    if (descriptor < 0)
        return nullptr;
    return std::unique_ptr<CopyTarget>(new CopyTarget(destination.GetSTDPath(), descriptor, std::move(allowance)));
}

CopyFolder::~CopyFolder() {
    Forget();
}

int CopyFolder::Open(File const& folder) {
    std::string wanted = folder.GetSTDPath();
    if (descriptor >= 0 && wanted == path)
        return descriptor;
    Forget();
    descriptor = ::open(wanted.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0)
        path = std::move(wanted);
    return descriptor;
}

void CopyFolder::Forget() {
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
    path.clear();
}

CopyTarget::CopyTarget(std::string filePath, int fileDescriptor, DiskAllowance allowance)
    : path(std::move(filePath)), descriptor(fileDescriptor), writer(fileDescriptor, std::move(allowance)) {}

CopyTarget::~CopyTarget() {
    if (completed)
        return;
    if (descriptor >= 0)
        ::close(descriptor);
    ::unlink(path.c_str());
}

bool CopyTarget::Write(uint8_t const* bytes, size_t count) { return writer.Write(bytes, count); }

bool CopyTarget::Complete() {
    if (!writer.Finish())
        return false;  // the destructor removes the file
    int const closing = descriptor;
    descriptor = -1;
    // Some file systems report a failed write only here; the descriptor is gone either way.
    completed = ::close(closing) == 0;
    return completed;
}

}  // namespace kesh

#include "kesh-core/FileSystem/CopyTarget.h"

#include "kesh-core/IO/File.h"

#include <cerrno>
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

std::unique_ptr<CopyTarget> CopyTarget::Create(File const& destination) {
    std::string path = destination.GetSTDPath();
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The folder is made only when it is missing: a copy of many files into one folder asks
    // the system once per file, not twice.
    if (descriptor < 0 && errno == ENOENT && destination.GetFolder().Create())
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return nullptr;
    return std::unique_ptr<CopyTarget>(new CopyTarget(std::move(path), descriptor));
}

std::unique_ptr<CopyTarget> CopyTarget::Create(File const& destination, CopyFolder& folders) {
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
        if (folder.Create())
            descriptor = create();
    }
    if (descriptor < 0)
        return nullptr;
    return std::unique_ptr<CopyTarget>(new CopyTarget(destination.GetSTDPath(), descriptor));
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

CopyTarget::CopyTarget(std::string filePath, int fileDescriptor) : path(std::move(filePath)), descriptor(fileDescriptor) {}

CopyTarget::~CopyTarget() {
    if (completed)
        return;
    if (descriptor >= 0)
        ::close(descriptor);
    ::unlink(path.c_str());
}

bool CopyTarget::Write(uint8_t const* bytes, size_t count) { return WriteFully(descriptor, bytes, count); }

bool CopyTarget::Complete() {
    int const closing = descriptor;
    descriptor = -1;
    // Some file systems report a failed write only here; the descriptor is gone either way.
    completed = ::close(closing) == 0;
    return completed;
}

}  // namespace kesh

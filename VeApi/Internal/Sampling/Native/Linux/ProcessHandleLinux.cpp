#include "VeApi/Internal/Sampling/Native/Linux/ProcessHandleLinux.h"

#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kesh {

std::unique_ptr<ProcessHandleLinux> ProcessHandleLinux::Open(uint64_t pid) {
    if (!MayTrace(pid))
        return nullptr;
    return std::unique_ptr<ProcessHandleLinux>(new ProcessHandleLinux(pid));
}

bool ProcessHandleLinux::MayTrace(uint64_t pid) {
    if (pid == 0)
        return false;
    std::string const path = "/proc/" + std::to_string(pid) + "/mem";
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

std::vector<uint64_t> ProcessHandleLinux::GetThreadIDs() const {
    return ListNumberedEntries("/proc/" + std::to_string(pid) + "/task");
}

bool ProcessHandleLinux::HasThread(uint64_t tid) const {
    std::string const path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    struct stat info{};
    return tid != 0 && stat(path.c_str(), &info) == 0;
}

bool ProcessHandleLinux::ReadMemory(uint64_t address, void* into, size_t size) const {
    iovec local{into, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    ssize_t const count = process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
    return count == static_cast<ssize_t>(size);
}

}  // namespace kesh

/*
 * Looks into another process by its number, through the text files of /proc and process_vm_readv,
 * without attaching to it. Open makes a handle only once MayTrace has managed to open the
 * process's memory file; that descriptor is closed at once, so a handle keeps nothing but the
 * number and each later call asks the kernel afresh. The process may therefore end between two
 * calls. The static functions need no handle and also answer for a process that Open refuses.
 */
#include "VeApi/Internal/Sampling/Native/Linux/ProcessHandleLinux.h"

#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kesh {

std::unique_ptr<ProcessHandleLinux> ProcessHandleLinux::Open(uint64_t pid) {
    if (!MayTrace(pid))
        return nullptr;
    // The constructor is private, so std::make_unique can't call it.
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

std::string ProcessHandleLinux::ExplainWhyNotTraceable(uint64_t pid) {
    std::string const folder = "/proc/" + std::to_string(pid);
    if (pid == 0)
        return "the process has ended";
    int const fd = open((folder + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return {};
    }
    // Kept before stat() below, which may overwrite errno.
    int const error = errno;
    struct stat owner{};
    // The order matters: stat() also fills the owner that the user check below compares.
    if (error == ENOENT || error == ESRCH || stat(folder.c_str(), &owner) != 0)
        return "the process has ended";
    if (error != EACCES && error != EPERM)
        return std::string("it can't be traced: ") + std::strerror(error);
    if (owner.st_uid != geteuid())
        return "the process belongs to another user";
    // Yama's setting: 1 lets only a process's ancestors trace it, 2 only administrators, 3 no one.
    std::string const scope = ReadProcFile("/proc/sys/kernel/yama/ptrace_scope").value_or("0");
    if (!scope.empty() && scope[0] != '0')
        return "ptrace is restricted by the kernel's setting kernel.yama.ptrace_scope = " +
               scope.substr(0, scope.find('\n'));
    return "it can't be traced: " + std::string(std::strerror(error));
}

std::optional<ProcessHandleLinux::Tracer> ProcessHandleLinux::FindOtherTracer(uint64_t pid, bool everyThread) {
    std::string const folder = "/proc/" + std::to_string(pid) + "/task/";
    // The main thread's number equals the process's, so one status file is enough without
    // everyThread.
    std::vector<uint64_t> const threads = everyThread ? ListNumberedEntries(folder) : std::vector<uint64_t>{pid};
    for (uint64_t tid : threads) {
        std::optional<uint64_t> const tracer = ReadTracerID(folder + std::to_string(tid) + "/status");
        // A tracer listed under /proc/self/task is one of our own threads. A thread whose status
        // can't be read is passed over like an untraced one.
        if (!tracer || *tracer == 0 || access(("/proc/self/task/" + std::to_string(*tracer)).c_str(), F_OK) == 0)
            continue;
        std::string name = ReadProcFile("/proc/" + std::to_string(*tracer) + "/comm").value_or("");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        return Tracer{*tracer, std::move(name)};
    }
    return std::nullopt;
}

bool ProcessHandleLinux::HasEnded(uint64_t pid) {
    std::optional<std::string> const stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The state follows the name, which may hold any character but ends with the last ')'.
    size_t const nameEnd = stat ? stat->rfind(')') : std::string::npos;
    // In "12 (a) b) S 1" the last ')' is at 7 and the state at 9. npos is tested first, as npos +
    // 2 would wrap to 1.
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat->size())
        return true;
    char const state = (*stat)[nameEnd + 2];
    return state == 'Z' || state == 'X';
}

std::vector<uint64_t> ProcessHandleLinux::GetThreadIDs() const {
    return ListNumberedEntries("/proc/" + std::to_string(pid) + "/task");
}

bool ProcessHandleLinux::HasThread(uint64_t tid) const {
    std::string const path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    struct stat info{};
    return tid != 0 && stat(path.c_str(), &info) == 0;
}

size_t ProcessHandleLinux::ReadReadableMemory(uint64_t address, void* into, size_t size) const {
    // One remote piece per page: the kernel never splits a piece, so a read that meets an
    // unreadable page returns the pages before it.
    constexpr uint64_t kPageSize = 4096;
    constexpr size_t kMaxPieces = 17;  // 64 KiB from anywhere in a page
    iovec remote[kMaxPieces];
    size_t pieces = 0;
    uint64_t cursor = address;
    size_t remaining = size;
    while (remaining > 0 && pieces < kMaxPieces) {
        // From 0x1ff8 the page ends at 0x2000, so the first piece is 8 bytes and the later ones
        // start on page boundaries.
        uint64_t const pageEnd = (cursor | (kPageSize - 1)) + 1;
        size_t const length = static_cast<size_t>(std::min<uint64_t>(remaining, pageEnd - cursor));
        remote[pieces++] = {reinterpret_cast<void*>(cursor), length};
        cursor += length;
        remaining -= length;
    }
    // Covers just the bytes the pieces describe: a longer request is cut at 17 pieces, so 100000
    // bytes from a page's start give at most 69632.
    iovec local{into, size - remaining};
    ssize_t const count = process_vm_readv(static_cast<pid_t>(pid), &local, 1, remote, pieces, 0);
    // A failed call returns -1, for instance when the first page is unreadable, and counts as
    // nothing read.
    return count > 0 ? static_cast<size_t>(count) : 0;
}

}  // namespace kesh

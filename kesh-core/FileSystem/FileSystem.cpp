/*
 * Holds the process-wide document mask and the path, error and log-text helpers that the kinds of
 * file system share. The mask is one atomic, which each permission function loads once, so a whole
 * walk over a folder works with a single value. The copy helpers report in two places, the
 * returned CopyResult and errno, and set errno last, after any logging.
 */
#include "kesh-core/FileSystem/FileSystem.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kesh {
namespace {

// The document mask, or -1 while none was set.
std::atomic<int> documentMask{-1};

}  // namespace

void FileSystem::SetDocumentMask(unsigned mask) {
    // Cut to nine bits, the stored value can't be negative and so is never taken for the -1 of an
    // unset mask.
    documentMask.store(static_cast<int>(mask & 0777), std::memory_order_release);
}

std::optional<unsigned> FileSystem::GetDocumentMode(bool folder) {
    int const mask = documentMask.load(std::memory_order_acquire);
    if (mask < 0)
        return std::nullopt;
    // With mask 027 a folder gets 0750 and a file 0640.
    return (folder ? 0777u : 0666u) & ~static_cast<unsigned>(mask);
}

bool FileSystem::ApplyDocumentPermissions(File const& fileOrFolder) {
    namespace fs = std::filesystem;
    int const mask = documentMask.load(std::memory_order_acquire);
    if (mask < 0)
        return true;
    auto const apply = [mask](fs::path const& path) {
        std::error_code error;
        fs::file_status const status = fs::symlink_status(path, error);
        // A link counts as done: fs::permissions would follow it and change its target.
        if (error || fs::is_symlink(status))
            return !error;
        unsigned const full = fs::is_directory(status) ? 0777u : 0666u;
        fs::permissions(path, static_cast<fs::perms>(full & ~static_cast<unsigned>(mask)), fs::perm_options::replace,
                        error);
        return !error;
    };
    fs::path root = fs::path(fileOrFolder.GetSTDPath()).lexically_normal();
    // "/a/b/" has no file name and becomes "/a/b". With the slash left on, a link to a folder
    // would be looked at as the folder itself.
    if (!root.has_filename())
        root = root.parent_path();
    bool applied = apply(root);
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(root, error))) {
        // The call stands before the && so that one failure doesn't keep later entries from being
        // changed. An error of the walk itself ends it and makes the result false.
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
            applied = apply(it->path()) && applied;
    }
    return applied && !error;
}

CopyResult FileSystem::FailedWriting(File const& destination, char const* lead) {
    // Taken first, since logging may change errno.
    int const cause = errno;
    if (cause != 0)
        Logger::Instance().Print(LogLevel::Error, lead, destination, "', ", DescribeError(cause), ".");
    else
        Logger::Instance().Print(LogLevel::Error, lead, destination, "'.");
    errno = cause;
    return CopyResult::Failed;
}

CopyResult FileSystem::NoCause(CopyResult result) {
    errno = 0;
    return result;
}

bool FileSystem::IsAcceptable(URI const& uri) {
    if (!uri.scheme.IsEmpty() && uri.scheme != "file")
        return false;
    return uri.path.IsEmpty() || IsSafeRelativePath(uri.path);
}

bool FileSystem::IsSafeRelativePath(String const& path) {
    std::string_view const bytes = path.GetView();
    // The length 3 is given because the set's last character is a zero byte, where a plain C
    // string would end.
    if (bytes.empty() || bytes.starts_with('/') || bytes.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return false;
    size_t start = 0;
    // "a/.." gives the segments "a" and "..", and is refused; "a..b" is one segment and passes.
    // After the last segment start is size() + 1, which ends the loop.
    while (start <= bytes.size()) {
        size_t const end = std::min(bytes.find('/', start), bytes.size());
        if (bytes.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

String FileSystem::DescribeError(int error) {
    // Null for a number the C library doesn't know.
    char const* name = strerrorname_np(error);
    return String(std::strerror(error)) + " (" + (name != nullptr ? name : "unknown") + ")";
}

String FileSystem::Printable(String const& name) {
    std::string_view const bytes = name.GetView();
    std::string printable;
    printable.reserve(bytes.size());
    constexpr char kDigits[] = "0123456789abcdef";
    for (char const c : bytes) {
        // Unsigned, or bytes from 0x80 up could be negative and pass for control bytes; UTF-8 text
        // stays as it is. A newline becomes "\x0a".
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            printable += "\\x";
            printable += kDigits[byte >> 4];
            printable += kDigits[byte & 0xF];
        } else {
            printable += c;
        }
    }
    return String(std::move(printable));
}

}  // namespace kesh

#include "kesh-core/FileSystem/FileSystemZip.h"

#include "kesh-core/FileSystem/CopyTarget.h"
#include "kesh-core/FileSystem/InputStreamZip.h"
#include "kesh-core/FileSystem/OutputStreamZip.h"
#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/Logging/Logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

namespace kesh {
namespace {

// Modification times closer than this count as equal.
constexpr int64_t kTimeToleranceMilliseconds = 2;

// An entry is listed only when the URI made from its name names that entry again and is
// acceptable: "a#b.bin" or "file:x.bin" would address another entry, "../x.bin" a file
// outside the folder it is copied into.
bool IsListableName(String const& name) {
    // A name without a scheme's colon, a query, a fragment or an authority's "//" is a URI of
    // its path alone: checked without building one for each of thousands of entries.
    std::string_view const bytes = name.GetView();
    if (!bytes.empty() && bytes.find_first_of(":?#") == std::string_view::npos && !bytes.starts_with("//"))
        return FileSystem::IsSafeRelativePath(name);
    URI const uri(name);
    return FileSystem::IsAcceptable(uri) && uri.scheme.IsEmpty() && uri.path == name;
}

}  // namespace

std::unique_ptr<FileSystemZip> FileSystemZip::Create(File const& archive, FileSystemCreation creation,
                                                     ZipArchiveView view) {
    if (creation == FileSystemCreation::OpenExisting) {
        std::unique_ptr<FileSystemZip> fileSystem(new FileSystemZip(archive, ReadStamp(archive), view));
        // The archive read here to check it is the one the questions then go to.
        if (!fileSystem->OpenReader()) {
            Logger::Instance().Print(LogLevel::Error, "Cannot open zip filesystem on '", archive,
                                     "', the archive is missing or unreadable.");
            return nullptr;
        }
        return fileSystem;
    }
    File const folder = archive.GetFolder();
    if (!folder.IsEmpty() && !folder.Exists() && !folder.Create()) {
        Logger::Instance().Print(LogLevel::Error, "Cannot create zip filesystem to \"", archive,
                                 "\", could not create parent folder.");
        return nullptr;
    }
    return std::unique_ptr<FileSystemZip>(new FileSystemZip(archive, ReadStamp(archive), view));
}

FileSystemZip::FileSystemZip(File archiveFile, Stamp initial, ZipArchiveView archiveView)
    : archive(std::move(archiveFile)), view(archiveView), stamp(initial) {}

FileSystemZip::~FileSystemZip() = default;

ZipReader const* FileSystemZip::OpenReader() const {
    if (openReader && view == ZipArchiveView::AsFirstRead)
        return openReader.get();
    struct stat status {};
    if (::stat(archive.GetSTDPath().c_str(), &status) != 0) {
        openReader.reset();
        return nullptr;
    }
    Identity const identity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                            static_cast<uint64_t>(status.st_size), status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    if (!openReader || identity != readerIdentity) {
        openReader = ZipReader::Open(archive.GetSTDPath());
        readerIdentity = identity;
        readAhead = ZipReadAhead();
    }
    return openReader.get();
}

FileSystemZip::Stamp FileSystemZip::ReadStamp(File const& archive) {
    struct stat status {};
    if (::stat(archive.GetSTDPath().c_str(), &status) != 0)
        return {};
    uint16_t const millisecond = static_cast<uint16_t>(status.st_mtim.tv_nsec / 1000000);
    return {DateTime::FromUnixTime(status.st_mtim.tv_sec, millisecond).value_or(DateTime()),
            static_cast<uint64_t>(status.st_size)};
}

std::vector<URI> FileSystemZip::FindFiles(String const& extensions) const {
    ZipReader const* reader = OpenReader();
    if (!reader) {
        // A missing archive simply holds nothing yet.
        if (archive.Exists())
            Logger::Instance().Print(LogLevel::Error, "Failed opening archive '", archive, "', cannot list its files.");
        return {};
    }
    std::vector<String> suffixes = extensions.Tokenize(";");
    for (String& suffix : suffixes)
        suffix = String(".") + suffix;

    std::vector<URI> found;
    found.reserve(reader->GetEntries().size());
    // Entries that can't be decoded are listed too: a reader that needs them learns why it
    // can't have them (GetUnreadableCause) instead of going on without them.
    for (ZipReader::Entry const* entry : reader->GetNewestEntries()) {
        if (!IsListableName(entry->name)) {
            Logger::Instance().Print(LogLevel::Error, "Skipping entry '", FileSystem::Printable(entry->name), "' of archive '", archive,
                                     "', its name is not a safe relative path.");
            continue;
        }
        for (String const& suffix : suffixes) {
            if (entry->name.EndsWith(suffix))
                found.emplace_back(entry->name);
        }
    }
    return found;
}

std::unique_ptr<InputStream> FileSystemZip::CreateInputStream(URI const& uri) const {
    if (!IsAcceptable(uri))
        return nullptr;
    ZipReader const* open = OpenReader();
    if (!open) {
        Logger::Instance().Print(LogLevel::Error, "Failed opening archive '", archive, "', cannot open stream to '",
                                 FileSystem::Printable(uri.path), "'.");
        return nullptr;
    }
    return InputStreamZip::Create(*open, archive, uri.path);
}

std::unique_ptr<FileSystemOutputStream> FileSystemZip::CreateOutputStream(URI const& uri) const {
    if (!IsAcceptable(uri) || uri.path.IsEmpty())
        return nullptr;
    return std::make_unique<OutputStreamZip>(archive.GetPath(), uri.path);
}

CopyResult FileSystemZip::CopyToFile(URI const& uri, File const& destination,
                                     std::function<bool()> const& stopRequested, DiskAllowance const& allowance) const {
    Logger& logger = Logger::Instance();
    ZipReader const* reader = IsAcceptable(uri) ? OpenReader() : nullptr;
    ZipReader::Entry const* entry = reader != nullptr ? reader->Find(uri.path) : nullptr;
    if (entry == nullptr || !entry->supported) {
        // The stream's own line says why.
        CreateInputStream(uri);
        logger.Print(LogLevel::Error, "Failed creating source file stream to '", FileSystem::Printable(uri.text), "'.");
        return NoCause(CopyResult::Failed);
    }
    std::unique_ptr<CopyTarget> target = CopyTarget::Create(destination, copyFolder, allowance);
    if (!target) {
        return FailedWriting(destination, "Failed creating destination file stream to '");
    }
    // Inflated a slice at a time straight into the file: an entry of any size the store
    // writes (a string table of gigabytes) copies in little memory, and a stop asked for
    // while it copies is seen within a slice. A copy that doesn't end leaves no part of the
    // entry behind.
    bool stopped = false;
    bool written = true;
    int writeError = 0;
    ZipReader::ExtractResult const result = reader->ExtractInSlices(*entry, [&](uint8_t const* bytes, size_t count) {
        stopped = stopRequested && stopRequested();
        written = !stopped && target->Write(bytes, count);
        if (!written)
            writeError = errno;
        return written;
    }, &readAhead);
    if (stopped)
        return CopyResult::Stopped;
    if (!written) {
        errno = writeError;
        return FailedWriting(destination);
    }
    if (result != ZipReader::ExtractResult::Extracted) {
        logger.Print(LogLevel::Error, "Failed reading '", FileSystem::Printable(uri.path), "' from '", archive,
                     "', the entry is damaged.");
        return NoCause(CopyResult::Failed);
    }
    if (!target->Complete()) {
        return FailedWriting(destination);
    }
    return CopyResult::Copied;
}

bool FileSystemZip::Delete() const {
    return archive.DeleteFile();
}

bool FileSystemZip::Exists(URI const& uri) const {
    if (!IsAcceptable(uri))
        return false;
    ZipReader const* reader = OpenReader();
    ZipReader::Entry const* entry = reader ? reader->Find(uri.path) : nullptr;
    return entry && entry->supported;
}

std::optional<DateTime> FileSystemZip::GetModificationTime(URI const& uri) const {
    if (!IsAcceptable(uri))
        return std::nullopt;
    ZipReader const* reader = OpenReader();
    ZipReader::Entry const* entry = reader ? reader->Find(uri.path) : nullptr;
    if (!entry || !entry->supported)
        return std::nullopt;
    return DateTime::FromUnixTime(entry->GetModificationTime(), 0);
}

std::optional<uint64_t> FileSystemZip::GetFileSize(URI const& uri) const {
    if (!IsAcceptable(uri))
        return std::nullopt;
    ZipReader const* reader = OpenReader();
    ZipReader::Entry const* entry = reader ? reader->Find(uri.path) : nullptr;
    if (!entry || !entry->supported)
        return std::nullopt;
    return entry->size;
}

String FileSystemZip::GetUnreadableCause(URI const& uri) const {
    ZipReader const* reader = IsAcceptable(uri) ? OpenReader() : nullptr;
    ZipReader::Entry const* entry = reader != nullptr ? reader->Find(uri.path) : nullptr;
    if (entry == nullptr || entry->supported)
        return String();
    String const storage = DescribeZipStorage(entry->method, entry->flags);
    if (storage == String("encrypted"))
        return "it is encrypted";
    return String("its compression method ") + storage + " cannot be decoded";
}

std::vector<String> FileSystemZip::FindUnsafeEntries() const {
    ZipReader const* reader = OpenReader();
    if (!reader)
        return {};
    std::vector<String> unsafe;
    for (ZipReader::Entry const& entry : reader->GetEntries()) {
        if (entry.isLink || !IsListableName(entry.name))
            unsafe.push_back(entry.name);
    }
    return unsafe;
}

bool FileSystemZip::HasChanged() {
    Stamp const current = ReadStamp(archive);
    int64_t const difference = stamp.modificationTime.Compare(current.modificationTime);
    if (std::abs(difference) < kTimeToleranceMilliseconds && current.size == stamp.size)
        return false;
    stamp = current;
    return true;
}

}  // namespace kesh

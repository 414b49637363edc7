#include "kesh-core/FileSystem/FileSystemZip.h"

#include "kesh-core/FileSystem/InputStreamZip.h"
#include "kesh-core/FileSystem/OutputStreamZip.h"
#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/IO/OutputStreamFile.h"
#include "kesh-core/Logging/Logger.h"

#include <sys/stat.h>

#include <algorithm>

namespace kesh {
namespace {

constexpr uint64_t kCopyChunkSize = 16384;
// Modification times closer than this count as equal.
constexpr int64_t kTimeToleranceMilliseconds = 2;

// An entry is listed only when the URI made from its name names that entry again and is
// acceptable: "a#b.bin" or "file:x.bin" would address another entry, "../x.bin" a file
// outside the folder it is copied into.
bool IsListableName(String const& name) {
    URI const uri(name);
    return FileSystem::IsAcceptable(uri) && uri.scheme.IsEmpty() && uri.path == name;
}

}  // namespace

std::unique_ptr<FileSystemZip> FileSystemZip::Create(File const& archive, FileSystemCreation creation) {
    if (creation == FileSystemCreation::OpenExisting) {
        if (!ZipReader::Open(archive.GetSTDPath())) {
            Logger::Instance().Print(LogLevel::Error, "Cannot open zip filesystem on '", archive,
                                     "', the archive is missing or unreadable.");
            return nullptr;
        }
        return std::unique_ptr<FileSystemZip>(new FileSystemZip(archive, ReadStamp(archive)));
    }
    File const folder = archive.GetFolder();
    if (!folder.IsEmpty() && !folder.Exists() && !folder.Create()) {
        Logger::Instance().Print(LogLevel::Error, "Cannot create zip filesystem to \"", archive,
                                 "\", could not create parent folder.");
        return nullptr;
    }
    return std::unique_ptr<FileSystemZip>(new FileSystemZip(archive, ReadStamp(archive)));
}

FileSystemZip::FileSystemZip(File archiveFile, Stamp initial) : archive(std::move(archiveFile)), stamp(initial) {}

FileSystemZip::~FileSystemZip() = default;

ZipReader const* FileSystemZip::OpenReader() const {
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
    for (ZipReader::Entry const* entry : reader->GetNewestEntries()) {
        if (!entry->supported)
            continue;
        if (!IsListableName(entry->name)) {
            Logger::Instance().Print(LogLevel::Error, "Skipping entry '", entry->name, "' of archive '", archive,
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
                                 uri.path, "'.");
        return nullptr;
    }
    return InputStreamZip::Create(*open, archive, uri.path);
}

std::unique_ptr<FileSystemOutputStream> FileSystemZip::CreateOutputStream(URI const& uri) const {
    if (!IsAcceptable(uri) || uri.path.IsEmpty())
        return nullptr;
    return std::make_unique<OutputStreamZip>(archive.GetPath(), uri.path);
}

bool FileSystemZip::CopyToFile(URI const& uri, File const& destination) const {
    Logger& logger = Logger::Instance();
    std::unique_ptr<InputStream> source = CreateInputStream(uri);
    if (!source) {
        logger.Print(LogLevel::Error, "Failed creating source file stream to '", uri.text, "'.");
        return false;
    }
    std::unique_ptr<OutputStreamFile> target = OutputStreamFile::Create(destination, true);
    if (!target) {
        logger.Print(LogLevel::Error, "Failed creating destination file stream to '", destination, "'.");
        return false;
    }
    std::vector<uint8_t> buffer(kCopyChunkSize);
    for (uint64_t remaining = source->GetTotalReadSize(); remaining > 0;) {
        uint64_t const count = std::min(remaining, kCopyChunkSize);
        if (source->ReadBytes(buffer.data(), count) != count) {
            logger.Print(LogLevel::Error, "Failed reading source file stream from '", uri.text, "'.");
            return false;
        }
        if (target->WriteBytes(buffer.data(), count) != count) {
            logger.Print(LogLevel::Error, "Failed writing FileSystem data to '", destination, "'.");
            return false;
        }
        remaining -= count;
    }
    // Bytes still buffered may fail only now, when they reach the file.
    if (!target->Close()) {
        logger.Print(LogLevel::Error, "Failed writing FileSystem data to '", destination, "'.");
        return false;
    }
    return true;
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
    return DateTime::FromUnixTime(entry->modificationTime, 0);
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

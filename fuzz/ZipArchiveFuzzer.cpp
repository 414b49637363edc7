// Zip archives as a saved session arrives: listed, tested, read and copied into a cache
// folder, then appended to as the session writer does. Nothing may land outside the cache
// folder, and an append either leaves every entry readable as before with the new one
// after them, or fails and leaves the archive's bytes as they were.
#include "fuzz/FuzzSupport.h"
#include "kesh-core/FileSystem/FileSystemZip.h"
#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/IO/InputStream.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kAddedName[] = "Fuzz/Added.bin";
constexpr char kAddedData[] = "added by the fuzzer";

Bytes ReadFileBytes(std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(std::string const& path, uint8_t const* data, size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
}

// Every entry as the reader lists it, with its bytes when it extracts.
struct ArchiveContents {
    std::vector<ZipReader::Entry> entries;
    std::vector<std::optional<Bytes>> data;
};

std::optional<ArchiveContents> ReadContents(std::string const& path) {
    std::unique_ptr<ZipReader> reader = ZipReader::Open(String(path));
    if (!reader)
        return std::nullopt;
    ArchiveContents contents;
    contents.entries = reader->GetEntries();
    for (ZipReader::Entry const& entry : contents.entries) {
        std::unique_ptr<uint8_t[]> bytes;
        if (reader->Extract(entry, bytes) == ZipReader::ExtractResult::Extracted)
            contents.data.emplace_back(Bytes(bytes.get(), bytes.get() + entry.size));
        else
            contents.data.emplace_back();
    }
    return contents;
}

// The extensions of the entries' names as a FindFiles list, so that every entry with one is
// asked for.
String ExtensionsOf(std::vector<ZipReader::Entry> const& entries) {
    std::set<std::string> extensions;
    for (ZipReader::Entry const& entry : entries) {
        std::string_view const name = entry.name.GetView();
        size_t const point = name.rfind('.');
        if (point != std::string_view::npos && point + 1 < name.size() &&
            name.find(';', point) == std::string_view::npos)
            extensions.emplace(name.substr(point + 1));
    }
    std::string list = "bin";
    for (std::string const& extension : extensions)
        list += ";" + extension;
    return String(list);
}

// Everything below the folder, relative to it.
std::set<std::string> ListFiles(std::string const& folder) {
    std::set<std::string> paths;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder))
        paths.insert(entry.path().lexically_relative(folder).string());
    return paths;
}

void ReadEveryFile(FileSystemZip const& fileSystem, std::vector<ZipReader::Entry> const& entries,
                   std::string const& cacheFolder) {
    File const target{String(cacheFolder)};
    for (URI const& uri : fileSystem.FindFiles(ExtensionsOf(entries))) {
        KESH_FUZZ_CHECK(FileSystem::IsSafeRelativePath(uri.path));
        fileSystem.Exists(uri);
        fileSystem.GetModificationTime(uri);
        if (std::unique_ptr<InputStream> stream = fileSystem.CreateInputStream(uri)) {
            Bytes bytes(stream->GetTotalReadSize());
            KESH_FUZZ_CHECK(stream->ReadBytes(bytes.data(), bytes.size()) == bytes.size());
        }
        fileSystem.CopyToFile(uri, target.GetChildFile(uri.path), {});
    }
}

}  // namespace
}  // namespace kesh

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    fuzz::DiscardLogLines();
    std::string const folder = fuzz::GetScratchFolder();
    std::string const archivePath = folder + "session.zip";
    std::string const cacheFolder = folder + "cache/";
    std::filesystem::remove_all(cacheFolder);
    WriteFileBytes(archivePath, data, size);

    std::optional<ArchiveContents> const before = ReadContents(archivePath);
    std::unique_ptr<FileSystemZip> fileSystem = FileSystemZip::Create(File(String(archivePath)));
    if (fileSystem == nullptr)
        return 0;
    ReadEveryFile(*fileSystem, before ? before->entries : std::vector<ZipReader::Entry>(), cacheFolder);
    for (std::string const& path : ListFiles(folder))
        KESH_FUZZ_CHECK(path == "session.zip" || path == "cache" || path.starts_with("cache/"));

    Bytes const bytesBefore(data, data + size);
    std::unique_ptr<FileSystemOutputStream> stream = fileSystem->CreateOutputStream(URI(kAddedName));
    KESH_FUZZ_CHECK(stream != nullptr);
    stream->WriteBytes(kAddedData, sizeof(kAddedData));
    if (!stream->Close()) {
        KESH_FUZZ_CHECK(ReadFileBytes(archivePath) == bytesBefore);
        return 0;
    }

    // Only an archive that could be read, or an empty file, takes an entry.
    KESH_FUZZ_CHECK(before.has_value() || size == 0);
    std::optional<ArchiveContents> const after = ReadContents(archivePath);
    KESH_FUZZ_CHECK(after.has_value());
    size_t const kept = before ? before->entries.size() : 0;
    KESH_FUZZ_CHECK(after->entries.size() == kept + 1);
    for (size_t i = 0; i < kept; ++i) {
        KESH_FUZZ_CHECK(after->entries[i].name.GetView() == before->entries[i].name.GetView());
        // Every entry that we can read: an unsupported one may come out raw, as its stored bytes.
        if (before->entries[i].supported && before->data[i])
            KESH_FUZZ_CHECK(after->data[i] == before->data[i]);
    }
    KESH_FUZZ_CHECK(after->entries.back().name.GetView() == kAddedName);
    KESH_FUZZ_CHECK(after->data.back() == Bytes(std::begin(kAddedData), std::end(kAddedData)));
    return 0;
}

#include "viewer/data/MappedStringsArray.h"

#include "viewer/data/TableRows.h"

#include "kesh-core/Logging/Logger.h"

#include <algorithm>
#include <limits>

namespace kesh {

namespace {

// The used part ends at the first pair of NULs after the leading one.
uint64_t FindWritePosition(uint8_t const* bytes, uint64_t size) {
    if (size < 2)
        return 1;
    for (uint64_t i = 2; i < size; ++i) {
        if (bytes[i - 1] == 0 && bytes[i] == 0)
            return i;
    }
    return size;
}

}  // namespace

MappedStringsArray::MappedStringsArray(File const& stringsFile, uint64_t limit)
    : file(stringsFile), sizeLimit(std::min(limit, kSizeLimit)) {
    MapExisting();
}

MappedStringsArray::~MappedStringsArray() = default;

void MappedStringsArray::Reopen() {
    SetMapping(nullptr);
    MapExisting();
}

void MappedStringsArray::MapExisting() {
    uint64_t const size = file.GetFileSize();
    if (!file.Exists() || size == 0 || size == ~uint64_t{0})
        return CreateEmpty();
    SetMapping(MappedFile::Create(file, size));
    if (mapping == nullptr)
        return;
    writePosition = FindWritePosition(mapping->GetData(), size);
    if (mapping->GetData()[writePosition - 1] != 0) {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "String table '", file,
                                 "' ends inside a name, which reads as empty.");
    }
    if (writePosition >= sizeLimit) {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "String table '", file,
                                 "' has no end mark below 4 GiB, reading only that far.");
        writePosition = sizeLimit - 1;
        limitLogged = true;
    }
}

void MappedStringsArray::CreateEmpty() {
    SetMapping(MappedFile::Create(file, kCachePageSize));
    if (mapping == nullptr)
        return;
    std::memset(mapping->GetData(), 0, 3);
    writePosition = 1;
}

bool MappedStringsArray::Grow() {
    if (mapping == nullptr)
        return false;
    std::shared_ptr<MappedFile> grown = MappedFile::Create(file, mapping->GetSize() + kCachePageSize);
    if (grown == nullptr)
        return false;
    SetMapping(std::move(grown));
    return true;
}

void MappedStringsArray::SetMapping(std::shared_ptr<MappedFile> newMapping) {
    mapping = std::move(newMapping);
    writeLimit = mapping == nullptr ? 0 : std::min(mapping->GetSize(), sizeLimit);
}

std::optional<uint32_t> MappedStringsArray::AppendSlow(char const* bytes, size_t length) {
    if (mapping == nullptr)
        return std::nullopt;
    // The name, its terminator and the end mark must all lie below 4 GiB.
    if (writePosition + length + 2 > sizeLimit) {
        if (!limitLogged) {
            limitLogged = true;
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "String table '", file,
                                     "' is full at 4 GiB, storing further names as empty names.");
        }
        return 0;
    }
    while (writePosition + length + 2 > mapping->GetSize()) {
        if (!Grow())
            return std::nullopt;
    }
    return Store(bytes, length);
}

std::string_view MappedStringsArray::ResolveName(uint8_t const* strings, uint32_t usedSize, uint32_t offset) {
    if (strings == nullptr || offset >= usedSize)
        return {};
    char const* name = reinterpret_cast<char const*>(strings) + offset;
    void const* terminator = std::memchr(name, 0, usedSize - offset);
    if (terminator == nullptr)
        return {};
    return {name, static_cast<size_t>(static_cast<char const*>(terminator) - name)};
}

}  // namespace kesh

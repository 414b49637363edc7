/*
 * Serves one zip entry as a seekable stream by inflating it whole before the first read. Both
 * Create overloads end in the one that takes an open ZipReader: it finds the entry, extracts it
 * and hands the bytes to the Pimpl, whose memory stream then answers the read and location calls.
 * Once made, the stream uses neither the reader nor the archive's file, so either may go away
 * before it. A problem with the archive or the entry therefore shows in Create, as null.
 */
#include "kesh-core/FileSystem/InputStreamZip.h"

#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/IO/InputStreamMemory.h"
#include "kesh-core/Logging/Logger.h"

namespace kesh {

struct InputStreamZip::Pimpl {
    // The pointer comes from the member `bytes`, because `entryBytes` is null once it has been
    // moved from.
    Pimpl(std::unique_ptr<uint8_t[]> entryBytes, uint64_t size) : bytes(std::move(entryBytes)), memory(bytes.get(), size) {}

    // Must stay declared before `memory`: members are initialised in this order and destroyed in
    // reverse, so the buffer is in place when `memory` is given its address and is freed after it.
    std::unique_ptr<uint8_t[]> bytes;
    InputStreamMemory memory;
};

std::unique_ptr<InputStreamZip> InputStreamZip::Create(File const& archive, String const& entryName) {
    Logger& logger = Logger::Instance();
    // Tested before the archive is opened, so a refused name costs no file access. The other
    // overload repeats the test because it is also called directly with a reader.
    if (!FileSystem::IsSafeRelativePath(entryName)) {
        logger.Print(LogLevel::Error, "Refusing to read '", FileSystem::Printable(entryName), "' from ", archive,
                     ", the name is not a safe relative path.");
        return nullptr;
    }
    std::unique_ptr<ZipReader> reader = ZipReader::Open(archive.GetSTDPath());
    if (!reader) {
        logger.Print(LogLevel::Error, "Failed opening archive '", archive, "', cannot open stream to '",
                     FileSystem::Printable(entryName), "'.");
        return nullptr;
    }
    return Create(*reader, archive, entryName);
}

std::unique_ptr<InputStreamZip> InputStreamZip::Create(ZipReader const& reader, File const& archive,
                                                       String const& entryName) {
    Logger& logger = Logger::Instance();
    if (!FileSystem::IsSafeRelativePath(entryName)) {
        logger.Print(LogLevel::Error, "Refusing to read '", FileSystem::Printable(entryName), "' from ", archive,
                     ", the name is not a safe relative path.");
        return nullptr;
    }
    ZipReader::Entry const* entry = reader.Find(entryName);
    if (!entry) {
        logger.Print(LogLevel::Error, FileSystem::Printable(entryName), " could not be found in ", archive,
                     ", cannot create input stream.");
        return nullptr;
    }
    if (!entry->supported) {
        logger.Print(LogLevel::Error, "Failed reading file contents for ", FileSystem::Printable(entryName), " from ",
                     archive, ", it is stored as ", DescribeZipStorage(entry->method, entry->flags),
                     ", which cannot be decoded.");
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> bytes;
    // Only Extracted gets past the switch, so the stream below is never built over missing or
    // partly inflated data.
    switch (reader.Extract(*entry, bytes)) {
    case ZipReader::ExtractResult::Extracted:
        break;
    case ZipReader::ExtractResult::TooLarge:
        logger.Print(LogLevel::Error, "Failed reading file contents for ", FileSystem::Printable(entryName), " from ",
                     archive, ", its size of ", entry->size, " bytes exceeds the limit of ", kMaxZipEntrySize, " bytes.");
        return nullptr;
    case ZipReader::ExtractResult::Damaged:
        logger.Print(LogLevel::Error, "Failed reading file contents for ", FileSystem::Printable(entryName), " from ",
                     archive, ", cannot create input stream.");
        return nullptr;
    }
    return std::unique_ptr<InputStreamZip>(new InputStreamZip(std::make_unique<Pimpl>(std::move(bytes), entry->size)));
}

InputStreamZip::InputStreamZip(std::unique_ptr<Pimpl> state) : pimpl(std::move(state)) {}

// Defaulted here, where Pimpl is a complete type, because unique_ptr can't delete an incomplete
// one.
InputStreamZip::~InputStreamZip() = default;

uint64_t InputStreamZip::ReadBytes(void* data, uint64_t size) {
    return pimpl->memory.ReadBytes(data, size);
}

bool InputStreamZip::SetReadLocation(uint64_t location) {
    return pimpl->memory.SetReadLocation(location);
}

uint64_t InputStreamZip::GetReadLocation() const {
    return pimpl->memory.GetReadLocation();
}

uint64_t InputStreamZip::GetTotalReadSize() const {
    return pimpl->memory.GetTotalReadSize();
}

}  // namespace kesh

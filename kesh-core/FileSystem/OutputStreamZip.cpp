/*
 * Gathers writes in memory and leaves the archive alone until Close, which passes the whole buffer
 * to AppendZipEntry in one call. `closeResult` ties the methods together: empty while the stream
 * is open, afterwards the outcome of closing, and once set it makes writes return 0 and location
 * changes fail.
 */
#include "kesh-core/FileSystem/OutputStreamZip.h"

#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"

namespace kesh {

OutputStreamZip::OutputStreamZip(String archive, String entry)
    : archivePath(std::move(archive)), entryName(std::move(entry)) {}

OutputStreamZip::~OutputStreamZip() {
    Close();
}

uint64_t OutputStreamZip::WriteBytes(void const* data, uint64_t size) {
    return closeResult ? 0 : memory.WriteBytes(data, size);
}

bool OutputStreamZip::SetWriteLocation(uint64_t location) {
    return !closeResult && memory.SetWriteLocation(location);
}

uint64_t OutputStreamZip::GetWriteLocation() const {
    return memory.GetWriteLocation();
}

bool OutputStreamZip::Close() {
    // Closing happens once: after a failed Close, the destructor's call returns the stored false
    // without a second attempt or log line.
    if (closeResult)
        return *closeResult;
    // Set first so that the early return for an empty buffer also counts as closed; the failures
    // below overwrite it.
    closeResult = true;
    std::vector<uint8_t> const& bytes = memory.GetData();
    if (bytes.empty())
        return true;
    if (!FileSystem::IsSafeRelativePath(entryName)) {
        Logger::Instance().Print(LogLevel::Error, "Refusing to add '", entryName, "' to archive '", archivePath,
                                 "', the name is not a safe relative path.");
        closeResult = false;
        return false;
    }
    String failure;
    if (!AppendZipEntry(File(archivePath).GetSTDPath(), entryName, bytes, failure)) {
        Logger::Instance().Print(LogLevel::Error, "Failed adding '", entryName, "' to archive '", archivePath, "', ",
                                 failure, ".");
        closeResult = false;
    }
    return *closeResult;
}

}  // namespace kesh

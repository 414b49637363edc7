#pragma once

#include "kesh-core/FileSystem/URI.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kesh::test {

// One entry of a hand-made archive, stored without compression.
struct RawZipEntry {
    std::string name;
    std::string data = {};
    std::optional<uint64_t> declaredSize = std::nullopt;  // the uncompressed size to claim, when not the real one
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t versionMadeBy = 20;    // the high byte names the archiver's system, 3 for Unix
    uint32_t externalAttributes = 0;  // a Unix archiver's file mode sits in the high half
};

// The bytes of a zip archive that holds exactly the given entries, names unchecked.
std::vector<uint8_t> MakeRawZip(std::vector<RawZipEntry> const& entries);
void WriteFileBytes(std::string const& path, std::vector<uint8_t> const& bytes);
std::vector<uint8_t> ReadFileBytes(std::string const& path);
// The paths of the URIs, in order.
std::vector<std::string> Paths(std::vector<URI> const& uris);
// Whether Python's zip module lists and checks the archive without complaint.
bool PythonAcceptsZip(std::string const& path);

}  // namespace kesh::test

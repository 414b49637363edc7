/*
 * Builds zip archives field by field, so that tests can store names, sizes, flags and methods that
 * need not fit the data, and moves such bytes to and from disk. MakeRawZip fills two buffers side
 * by side, local headers with their data and the central directory, and joins them once the
 * directory's offset and size are known. PythonAcceptsZip checks an archive with an independent
 * zip implementation.
 */
#include "kesh-core/FileSystem/tests/FileSystemTestHelpers.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kesh::test {
namespace {

// Zip fields are little-endian, so the low byte goes first: 0x0403 becomes 03 04. Bits above the
// sixteenth are dropped.
void Put16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

void PutText(std::vector<uint8_t>& out, std::string const& text) {
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::vector<uint8_t> MakeRawZip(std::vector<RawZipEntry> const& entries) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> directory;
    for (RawZipEntry const& entry : entries) {
        // Taken over the real data, so a false declaredSize leaves the checksum itself right.
        uint32_t const crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<Bytef const*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        uint32_t const size = static_cast<uint32_t>(entry.data.size());
        // A claim beyond 32 bits goes into a zip64 extra field of the directory record.
        uint64_t const claimed = entry.declaredSize.value_or(size);
        // The value 0xFFFFFFFF is itself the zip64 marker, so a claim of exactly that size needs
        // the extra field too. A claim of 0x100000000 puts 0xFFFFFFFF in the record and the halves
        // 0 and 1 in the extra field.
        bool const zip64 = claimed >= 0xFFFFFFFFu;
        uint32_t const declared = zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(claimed);
        // Read before the local header is appended, so the directory record points at the header's
        // first byte.
        uint32_t const offset = static_cast<uint32_t>(out.size());
        // Local header.
        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, entry.flags);
        Put16(out, entry.method);
        Put32(out, 0);  // time and date
        Put32(out, crc);
        Put32(out, size);
        Put32(out, declared);
        Put16(out, static_cast<uint32_t>(entry.name.size()));
        Put16(out, 0);
        PutText(out, entry.name);
        // The data goes in as it is, whatever entry.method says.
        PutText(out, entry.data);
        // Central directory header.
        Put32(directory, 0x02014b50);
        Put16(directory, entry.versionMadeBy);
        Put16(directory, 20);
        Put16(directory, entry.flags);
        Put16(directory, entry.method);
        Put32(directory, 0);
        Put32(directory, crc);
        Put32(directory, size);
        Put32(directory, declared);
        Put16(directory, static_cast<uint32_t>(entry.name.size()));
        // Two bytes of id, two of length and eight of size make 12.
        Put16(directory, zip64 ? 12 : 0);  // extra
        Put16(directory, 0);  // comment
        Put16(directory, 0);  // disk
        Put16(directory, 0);  // internal attributes
        Put32(directory, entry.externalAttributes);
        Put32(directory, offset);
        PutText(directory, entry.name);
        if (zip64) {
            Put16(directory, 1);
            Put16(directory, 8);
            Put32(directory, static_cast<uint32_t>(claimed));
            Put32(directory, static_cast<uint32_t>(claimed >> 32));
        }
    }
    uint32_t const directoryOffset = static_cast<uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(directory.size()));
    Put32(out, directoryOffset);
    Put16(out, 0);
    return out;
}

void WriteFileBytes(std::string const& path, std::vector<uint8_t> const& bytes) {
    // Truncating matters when a test writes a shortened archive over the longer one: no old tail
    // remains.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFileBytes(std::string const& path) {
    // A file that can't be opened gives an empty vector, the same as an empty file.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Paths(std::vector<URI> const& uris) {
    std::vector<std::string> paths;
    for (URI const& uri : uris)
        paths.push_back(uri.path.GetStdString());
    return paths;
}

bool PythonAcceptsZip(std::string const& path) {
    // The module prints "Done testing" after checking every entry's CRC, also when one is
    // bad, which it names first; an archive it can't open ends in an exception instead.
    std::string const command = "/usr/bin/python3 -m zipfile -t '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    std::string output;
    char buffer[256];
    while (size_t const count = std::fread(buffer, 1, sizeof(buffer), pipe))
        output.append(buffer, count);
    // pclose comes first so that it runs whatever the output was. The exact comparison catches a
    // damaged entry, whose name precedes the final line.
    return pclose(pipe) == 0 && output == "Done testing\n";
}

}  // namespace kesh::test

#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/FileSystem/tests/FileSystemTestHelpers.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace kesh {
namespace {

using test::MakeRawZip;
using test::RawZipEntry;
using test::ReadFileBytes;
using test::TemporaryFolder;
using test::WriteFileBytes;

std::span<uint8_t const> BytesOf(std::string const& text) {
    return {reinterpret_cast<uint8_t const*>(text.data()), text.size()};
}

bool Append(std::string const& archive, std::string const& name, std::string const& data) {
    String failure;
    bool const added = AppendZipEntry(String(archive), String(name), BytesOf(data), failure);
    EXPECT_TRUE(added) << failure;
    return added;
}

std::string ExtractText(ZipReader const& reader, ZipReader::Entry const& entry) {
    std::unique_ptr<uint8_t[]> data;
    EXPECT_EQ(reader.Extract(entry, data), ZipReader::ExtractResult::Extracted);
    return data ? std::string(reinterpret_cast<char const*>(data.get()), entry.size) : std::string();
}

std::string FixturePath(std::string const& name) {
    return std::string(KESH_ZIP_FIXTURES) + "/" + name;
}

std::string RandomBytes(size_t count) {
    std::mt19937 generator(7);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The CRC of `count` zero bytes, from that of 1 MiB doubled, without reading them.
uint32_t ZerosCRC(uint64_t count) {
    std::vector<uint8_t> const mebibyte(1 << 20, 0);
    uLong block = crc32(0, mebibyte.data(), static_cast<uInt>(mebibyte.size()));
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t whole = count >> 20, blockSize = 1 << 20; whole > 0; whole >>= 1) {
        if (whole & 1)
            crc = crc32_combine(crc, block, static_cast<z_off_t>(blockSize));
        block = crc32_combine(block, block, static_cast<z_off_t>(blockSize));
        blockSize *= 2;
    }
    return static_cast<uint32_t>(crc32(crc, mebibyte.data(), static_cast<uInt>(count & ((1 << 20) - 1))));
}

// An archive larger than 4 GiB that takes a few kilobytes of disk: a stored padding entry
// whose data is a hole in the file, then small entries whose local headers lie past 4 GiB,
// with their offsets in zip64 extra fields and the directory found through the zip64 end
// record, each as the format lays them out. Every entry is well formed.
void WriteSparseZip64(std::string const& path, uint64_t padding, std::vector<std::pair<std::string, std::string>> const& entries) {
    int const file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    std::vector<uint8_t> directory;
    auto const writeAt = [&](uint64_t at, std::vector<uint8_t> const& bytes) {
        ASSERT_EQ(::pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    };
    // name, data's CRC, size, offset of its local header
    auto const add = [&](std::string const& name, uint32_t crc, uint64_t size, uint64_t offset) {
        std::vector<uint8_t> local;
        bool const bigSize = size >= 0xFFFFFFFF;
        Put(local, 0x04034b50, 4);
        Put(local, 45, 2);
        Put(local, 0, 2);  // flags
        Put(local, 0, 2);  // stored
        Put(local, 0x21, 4);  // 1980-01-01 00:00
        Put(local, crc, 4);
        Put(local, bigSize ? 0xFFFFFFFF : size, 4);
        Put(local, bigSize ? 0xFFFFFFFF : size, 4);
        Put(local, name.size(), 2);
        Put(local, bigSize ? 20 : 0, 2);
        local.insert(local.end(), name.begin(), name.end());
        if (bigSize) {
            Put(local, 1, 2);
            Put(local, 16, 2);
            Put(local, size, 8);
            Put(local, size, 8);
        }
        writeAt(offset, local);
        std::vector<uint8_t> extra;
        if (bigSize) {
            Put(extra, size, 8);
            Put(extra, size, 8);
        }
        if (offset >= 0xFFFFFFFF)
            Put(extra, offset, 8);
        Put(directory, 0x02014b50, 4);
        Put(directory, 45, 2);
        Put(directory, 45, 2);
        Put(directory, 0, 2);
        Put(directory, 0, 2);
        Put(directory, 0x21, 4);
        Put(directory, crc, 4);
        Put(directory, bigSize ? 0xFFFFFFFF : size, 4);
        Put(directory, bigSize ? 0xFFFFFFFF : size, 4);
        Put(directory, name.size(), 2);
        Put(directory, extra.empty() ? 0 : 4 + extra.size(), 2);
        Put(directory, 0, 2);  // comment
        Put(directory, 0, 2);  // disk
        Put(directory, 0, 2);  // internal attributes
        Put(directory, 0, 4);  // external attributes
        Put(directory, offset >= 0xFFFFFFFF ? 0xFFFFFFFF : offset, 4);
        directory.insert(directory.end(), name.begin(), name.end());
        if (!extra.empty()) {
            Put(directory, 1, 2);
            Put(directory, extra.size(), 2);
            directory.insert(directory.end(), extra.begin(), extra.end());
        }
        return offset + local.size();
    };
    std::string const paddingName = "Padding.bin";
    // The padding's data is never written: the file has a hole there.
    uint64_t at = add(paddingName, ZerosCRC(padding), padding, 0) + padding;
    for (auto const& [name, data] : entries) {
        uint64_t const dataAt = add(name, static_cast<uint32_t>(crc32(0, reinterpret_cast<Bytef const*>(data.data()),
                                                                      static_cast<uInt>(data.size()))),
                                    data.size(), at);
        writeAt(dataAt, std::vector<uint8_t>(data.begin(), data.end()));
        at = dataAt + data.size();
    }
    uint64_t const count = entries.size() + 1;
    uint64_t const directoryAt = at;
    std::vector<uint8_t> end = directory;
    uint64_t const zip64EndAt = directoryAt + directory.size();
    Put(end, 0x06064b50, 4);
    Put(end, 44, 8);
    Put(end, 45, 2);
    Put(end, 45, 2);
    Put(end, 0, 4);
    Put(end, 0, 4);
    Put(end, count, 8);
    Put(end, count, 8);
    Put(end, directory.size(), 8);
    Put(end, directoryAt, 8);
    Put(end, 0x07064b50, 4);
    Put(end, 0, 4);
    Put(end, zip64EndAt, 8);
    Put(end, 1, 4);
    Put(end, 0x06054b50, 4);
    Put(end, 0, 2);
    Put(end, 0, 2);
    Put(end, count, 2);
    Put(end, count, 2);
    Put(end, directory.size(), 4);
    Put(end, 0xFFFFFFFF, 4);
    Put(end, 0, 2);
    writeAt(directoryAt, end);
    ::close(file);
}

// Sizes and offsets in the zip64 records, as this program's writer puts them past 4 GiB and
// as other writers (Python's zipfile) put them from 2 GiB or sooner.
TEST(ZipArchiveTest, Zip64RecordsAreReadWhereverTheFormatPutsThem) {
    TemporaryFolder folder;
    std::string const sparse = folder.Child("large.vtr").GetSTDPath();
    uint64_t const padding = (uint64_t(4) << 30) + 12345;
    std::string const flows = RandomBytes(3000);
    WriteSparseZip64(sparse, padding, {{"Strings.bin", std::string("\0Frame\0", 7)}, {"Global/Flows.bin", flows}});
    struct stat status {};
    ASSERT_EQ(::stat(sparse.c_str(), &status), 0);
    ASSERT_GT(static_cast<uint64_t>(status.st_size), padding);
    // The hole costs no disk.
    EXPECT_LT(static_cast<uint64_t>(status.st_blocks) * 512, uint64_t(1) << 20);

    std::unique_ptr<ZipReader> reader = ZipReader::Open(String(sparse));
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->GetEntries().size(), 3u);
    EXPECT_EQ(reader->GetEntries()[0].size, padding);
    EXPECT_EQ(reader->GetEntries()[0].compressedSize, padding);
    std::unique_ptr<uint8_t[]> data;
    EXPECT_EQ(reader->Extract(reader->GetEntries()[0], data), ZipReader::ExtractResult::TooLarge);
    ZipReader::Entry const* strings = reader->Find("Strings.bin");
    ASSERT_NE(strings, nullptr);
    EXPECT_EQ(ExtractText(*reader, *strings), std::string("\0Frame\0", 7));
    ZipReader::Entry const* flowsEntry = reader->Find("Global/Flows.bin");
    ASSERT_NE(flowsEntry, nullptr);
    EXPECT_EQ(ExtractText(*reader, *flowsEntry), flows);

    reader = ZipReader::Open(String(FixturePath("zip64-python.zip")));
    ASSERT_NE(reader, nullptr);
    std::vector<std::string> names;
    for (ZipReader::Entry const& entry : reader->GetEntries())
        names.push_back(entry.name.GetStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"Strings.bin", "Global/Flows.bin", "Empty.bin"}));
    EXPECT_EQ(ExtractText(*reader, reader->GetEntries()[0]), std::string("\0Frame\0Load\0", 12));
    std::string expectedFlows;
    for (int copy = 0; copy < 8; ++copy)
        for (int byte = 0; byte < 256; ++byte)
            expectedFlows.push_back(static_cast<char>(byte));
    EXPECT_EQ(ExtractText(*reader, reader->GetEntries()[1]), expectedFlows);
    EXPECT_EQ(ExtractText(*reader, reader->GetEntries()[2]), "");

    // A record that defers its sizes to a zip64 extra field it does not have is damaged.
    std::vector<uint8_t> bytes = ReadFileBytes(FixturePath("zip64-python.zip"));
    std::string const text(bytes.begin(), bytes.end());
    size_t const record = text.find("PK\x01\x02");
    ASSERT_NE(record, std::string::npos);
    // Its extra field's id, made one that nobody reads.
    size_t const nameSize = bytes[record + 28] | bytes[record + 29] << 8;
    bytes[record + 46 + nameSize] = 0x99;
    std::string const damaged = folder.Child("damaged.zip").GetSTDPath();
    WriteFileBytes(damaged, bytes);
    EXPECT_EQ(ZipReader::Open(String(damaged)), nullptr);
}

// An entry past the in-memory limit (a string table of gigabytes) comes out a slice at a time,
// checked against its sum; damage, and a sink that stops, end the extraction as damaged.
TEST(ZipArchiveTest, EntriesOfAnySizeExtractInSlices) {
    TemporaryFolder folder;
    std::string const sparse = folder.Child("large.vtr").GetSTDPath();
    uint64_t const padding = kMaxZipEntrySize + (uint64_t(3) << 20) + 7;
    WriteSparseZip64(sparse, padding, {{"Strings.bin", std::string("\0Frame\0", 7)}});
    std::unique_ptr<ZipReader> reader = ZipReader::Open(String(sparse));
    ASSERT_NE(reader, nullptr);
    uint64_t received = 0;
    bool allZero = true;
    std::vector<uint8_t> const zeros(1 << 20, 0);
    auto const count = [&](uint8_t const* bytes, size_t size) {
        allZero = allZero && size <= zeros.size() && std::memcmp(bytes, zeros.data(), size) == 0;
        received += size;
        return true;
    };
    EXPECT_EQ(reader->ExtractInSlices(*reader->Find("Padding.bin"), count), ZipReader::ExtractResult::Extracted);
    EXPECT_EQ(received, padding);
    EXPECT_TRUE(allZero);
    EXPECT_EQ(reader->ExtractInSlices(*reader->Find("Padding.bin"), [](uint8_t const*, size_t) { return false; }),
              ZipReader::ExtractResult::Damaged);

    // Deflated data of the declared size, and data that is shorter, longer or altered.
    std::string const archive = folder.Child("session.vtr").GetSTDPath();
    std::string const big = RandomBytes(300000);
    ASSERT_TRUE(Append(archive, "Big.bin", big));
    reader = ZipReader::Open(String(archive));
    ASSERT_NE(reader, nullptr);
    std::string joined;
    EXPECT_EQ(reader->ExtractInSlices(reader->GetEntries()[0],
                                      [&](uint8_t const* bytes, size_t size) {
                                          joined.append(reinterpret_cast<char const*>(bytes), size);
                                          return true;
                                      }),
              ZipReader::ExtractResult::Extracted);
    EXPECT_EQ(joined, big);
    for (int64_t const change : {-1, 1}) {
        ZipReader::Entry wrong = reader->GetEntries()[0];
        wrong.size = static_cast<uint64_t>(static_cast<int64_t>(wrong.size) + change);
        EXPECT_EQ(reader->ExtractInSlices(wrong, [](uint8_t const*, size_t) { return true; }),
                  ZipReader::ExtractResult::Damaged);
    }
    ZipReader::Entry altered = reader->GetEntries()[0];
    altered.crc ^= 1;
    EXPECT_EQ(reader->ExtractInSlices(altered, [](uint8_t const*, size_t) { return true; }),
              ZipReader::ExtractResult::Damaged);
}

// More than 65,535 entries, as a session of many buckets has: the writer's end record says
// 0xFFFF without zip64 records, and the reader counts the directory's records instead.
TEST(ZipArchiveTest, AnArchiveOfMoreThan65535EntriesWritesAndReadsBack) {
    TemporaryFolder folder;
    std::string const path = folder.Child("many.vtr").GetSTDPath();
    String failure;
    std::unique_ptr<ZipWriter> writer = ZipWriter::Create(String(path), failure);
    ASSERT_NE(writer, nullptr) << failure.GetStdString();
    ZipDeflatedEntry entry;
    ASSERT_TRUE(ZipDeflatedEntry::Deflate(BytesOf("rows"), entry));
    constexpr size_t kCount = 70000;
    for (size_t i = 0; i < kCount; ++i)
        ASSERT_TRUE(writer->AddDeflatedEntry(String("B" + std::to_string(i) + "/T.bin"), entry, failure));
    ASSERT_TRUE(writer->Finish(failure)) << failure.GetStdString();
    std::unique_ptr<ZipReader> reader = ZipReader::Open(String(path));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->GetEntries().size(), kCount);
    ZipReader::Entry const* last = reader->Find("B69999/T.bin");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(ExtractText(*reader, *last), "rows");
}

// A FIFO (or a device) is no archive: it is refused at once instead of waiting for a writer.
TEST(ZipArchiveTest, AFifoIsRefusedWithoutWaiting) {
    TemporaryFolder folder;
    std::string const fifo = folder.Child("pipe.vtr").GetSTDPath();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ZipReader::Open(String(fifo)), nullptr);
    EXPECT_EQ(ZipReader::Open(String("/dev/zero")), nullptr);
}

TEST(ZipArchiveTest, AppendedEntriesReadBackAndNewestNameWins) {
    TemporaryFolder folder;
    std::string const archive = folder.Child("session.vtr").GetSTDPath();
    std::string const big = RandomBytes(100000);
    ASSERT_TRUE(Append(archive, "Global/Flows.bin", "first"));
    ASSERT_TRUE(Append(archive, "Data/0001.bin", big));
    ASSERT_TRUE(Append(archive, "Empty.bin", ""));
    ASSERT_TRUE(Append(archive, "global/flows.BIN", "second"));
    EXPECT_TRUE(test::PythonAcceptsZip(archive));

    auto reader = ZipReader::Open(String(archive));
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->GetEntries().size(), 4u);
    EXPECT_TRUE(reader->GetEntries()[0].supported);

    ZipReader::Entry const* data = reader->Find("DATA/0001.bin");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(ExtractText(*reader, *data), big);
    ZipReader::Entry const* empty = reader->Find("Empty.bin");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ExtractText(*reader, *empty), "");
    // Both spellings name the newest copy.
    ZipReader::Entry const* flows = reader->Find("Global/Flows.bin");
    ASSERT_NE(flows, nullptr);
    EXPECT_EQ(ExtractText(*reader, *flows), "second");

    std::vector<std::string> newest;
    for (ZipReader::Entry const* entry : reader->GetNewestEntries())
        newest.push_back(entry->name.GetStdString());
    EXPECT_EQ(newest, (std::vector<std::string>{"Data/0001.bin", "Empty.bin", "global/flows.BIN"}));
    EXPECT_EQ(reader->Find("missing.bin"), nullptr);
}

TEST(ZipArchiveTest, DamagedArchivesAndEntriesAreRefused) {
    TemporaryFolder folder;
    std::string const path = folder.Child("hostile.zip").GetSTDPath();
    WriteFileBytes(path, MakeRawZip({
                             {"ok.bin", "hello"},
                             {"huge.bin", "tiny", (uint64_t(1) << 30) + 1},
                             {"short.bin", "0123456789", 4},
                             {"long.bin", "0123", 10},
                             {"secret.bin", "hidden", std::nullopt, 0x1},
                             {"bzip.bin", "xx", std::nullopt, 0, 12},
                         }));
    auto reader = ZipReader::Open(String(path));
    ASSERT_TRUE(reader);
    std::unique_ptr<uint8_t[]> data;
    EXPECT_EQ(ExtractText(*reader, *reader->Find("ok.bin")), "hello");
    EXPECT_EQ(reader->Extract(*reader->Find("huge.bin"), data), ZipReader::ExtractResult::TooLarge);
    EXPECT_EQ(reader->Extract(*reader->Find("short.bin"), data), ZipReader::ExtractResult::Damaged);
    EXPECT_EQ(reader->Extract(*reader->Find("long.bin"), data), ZipReader::ExtractResult::Damaged);
    EXPECT_FALSE(reader->Find("secret.bin")->supported);
    EXPECT_FALSE(reader->Find("bzip.bin")->supported);
    EXPECT_TRUE(reader->Find("ok.bin")->supported);

    // A truncated archive can't be opened, and nothing is appended to it.
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    bytes.resize(bytes.size() / 2);
    WriteFileBytes(path, bytes);
    EXPECT_FALSE(ZipReader::Open(String(path)));
    String failure;
    EXPECT_FALSE(AppendZipEntry(String(path), "new.bin", BytesOf("data"), failure));
    EXPECT_FALSE(failure.IsEmpty());
    EXPECT_EQ(ReadFileBytes(path), bytes);
    EXPECT_FALSE(ZipReader::Open(String(folder.Child("missing.zip").GetSTDPath())));
}

TEST(ZipArchiveTest, FailedAppendLeavesTheArchiveAsItWas) {
    TemporaryFolder folder;
    std::string const archive = folder.Child("session.vtr").GetSTDPath();
    ASSERT_TRUE(Append(archive, "a.bin", RandomBytes(5000)));
    ASSERT_TRUE(Append(archive, "b.bin", RandomBytes(5000)));
    std::vector<uint8_t> const before = ReadFileBytes(archive);

    // A file size limit just above the archive makes the append run out of room, as on a
    // full disk.
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    auto const previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = before.size() + 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    String failure;
    bool const added = AppendZipEntry(String(archive), "c.bin", BytesOf(RandomBytes(50000)), failure);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(added);
    EXPECT_EQ(failure, "writing the archive failed");
    EXPECT_EQ(ReadFileBytes(archive), before);
    EXPECT_TRUE(test::PythonAcceptsZip(archive));

    // A new archive that can't be written is not left behind half-made.
    EXPECT_FALSE(AppendZipEntry(String(folder.Child("no-folder/x.zip").GetSTDPath()), "x.bin", BytesOf("x"), failure));
}

TEST(ZipArchiveTest, OnePassWriterMakesANewArchiveAndLeavesNothingOnFailure) {
    TemporaryFolder folder;
    std::string const archive = folder.Child("saved.vtr").GetSTDPath();
    String failure;
    std::unique_ptr<ZipWriter> writer = ZipWriter::Create(String(archive), failure);
    ASSERT_NE(writer, nullptr) << failure;
    std::string const big = RandomBytes(70000);
    EXPECT_TRUE(writer->AddEntry("Strings.bin", BytesOf("names"), failure));
    EXPECT_TRUE(writer->AddEntry("Global/Flows.bin", BytesOf(big), failure));
    EXPECT_TRUE(writer->AddEntry("Empty.osbin", BytesOf(""), failure));
    ASSERT_TRUE(writer->Finish(failure)) << failure;
    writer.reset();

    std::unique_ptr<ZipReader> reader = ZipReader::Open(String(archive));
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->GetEntries().size(), 3u);
    EXPECT_EQ(ExtractText(*reader, reader->GetEntries()[0]), "names");
    EXPECT_EQ(ExtractText(*reader, reader->GetEntries()[1]), big);
    EXPECT_EQ(reader->GetEntries()[2].size, 0u);
    EXPECT_TRUE(test::PythonAcceptsZip(archive));

    // Never over something that is there already: the archive just written stays as it is.
    std::vector<uint8_t> const saved = ReadFileBytes(archive);
    EXPECT_EQ(ZipWriter::Create(String(archive), failure), nullptr);
    EXPECT_EQ(failure, "something is already at that path");
    EXPECT_EQ(ReadFileBytes(archive), saved);

    // An unsafe name, a writer dropped unfinished: no archive is left behind.
    std::string const other = folder.Child("other.vtr").GetSTDPath();
    writer = ZipWriter::Create(String(other), failure);
    ASSERT_NE(writer, nullptr);
    EXPECT_FALSE(writer->AddEntry("../outside.bin", BytesOf("x"), failure));
    EXPECT_EQ(failure, "the name is not a safe relative path");
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_FALSE(writer->Finish(failure));
    writer = ZipWriter::Create(String(other), failure);
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(writer->AddEntry("a.bin", BytesOf("x"), failure));
    writer.reset();
    EXPECT_FALSE(std::filesystem::exists(other));
}

// An entry handed over a slice at a time, larger than a slice, reads back whole; the archive
// is written through the descriptor it was made with, wherever its name went meanwhile; a
// slice that can't be read abandons the archive.
TEST(ZipArchiveTest, AnEntryWrittenInSlicesThroughADescriptorReadsBackWhole) {
    TemporaryFolder folder;
    std::string const made = folder.Child("made.vtr").GetSTDPath();
    std::string const moved = folder.Child("moved.vtr").GetSTDPath();
    int const descriptor = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    String failure;
    std::unique_ptr<ZipWriter> writer = ZipWriter::Create(descriptor, failure);
    ::close(descriptor);
    ASSERT_NE(writer, nullptr) << failure;
    ASSERT_EQ(::rename(made.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(folder.Child("elsewhere").GetSTDPath().c_str(), made.c_str()), 0);

    std::string const big = RandomBytes(2 * ZipWriter::kSliceSize + 12345);
    size_t at = 0;
    int slices = 0;
    auto const fill = [&](uint8_t* slice, size_t count) {
        std::memcpy(slice, big.data() + at, count);
        at += count;
        ++slices;
        return true;
    };
    EXPECT_TRUE(writer->AddEntryInSlices("Big.bin", big.size(), fill, failure)) << failure;
    EXPECT_EQ(slices, 3);
    EXPECT_TRUE(writer->AddEntry("Small.bin", BytesOf("names"), failure));
    ASSERT_TRUE(writer->Finish(failure)) << failure;
    writer.reset();
    EXPECT_FALSE(std::filesystem::exists(folder.Child("elsewhere").GetSTDPath()));
    std::unique_ptr<ZipReader> reader = ZipReader::Open(String(moved));
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->GetEntries().size(), 2u);
    EXPECT_EQ(ExtractText(*reader, reader->GetEntries()[0]), big);
    EXPECT_EQ(ExtractText(*reader, reader->GetEntries()[1]), "names");
    EXPECT_TRUE(test::PythonAcceptsZip(moved));

    // A source that ends early.
    std::string const other = folder.Child("other.vtr").GetSTDPath();
    writer = ZipWriter::Create(String(other), failure);
    ASSERT_NE(writer, nullptr);
    slices = 0;
    auto const failing = [&](uint8_t*, size_t) { return ++slices < 2; };
    EXPECT_FALSE(writer->AddEntryInSlices("Big.bin", big.size(), failing, failure));
    EXPECT_EQ(failure, "reading the entry failed");
    EXPECT_FALSE(writer->Finish(failure));
    EXPECT_FALSE(std::filesystem::exists(other));
}

// A program that keeps its own files private (umask 077) writes the archives the user names
// as the user's umask says.
TEST(ZipArchiveTest, ANewArchiveTakesTheDocumentMaskOverTheProcessUmask) {
    TemporaryFolder folder;
    std::string const archive = folder.Child("Named.vtr").GetSTDPath();
    FileSystem::SetDocumentMask(022);
    mode_t const previous = umask(077);
    String failure;
    std::unique_ptr<ZipWriter> writer = ZipWriter::Create(String(archive), failure);
    bool const finished = writer && writer->AddEntry("a.bin", BytesOf("x"), failure) && writer->Finish(failure);
    umask(previous);
    ASSERT_TRUE(finished) << failure;
    struct stat status {};
    ASSERT_EQ(::stat(archive.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

// Damaged archives found by fuzzing: in the first five the end record and the central
// directory's own records disagree about where the directory ends (a record that runs past
// the declared directory, or an end record cut short, is not read at all); in the sixth an
// entry's local header lies inside the directory, where an append writes; the last has its
// end cut off. An append to any of them must report failure and leave the bytes as they were.
TEST(ZipArchiveTest, AppendNeverReportsSuccessOverABrokenArchive) {
    struct Case {
        char const* fixture;
        bool readable;
    };
    Case const cases[] = {
        {"zip-extra-past-directory.zip", false},
        {"zip-directory-gap.zip", true},
        {"zip-directory-gap-zeros.zip", true},
        {"zip-fuzzer-found-new-entry-missing.zip", false},
        {"zip-fuzzer-found-no-longer-opens.zip", false},
        {"zip-local-header-in-directory.zip", true},
        {"zip-truncated.zip", false},
    };
    TemporaryFolder folder;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::string const archive = folder.Child(c.fixture).GetSTDPath();
        std::vector<uint8_t> const before = ReadFileBytes(FixturePath(c.fixture));
        WriteFileBytes(archive, before);
        EXPECT_EQ(ZipReader::Open(String(archive)) != nullptr, c.readable);

        String failure;
        EXPECT_FALSE(AppendZipEntry(String(archive), "new.bin", BytesOf("data"), failure));
        EXPECT_EQ(failure, c.readable ? "the archive did not read back as written" : "the archive cannot be read");
        EXPECT_EQ(ReadFileBytes(archive), before);
    }
}

}  // namespace
}  // namespace kesh

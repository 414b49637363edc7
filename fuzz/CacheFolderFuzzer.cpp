// Cache folders as a saved session brings them: table files of any content, copied into a
// new store and loaded, then read everywhere the read side reads. Loading may refuse, but
// nothing may read past a mapping or crash.
//
// Input: chunks of one byte naming the file (an index into kFiles), a little-endian u16
// length and that many bytes of content; a later chunk for the same file appends to it.
// Seed corpus: fuzz/corpus/cache-folder/ (a small session of every kind of row).
#include "viewer/data/ProfilerData.h"
#include "viewer/data/tests/CacheWalk.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/TextWriter.h"
#include "kesh-core/ProductInfo.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kesh {
namespace {

// Log lines are built from the input as in the viewer, so they are fuzzed too, but dropped:
// only the last one is kept, for a failure of the harness's own steps to say why.
class LastLineLog : public TextWriter {
public:
    void SetColor(TextWriterColor) override {}
    void Write(String const&) override {}
    void WriteLine(String const& text) override { lastLine.assign(text.GetStdString()); }

    std::string lastLine;  // keeps its capacity, so most lines cost a copy and no allocation
};

LastLineLog& GetLog() {
    static LastLineLog* const log = new LastLineLog();
    return *log;
}

// A step that holds for any input failed: says which, with the log line it left, and stops.
[[noreturn]] void FailStep(char const* step) {
    std::fprintf(stderr, "cache-folder fuzzer: %s failed; the last log line: %s\n", step, GetLog().lastLine.c_str());
    std::abort();
}

// This process's folder for the files of one run, removed when the process ends.
std::string const& GetScratchFolder() {
    static std::string const folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kesh-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("cache-folder fuzzer: cannot make a scratch folder");
            std::abort();
        }
        return pattern + "/";
    }();
    static bool const removedAtExit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(GetScratchFolder(), ignored);
    }) == 0;
    (void)removedAtExit;
    return folder;
}

constexpr char const* kFiles[] = {
    "Strings.bin",
    "LiveCounters.bin",
    "LiveActivityChannels.bin",
    "LiveRecurringActivities.bin",
    "Global/InitialCountersValue.bin",
    "Global/Counter-1.bin",
    "Global/ActivityChannel-2.bin",
    "Global/ActivityChannel-2.osbin",
    "Global/Flows.bin",
    "Global/Markers.bin",
    "1000000000-2000000000/InitialCountersValue.bin",
    "1000000000-2000000000/Counter-1.bin",
    "1000000000-2000000000/ActivityChannel-2.bin",
    "1000000000-2000000000/ActivityChannel-2.osbin",
    "1000000000-2000000000/Flows.bin",
    "1000000000-2000000000/Markers.bin",
    "1000000000-2000000000/Counter-65537.bin",
    "2500000000-3000000000/InitialCountersValue.bin",
    "-1000000000-0/InitialCountersValue.bin",
    "-1000000000-0/ActivityChannel-2.osbin",
};
constexpr size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);

void WriteFiles(std::string const& folder, uint8_t const* data, size_t size) {
    std::filesystem::create_directories(folder);
    while (size >= 3) {
        char const* const name = kFiles[data[0] % kFileCount];
        size_t const length = std::min<size_t>(size - 3, data[1] | static_cast<size_t>(data[2]) << 8);
        std::filesystem::path const path = std::filesystem::path(folder) / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::app).write(reinterpret_cast<char const*>(data + 3),
                                                                     static_cast<std::streamsize>(length));
        data += 3 + length;
        size -= 3 + length;
    }
}

}  // namespace
}  // namespace kesh

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesh::Version version;
    version.major = 1;
    kesh::ProductInfo::SetCurrent(kesh::ProductInfo("Company", "Vespane", version));
    kesh::Logger::Instance().SetEnabledMask(0xFF);
    kesh::Logger::Instance().AddTextWriter(kesh::GetLog());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    std::string const& scratch = kesh::GetScratchFolder();
    std::string const saved = scratch + "Saved/";
    std::string const loaded = scratch + "Loaded/";
    std::error_code ignored;
    std::filesystem::remove_all(saved, ignored);
    std::filesystem::remove_all(loaded, ignored);
    kesh::WriteFiles(saved, data, size);

    // Both hold for any input: the folder is new, and the files were just written.
    std::unique_ptr<kesh::ProfilerData> store = kesh::ProfilerData::CreateForLoading(kesh::File(loaded.c_str()));
    if (store == nullptr)
        kesh::FailStep("Making a store in a removed folder");
    if (!kesh::File(saved.c_str()).CopyTo(kesh::File(loaded.c_str())))
        kesh::FailStep("Copying the written files into the store's folder");
    store->LoadDataFromCache();
    kesh::test::ReadEverything(*store);
    return 0;
}

// Opening a saved session of about 100 MB: the table files copied out of a ".vtr" archive
// (or a saved folder) into a new cache folder and loaded, for sessions cut into more or
// fewer one-second buckets.
#include "viewer/data/ProfilerData.h"
#include "viewer/data/SavedSession.h"

#include "kesh-core/FileSystem/FileSystemDirectory.h"
#include "kesh-core/FileSystem/FileSystemZip.h"
#include "kesh-core/ProductInfo.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kesh {
namespace {

constexpr uint64_t kSessionBytes = uint64_t(100) << 20;
constexpr int64_t kSecond = 1'000'000'000;
// A recurring activity row, the smallest row a session stores in numbers.
constexpr uint64_t kRowBytes = 24;

struct SavedSession {
    explicit SavedSession(int64_t seconds) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kesh-bench-XXXXXX").string();
        path = std::string(mkdtemp(pattern.data())) + "/";
        Version version;
        version.major = 1;
        ProductInfo::SetCurrent(ProductInfo("Company", "Vespane", version));

        std::unique_ptr<ProfilerData> store = ProfilerData::Create(Folder());
        store->AddActivityChannel(0, "Main", 0);
        store->AddRecurringActivity(0, "Work", 0);
        int64_t const perSecond = static_cast<int64_t>(kSessionBytes / kRowBytes) / seconds;
        int64_t const spacing = kSecond / perSecond;
        uint64_t id = 0;
        for (int64_t second = 0; second < seconds; ++second) {
            for (int64_t i = 0; i < perSecond; ++i, ++id) {
                Time const start(second * kSecond + i * spacing);
                store->ActivityStarted(0, id, start, 0u);
                store->ActivityStopped(0, id, Time(start.GetNanos() + spacing / 2));
            }
        }
        store.reset();

        std::unique_ptr<FileSystemZip> zip = FileSystemZip::Create(Archive(), FileSystemCreation::CreateIfMissing);
        for (URI const& uri : FileSystemDirectory::Create(Folder())->FindFiles("bin;osbin")) {
            std::vector<uint8_t> const bytes = *Folder().GetChildFile(uri.path).ReadAsBinary();
            std::unique_ptr<FileSystemOutputStream> output = zip->CreateOutputStream(uri);
            output->WriteBytes(bytes.data(), bytes.size());
            output->Close();
            copiedBytes += bytes.size();
            ++files;
        }
    }
    ~SavedSession() { std::filesystem::remove_all(path); }

    File Folder() const { return File(String(path + "Session/")); }
    File Archive() const { return File(String(path + "Saved.vtr")); }
    File Target(int run) const { return File(String(path + "Loaded" + std::to_string(run) + "/")); }

    std::string path;
    uint64_t copiedBytes = 0;
    uint64_t files = 0;
};

void Open(benchmark::State& state, bool fromArchive) {
    SavedSession const saved(state.range(0));
    int run = 0;
    for (auto _ : state) {
        std::unique_ptr<ProfilerData> store = ProfilerData::CreateForLoading(saved.Target(run));
        bool const loaded = LoadSavedSession(*store, fromArchive ? saved.Archive() : saved.Folder(),
                                             [](String const&) {}, [] { return false; });
        if (!loaded)
            state.SkipWithError("the saved session did not load");
        state.PauseTiming();
        store.reset();
        std::filesystem::remove_all(saved.Target(run).GetSTDPath());
        ++run;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(saved.copiedBytes) * state.iterations());
    state.counters["buckets"] = static_cast<double>(state.range(0));
    state.counters["files"] = static_cast<double>(saved.files);
    state.counters["MB"] = static_cast<double>(saved.copiedBytes) / (1 << 20);
}

void BM_OpenSavedArchive(benchmark::State& state) {
    Open(state, true);
}
void BM_OpenSavedFolder(benchmark::State& state) {
    Open(state, false);
}

BENCHMARK(BM_OpenSavedArchive)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenSavedFolder)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kesh

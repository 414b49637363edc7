// Opening a saved session of about 100 MB cut into more or fewer one-second buckets: the
// saved-session source copying the table files out of a ".vtr" archive (or a saved folder)
// into a new cache folder and loading them, until it reports the session loaded; and the copy
// and the load of the copied tables alone, against the bucket count.
#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerOutputVTrace.h"

#include "kesh-core/FileSystem/FileSystemDirectory.h"
#include "kesh-core/FileSystem/FileSystemZip.h"
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include "BenchCacheFolder.h"

#include <benchmark/benchmark.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

constexpr uint64_t kSessionBytes = uint64_t(100) << 20;
constexpr int64_t kSecond = 1'000'000'000;
// Activity rows and counter values take 24 bytes each.
constexpr uint64_t kRowBytes = 24;

// A session stored by the session store in the temporary folder's "Cache/": per second an
// equal share of 100 MB of rows as recurring activities on one channel, with a counter value
// every 64 activities; saved beside it as "Saved.vtr", compressed as the zip file system
// compresses. The archive is written in one pass: the zip file system reads the whole archive
// back after each entry it adds, which for thousands of entries takes far longer than the
// opening measured here.
struct SavedSession {
    explicit SavedSession(int64_t seconds) {
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(Folder());
        store->AddActivityChannel(0, "Main", 0);
        store->AddRecurringActivity(0, "Work", 0);
        store->AddCounter(1, "Load", 0);
        int64_t const perSecond = static_cast<int64_t>(kSessionBytes / kRowBytes) / seconds;
        int64_t const spacing = kSecond / perSecond;
        uint64_t id = 0;
        for (int64_t second = 0; second < seconds; ++second) {
            for (int64_t i = 0; i < perSecond; ++i, ++id) {
                Time const start(second * kSecond + i * spacing);
                store->ActivityStarted(0, id, start, 0u);
                store->ActivityStopped(0, id, Time(start.GetNanos() + spacing / 2));
                if (i % 64 == 0)
                    store->AddCounterValue(1, start, static_cast<float>(i));
            }
        }
        store.reset();

        zipFile zip = zipOpen64(Archive().GetSTDPath().c_str(), APPEND_STATUS_CREATE);
        for (URI const& uri : FileSystemDirectory::Create(Folder())->FindFiles("bin;osbin")) {
            std::vector<uint8_t> const bytes = *Folder().GetChildFile(uri.path).ReadAsBinary();
            zip_fileinfo info{};
            zipOpenNewFileInZip64(zip, uri.path.GetCString(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 0);
            zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
            zipCloseFileInZip(zip);
            copiedBytes += bytes.size();
            ++files;
        }
        zipClose(zip, nullptr);
    }

    File Folder() const { return temporary.Store(); }
    File Archive() const { return File(String(temporary.path + "Saved.vtr")); }
    File Target() const { return File(String(temporary.path + "Loaded/")); }

    void SetCounters(benchmark::State& state) const {
        state.SetBytesProcessed(static_cast<int64_t>(copiedBytes) * state.iterations());
        state.counters["buckets"] = static_cast<double>(state.range(0));
        state.counters["files"] = static_cast<double>(files);
        // The table files grow in steps, so they hold more bytes than their rows.
        state.counters["MB"] = static_cast<double>(copiedBytes) / (1 << 20);
        state.counters["archiveMB"] = static_cast<double>(Archive().GetFileSize()) / (1 << 20);
    }

    bench::CacheFolder temporary;
    uint64_t copiedBytes = 0;
    uint64_t files = 0;
};

// From the source's construction until it has served the file, as the status display sees it.
void Open(benchmark::State& state, bool fromArchive) {
    SavedSession const saved(state.range(0));
    TransferManagerMemory transfers;
    for (auto _ : state) {
        std::unique_ptr<ProfilerData> store = ProfilerData::CreateForLoading(saved.Target());
        auto source = std::make_unique<ProfilerOutputVTrace>(transfers, *store,
                                                             fromArchive ? saved.Archive() : saved.Folder());
        while (source->GetState() == ProfilerDataServer::State::FileReading)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (source->GetState() != ProfilerDataServer::State::FileLoaded)
            state.SkipWithError("the saved session did not load");
        state.PauseTiming();
        source.reset();
        store.reset();
        std::filesystem::remove_all(saved.Target().GetSTDPath());
        state.ResumeTiming();
    }
    saved.SetCounters(state);
}

void BM_OpenSavedArchive(benchmark::State& state) {
    Open(state, true);
}
void BM_OpenSavedFolder(benchmark::State& state) {
    Open(state, false);
}

// The copy alone: every table file out of the archive into a new folder, as the source copies
// them before the load.
void BM_CopyOutOfArchive(benchmark::State& state) {
    SavedSession const saved(state.range(0));
    for (auto _ : state) {
        std::unique_ptr<FileSystemZip> zip = FileSystemZip::Create(saved.Archive());
        for (URI const& uri : zip->FindFiles("bin;osbin")) {
            if (!zip->CopyToFile(uri, saved.Target().GetChildFile(uri.path)))
                state.SkipWithError("a table could not be copied");
        }
        state.PauseTiming();
        std::filesystem::remove_all(saved.Target().GetSTDPath());
        state.ResumeTiming();
    }
    saved.SetCounters(state);
}

// ProfilerData::LoadDataFromCache over tables already copied: what the bucket count costs.
void BM_LoadCopiedTables(benchmark::State& state) {
    SavedSession const saved(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<ProfilerData> store = ProfilerData::CreateForLoading(saved.Target());
        saved.Folder().CopyTo(saved.Target());
        state.ResumeTiming();
        if (!store->LoadDataFromCache())
            state.SkipWithError("the copied tables did not load");
        state.PauseTiming();
        store.reset();
        std::filesystem::remove_all(saved.Target().GetSTDPath());
        state.ResumeTiming();
    }
    saved.SetCounters(state);
}

// Wall-clock time: the work runs on the source's thread, and the rates are bytes per second of it.
BENCHMARK(BM_OpenSavedArchive)->Arg(10)->Arg(100)->Arg(1000)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenSavedFolder)->Arg(10)->Arg(100)->Arg(1000)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CopyOutOfArchive)->Arg(10)->Arg(100)->Arg(1000)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadCopiedTables)->Arg(10)->Arg(100)->Arg(1000)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kesh

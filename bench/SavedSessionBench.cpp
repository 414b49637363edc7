// Opening a saved session of about 100 MB cut into more or fewer one-second buckets: the
// saved-session source copying the table files out of a ".vtr" archive (or a saved folder)
// into a new cache folder and loading them, until it reports the session loaded; and the copy
// and the load of the copied tables alone, against the bucket count. Then an archive of
// 25,000 to 100,000 small entries, opened the same way: the time should grow with the count,
// not with its square (goal: 100,000 entries in 5 s at most).
#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerOutputVTrace.h"

#include "kesh-core/FileSystem/FileSystemDirectory.h"
#include "kesh-core/FileSystem/FileSystemZip.h"
#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include "BenchCacheFolder.h"

#include <benchmark/benchmark.h>
#include <zip.h>

#include <chrono>
#include <cstring>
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
            if (zip->CopyToFile(uri, saved.Target().GetChildFile(uri.path), {}) != CopyResult::Copied)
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

// The used bytes of a table file of the store: its header and the rows it counts (the rest of
// its last page is zeros that a saved session need not carry); the whole file for others.
std::vector<uint8_t> UsedBytes(File const& file, String const& relativePath) {
    std::vector<uint8_t> bytes = *file.ReadAsBinary();
    std::string const path = relativePath.GetStdString();
    std::string const name = path.substr(path.rfind('/') + 1);
    bool const owned = name.starts_with("ActivityChannel-") || name.starts_with("Counter-");
    uint64_t rowSize = 0;
    if (name.starts_with("Counter-") || name.starts_with("Live"))
        rowSize = 16;
    else if (name.starts_with("ActivityChannel-") || name == "Flows.bin")
        rowSize = 24;
    else if (name == "Markers.bin")
        rowSize = 72;
    if (rowSize == 0 || bytes.size() < 16)
        return bytes;
    uint64_t rows = 0;
    std::memcpy(&rows, bytes.data() + 8, sizeof(rows));
    bytes.resize(std::min<uint64_t>(bytes.size(), (owned ? 24 : 16) + rows * rowSize));
    return bytes;
}

// A saved session of `entries` entries or a few more: the session-wide tables and "Global/"
// of a recorded session, and its one-second bucket of eight channels repeated over as many
// seconds as the count asks, each table cut to its used bytes. Written with the program's own
// archive writer, each distinct table deflated once.
struct ManyEntrySession {
    explicit ManyEntrySession(int64_t entries) {
        {
            std::unique_ptr<ProfilerData> store = ProfilerData::Create(temporary.Store());
            store->AddCounter(1, "Load", 0);
            for (uint16_t channel = 0; channel < 8; ++channel) {
                store->AddActivityChannel(channel, "Thread", 0);
                store->ActivityStarted(channel, 1, Time(kSecond + channel), "Job", 0);
                store->ActivityStopped(channel, 1, Time(kSecond + 1000 + channel));
            }
            store->AddCounterValue(1, Time(kSecond + 5), 1.0f);
        }
        std::vector<std::pair<String, ZipDeflatedEntry>> shared;
        std::vector<std::pair<String, ZipDeflatedEntry>> bucket;
        for (URI const& uri : FileSystemDirectory::Create(temporary.Store())->FindFiles("bin;osbin")) {
            ZipDeflatedEntry entry;
            ZipDeflatedEntry::Deflate(UsedBytes(temporary.Store().GetChildFile(uri.path), uri.path), entry);
            std::string const path = uri.path.GetStdString();
            if (path.rfind("1000000000-2000000000/", 0) == 0)
                bucket.emplace_back(String(path.substr(path.find('/') + 1)), std::move(entry));
            else
                shared.emplace_back(uri.path, std::move(entry));
        }
        String failure;
        std::unique_ptr<ZipWriter> writer = ZipWriter::Create(String(Archive().GetSTDPath()), failure);
        for (auto const& [name, entry] : shared)
            writer->AddDeflatedEntry(name, entry, failure);
        int64_t const seconds = (entries - static_cast<int64_t>(shared.size())) / static_cast<int64_t>(bucket.size()) + 1;
        for (int64_t second = 1; second <= seconds; ++second) {
            std::string const folder = std::to_string(second * kSecond) + "-" + std::to_string((second + 1) * kSecond) + "/";
            for (auto const& [name, entry] : bucket)
                writer->AddDeflatedEntry(String(folder + name.GetStdString()), entry, failure);
        }
        if (!writer->Finish(failure))
            writeFailure = failure.GetStdString();
        count = static_cast<int64_t>(shared.size()) + seconds * static_cast<int64_t>(bucket.size());
    }

    File Archive() const { return File(String(temporary.path + "Many.vtr")); }
    File Target() const { return File(String(temporary.path + "Loaded/")); }

    bench::CacheFolder temporary;
    int64_t count = 0;
    std::string writeFailure;  // empty when the archive was written
};

void BM_OpenArchiveOfManyEntries(benchmark::State& state) {
    ManyEntrySession const saved(state.range(0));
    if (!saved.writeFailure.empty()) {
        state.SkipWithError(("the archive could not be written: " + saved.writeFailure).c_str());
        return;
    }
    TransferManagerMemory transfers;
    std::chrono::steady_clock::duration opening{};
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        std::unique_ptr<ProfilerData> store = ProfilerData::CreateForLoading(saved.Target());
        auto source = std::make_unique<ProfilerOutputVTrace>(transfers, *store, saved.Archive());
        while (source->GetState() == ProfilerDataServer::State::FileReading)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        opening += std::chrono::steady_clock::now() - start;
        if (source->GetState() != ProfilerDataServer::State::FileLoaded) {
            state.SkipWithError(("the saved session did not load: " + source->GetDetailedServerState().GetStdString()).c_str());
            break;
        }
        state.PauseTiming();
        source.reset();
        store.reset();
        std::filesystem::remove_all(saved.Target().GetSTDPath());
        state.ResumeTiming();
    }
    state.counters["entries"] = static_cast<double>(saved.count);
    state.counters["us_per_entry"] = std::chrono::duration<double, std::micro>(opening).count() /
                                     static_cast<double>(saved.count * std::max<int64_t>(state.iterations(), 1));
}

// Wall-clock time: the work runs on the source's thread, and the rates are bytes per second of it.
BENCHMARK(BM_OpenSavedArchive)->Arg(10)->Arg(100)->Arg(1000)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenSavedFolder)->Arg(10)->Arg(100)->Arg(1000)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CopyOutOfArchive)->Arg(10)->Arg(100)->Arg(1000)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenArchiveOfManyEntries)->Arg(25'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LoadCopiedTables)->Arg(10)->Arg(100)->Arg(1000)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kesh

#include "kesh-core/FileSystem/ZipArchive.h"

#include "BenchScratchFolder.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kesh {
namespace {

// A small table file as a saved session holds thousands of them.
std::vector<uint8_t> MakeEntry(int number) {
    std::vector<uint8_t> bytes(512);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((i * 31 + static_cast<size_t>(number) * 7) % 251);
    return bytes;
}

String EntryName(int number) {
    return String("Data/") + String(number) + "/Activities.bin";
}

// Appends the N-th entry to an archive of N-1 entries: the cost of each file a session save
// writes once the archive is that large. Entries already stored are not copied, but the
// whole central directory is read and written again.
void BM_ZipAppendNthEntry(benchmark::State& state) {
    int const count = static_cast<int>(state.range(0));
    bench::ScratchFolder const folder;
    std::string const base = folder.path + "base.vtr";
    std::string const work = folder.path + "work.vtr";
    String failure;
    for (int number = 1; number < count; ++number) {
        if (!AppendZipEntry(String(base), EntryName(number), MakeEntry(number), failure)) {
            state.SkipWithError(failure.GetCString());
            return;
        }
    }
    std::vector<uint8_t> const last = MakeEntry(count);
    for (auto _ : state) {
        state.PauseTiming();
        if (count > 1)
            std::filesystem::copy_file(base, work, std::filesystem::copy_options::overwrite_existing);
        else
            std::filesystem::remove(work);
        state.ResumeTiming();
        if (!AppendZipEntry(String(work), EntryName(count), last, failure)) {
            state.SkipWithError(failure.GetCString());
            return;
        }
    }
    state.counters["archive_bytes"] = static_cast<double>(std::filesystem::file_size(work));
}
BENCHMARK(BM_ZipAppendNthEntry)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh

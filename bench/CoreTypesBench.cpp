/*
 * Times a clock read, a character count over mixed one- and two-byte text, and building a String
 * from UTF-16, with inputs built outside the timed loops.
 */
#include "kesh-core/String.h"
#include "kesh-core/Time.h"

#include <benchmark/benchmark.h>

namespace kesh {
namespace {

// The library stamps every record with Now: one clock read and a subtraction.
void BM_TimeNow(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(Time::Now());
}
BENCHMARK(BM_TimeNow);

void BM_StringCountCharacters(benchmark::State& state) {
    String text;
    // Every third character takes two bytes: a range of 16 gives 6 * 2 + 10 = 22 bytes.
    for (int i = 0; i < state.range(0); ++i)
        text += i % 3 == 0 ? "\xC3\xA9" : "a";
    for (auto _ : state)
        benchmark::DoNotOptimize(text.GetNumCharacters());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.GetNumBytes()));
}
BENCHMARK(BM_StringCountCharacters)->Range(16, 4096);

void BM_StringFromUTF16(benchmark::State& state) {
    // Only a pointer reaches String, so the fill must be non-zero.
    std::u16string const units(static_cast<size_t>(state.range(0)), u'\u00e9');
    for (auto _ : state)
        benchmark::DoNotOptimize(String(units.c_str()));
}
BENCHMARK(BM_StringFromUTF16)->Range(16, 4096);

}  // namespace
}  // namespace kesh

// The live stream decoder, fed the bytes a connected program sends, cut into passes at
// arbitrary points: nothing is read past what arrived, every byte is counted once, and the
// outcome and the stored time bounds don't depend on where the stream was cut. The read
// thread's bound on the backlog frames the same cuts: below the bound it keeps every byte in
// order (but a last message not yet whole), and past a small one the records it drops don't
// depend on the cuts either.
#include "fuzz/FuzzSupport.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/TCP/BacklogBound.h"
#include "viewer/data/TCP/TCPDataProcessor.h"
#include "kesh-core/IO/OutputStreamMemory.h"
#include "kesh-core/ProductInfo.h"

#include "VeApi/NetworkMessageLayout.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace kesh {
namespace {

class ChunkFeeder : public ITCPReceivedData {
public:
    std::vector<uint8_t> GetAvailableData(std::vector<uint8_t> spare) override {
        spare.clear();
        if (!chunks.empty()) {
            // Exactly the chunk's size, so that AddressSanitizer sees any read past it.
            spare.shrink_to_fit();
            spare.assign(chunks.front().begin(), chunks.front().end());
            chunks.pop_front();
        }
        return spare;
    }

    std::deque<std::vector<uint8_t>> chunks;
};

struct Outcome {
    TCPDataProcessor::Status status;
    int64_t minTime;
    int64_t maxTime;
};

Outcome Decode(std::string const& folder, std::deque<std::vector<uint8_t>> chunks) {
    std::unique_ptr<ProfilerData> store = ProfilerData::Create(File(String(folder)));
    KESH_FUZZ_CHECK(store != nullptr);
    ChunkFeeder feeder;
    uint64_t sent = 0;
    for (auto const& chunk : chunks)
        sent += chunk.size();
    feeder.chunks = std::move(chunks);
    // A clock that stands still: how far ahead a time may be must not depend on how long
    // each cut took.
    TCPDataProcessor processor(feeder, *store, [] { return Time(0); });
    uint64_t taken = 0;
    while (!feeder.chunks.empty())
        taken += processor.ProcessNewData();
    KESH_FUZZ_CHECK(processor.ProcessNewData() == 0);
    KESH_FUZZ_CHECK(taken == sent);
    return {processor.GetStatus(), store->minTime.load(), store->maxTime.load()};
}

// What the bound kept of the chunks, and how many records it dropped.
struct Framed {
    std::vector<uint8_t> kept;
    uint64_t dropped;
};

Framed Frame(size_t bound, std::deque<std::vector<uint8_t>> const& chunks) {
    BacklogBound backlog(bound);
    OutputStreamMemory untaken;
    uint64_t dropped = 0;
    for (auto const& chunk : chunks)
        dropped += backlog.Append(chunk.data(), chunk.size(), untaken);
    KESH_FUZZ_CHECK(dropped == backlog.GetDropped());
    return {untaken.GetData(), dropped};
}

void CheckBacklog(std::vector<uint8_t> const& stream, std::deque<std::vector<uint8_t>> const& cut) {
    Framed const roomy = Frame(stream.size() + 1, cut);
    KESH_FUZZ_CHECK(roomy.dropped == 0);
    KESH_FUZZ_CHECK(roomy.kept.size() <= stream.size() &&
                    stream.size() - roomy.kept.size() < NetworkMessages::kMaxRecordSize);
    KESH_FUZZ_CHECK(std::equal(roomy.kept.begin(), roomy.kept.end(), stream.begin()));
    constexpr size_t kSmallBound = 64;
    Framed const whole = Frame(kSmallBound, {stream});
    Framed const pieces = Frame(kSmallBound, cut);
    KESH_FUZZ_CHECK(whole.dropped == pieces.dropped);
    KESH_FUZZ_CHECK(pieces.kept.size() <= stream.size());
}

}  // namespace
}  // namespace kesh

// The first byte seeds the cut points; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    fuzz::DiscardLogLines();
    static bool const versioned = (ProductInfo::SetCurrent(ProductInfo::GetViewer()), true);
    (void)versioned;
    if (size == 0)
        return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    std::vector<uint8_t> const stream(data + 1, data + size);

    std::deque<std::vector<uint8_t>> cut;
    size_t at = 0;
    while (at < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        size_t const length = std::min<size_t>(stream.size() - at, (seed >> 16) % 40);
        cut.emplace_back(stream.begin() + static_cast<ptrdiff_t>(at),
                         stream.begin() + static_cast<ptrdiff_t>(at + length));
        at += length;
    }

    CheckBacklog(stream, cut);

    std::string const& scratch = fuzz::GetScratchFolder();
    std::filesystem::remove_all(scratch + "whole");
    std::filesystem::remove_all(scratch + "cut");
    Outcome const whole = Decode(scratch + "whole/", {stream});
    Outcome const pieces = Decode(scratch + "cut/", std::move(cut));
    KESH_FUZZ_CHECK(whole.status == pieces.status);
    KESH_FUZZ_CHECK(whole.minTime == pieces.minTime && whole.maxTime == pieces.maxTime);
    return 0;
}

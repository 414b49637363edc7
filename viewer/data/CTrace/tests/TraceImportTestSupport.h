#pragma once

#include "viewer/data/CTrace/TraceEventImport.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/tests/DataStoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

namespace kesh::test {

// What an import put into its store, one line per row, in the order the tables hold them:
//   "channel <id> <name>", "counter <id> <name>",
//   "activity <channel> <name> <start>+<duration> L<level>" (nanoseconds),
//   "value <counter> @<time> <value>", "flow <channel> L<level> @<time> -> <channel> L<level> @<time>",
//   "marker @<time> <text>"
// Activities, values and flows go bucket by bucket in creation order, "Global/" last.
struct StoreLines {
    std::vector<std::string> channels, counters, activities, values, flows, markers;
};

struct ImportOutcome {
    bool imported = false;
    std::vector<std::string> progress;  // every text published, in order
    std::vector<std::string> log;       // every line's text, with its indentation
};

class TraceImportTest : public DataStoreTest {
protected:
    File WriteTrace(std::string const& text, char const* name = "trace.json") {
        File const file = temporary.Child(name);
        EXPECT_TRUE(file.ReplaceContents(text.data(), text.size()));
        return file;
    }
    // A trace file of the events, given as the text inside the "traceEvents" array.
    File WriteEvents(std::string const& events) { return WriteTrace("{\"traceEvents\":[" + events + "]}"); }

    // `stopWhen` is the stop test, given the texts published so far.
    ImportOutcome Import(File const& file, std::function<bool(std::vector<std::string> const&)> stopWhen = {}) {
        NewStore();
        ImportOutcome outcome;
        LogCapture capture;
        outcome.imported = ImportTraceEvents(
            *store, file, [&](String const& text) { outcome.progress.push_back(text.GetStdString()); },
            [&] { return stopWhen && stopWhen(outcome.progress); }, writeInBulk);
        for (size_t i = 0; i < capture.texts.size(); ++i) {
            std::string const& prefix = capture.prefixes[i];
            // The indentation of open scopes follows the six-character tag.
            size_t const tagEnd = prefix.find("] ");
            std::string const indentation =
                tagEnd == std::string::npos ? std::string() : prefix.substr(std::min(prefix.size(), tagEnd + 2 + 6));
            outcome.log.push_back(indentation + capture.texts[i]);
        }
        return outcome;
    }

    // A new store for every import, in a cache folder of its own.
    void NewStore() {
        std::string const cache = "Cache" + std::to_string(++stores) + "/";
        store = ProfilerData::Create(temporary.Child(cache.c_str()));
        ASSERT_NE(store, nullptr);
        store->uploadBudget = Time::Max();
    }

    StoreLines Describe() {
        StoreLines lines;
        ProfilerData& data = *store;
        auto name = [&](uint32_t offset) {
            return std::string(MappedStringsArray::ResolveName(data.strings.GetMapping()->GetData(),
                                                               data.strings.GetUsedSize(), offset));
        };
        auto rows = [](auto& table) {
            table.Refresh();
            auto const view = table.GetReadView().rows;
            return std::vector<std::decay_t<decltype(view[0])>>(view.begin(), view.end());
        };
        for (LiveActivityChannel const& row : rows(data.liveChannels))
            lines.channels.push_back("channel " + std::to_string(row.channelID) + " " + name(row.nameOffset));
        for (LiveCounter const& row : rows(data.liveCounters))
            lines.counters.push_back("counter " + std::to_string(row.counterID) + " " + name(row.nameOffset));
        std::vector<DataBucket*> buckets;
        for (auto const& bucket : data.buckets)
            buckets.push_back(bucket.get());
        buckets.push_back(data.globalBucket.get());
        for (DataBucket* bucket : buckets) {
            int64_t const base = bucket->timespan.start.GetNanos();
            for (ActivityChannelData& channel : bucket->activityChannels) {
                for (ActivityValue const& row : rows(channel.named))
                    lines.activities.push_back("activity " + std::to_string(channel.channelID) + " " +
                                               name(row.nameOffset) + " " + std::to_string(row.start) + "+" +
                                               std::to_string(row.duration) + " L" + std::to_string(row.level));
            }
            for (CounterData& counter : bucket->counters) {
                for (CounterValue const& row : rows(counter.values)) {
                    std::ostringstream value;
                    value << row.value;
                    lines.values.push_back("value " + std::to_string(counter.counterID) + " @" +
                                           std::to_string(base + row.time) + " " + value.str());
                }
            }
            for (FlowValue const& row : rows(bucket->flows))
                lines.flows.push_back("flow " + std::to_string(row.startChannelID) + " L" +
                                      std::to_string(row.startLevel) + " @" + std::to_string(row.startTime) + " -> " +
                                      std::to_string(row.stopChannelID) + " L" + std::to_string(row.stopLevel) +
                                      " @" + std::to_string(row.stopTime));
            for (MarkerValue const& row : rows(bucket->markers))
                lines.markers.push_back("marker @" + std::to_string(base + row.time) + " " + std::string(row.GetText()));
        }
        return lines;
    }

    std::unique_ptr<ProfilerData> store;
    int stores = 0;
    // How the imports of this test write their activities (ImportTraceEvents).
    bool writeInBulk = true;
};

}  // namespace kesh::test

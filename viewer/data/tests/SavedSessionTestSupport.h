#pragma once

#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerDataReader.h"

#include "kesh-core/FileSystem/FileSystemDirectory.h"
#include "kesh-core/FileSystem/FileSystemZip.h"
#include "kesh-core/IO/File.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kesh::test {

// A session of a few seconds stored by the session store in `folder`: a counter, two
// channels, a recurring and named activities nested in each second, and one activity that
// crosses a second boundary (stored in "Global/").
inline void RecordSession(File const& folder) {
    constexpr int64_t second = 1'000'000'000;
    std::unique_ptr<ProfilerData> store = ProfilerData::Create(folder);
    ASSERT_NE(store, nullptr);
    store->AddCounter(3, "frame time", 0);
    store->AddActivityChannel(1, "Main", 0);
    store->AddActivityChannel(2, "Worker", 0x112233);
    store->AddRecurringActivity(0, "Tick", 0);
    for (int64_t s = 1; s <= 4; ++s) {
        store->AddCounterValue(3, Time(s * second + 10), static_cast<float>(s));
        store->ActivityStarted(1, 7, Time(s * second), "Frame", 0);
        store->ActivityStarted(1, 8, Time(s * second + 100), 0u);
        store->ActivityStopped(1, 8, Time(s * second + 200));
        store->ActivityStopped(1, 7, Time(s * second + second / 2));
    }
    store->ActivityStarted(2, 1, Time(2 * second + 900), "Load", 0);
    store->ActivityStopped(2, 1, Time(3 * second + 100));
}

// The table files of the session in `folder`, as a saved session lists them.
inline std::vector<URI> SessionFiles(File const& folder) {
    return FileSystemDirectory::Create(folder)->FindFiles("bin;osbin");
}

// The session's table files saved into a ".vtr" archive through the zip file system, as the
// application saves a session.
inline void SaveAsArchive(File const& folder, File const& archive) {
    std::unique_ptr<FileSystemZip> zip = FileSystemZip::Create(archive, FileSystemCreation::CreateIfMissing);
    ASSERT_NE(zip, nullptr);
    for (URI const& uri : SessionFiles(folder)) {
        std::vector<uint8_t> const bytes = folder.GetChildFile(uri.path).ReadAsBinary().value_or(std::vector<uint8_t>{});
        std::unique_ptr<FileSystemOutputStream> output = zip->CreateOutputStream(uri);
        EXPECT_TRUE(output && output->WriteBytes(bytes.data(), bytes.size()) == bytes.size() && output->Close());
    }
}

// What a snapshot shows, line by line: its bounds, the names of its channels, counters and
// recurring activities, and per bucket the rows of the visible channels and counters.
inline std::vector<std::string> Describe(ProfilerDataReader const& reader) {
    std::vector<std::string> lines;
    auto add = [&lines](auto const&... parts) {
        std::string line;
        ((line += parts, line += ' '), ...);
        lines.push_back(line);
    };
    using std::to_string;
    add("bounds", to_string(reader.timeBounds.start.GetNanos()), to_string(reader.timeBounds.end.GetNanos()));
    for (LiveActivityChannel const& channel : reader.liveActivityChannels)
        add("channel", to_string(channel.channelID), std::string(reader.GetName(channel.nameOffset)),
            to_string(channel.depth), to_string(channel.colour));
    for (LiveCounter const& counter : reader.liveCounters)
        add("counter", to_string(counter.counterID), std::string(reader.GetName(counter.nameOffset)));
    for (LiveRecurringActivity const& recurring : reader.liveRecurringActivities)
        add("recurring", std::string(reader.GetName(recurring.nameOffset)));
    for (DataBucketReader const& bucket : reader.buckets) {
        add("bucket", to_string(bucket.timespan.start.GetNanos()), to_string(bucket.timespan.end.GetNanos()));
        for (uint16_t const channelID : reader.filter.activityChannels) {
            DataBucketReader::ActivityData const data = bucket.GetActivityData(channelID);
            for (RecurringActivityValue const& row : data.recurringActivities)
                add("recurring row", to_string(channelID), to_string(row.start), to_string(row.duration),
                    to_string(row.recurringID), to_string(row.level));
            for (ActivityValue const& row : data.activities)
                add("row", to_string(channelID), to_string(row.start), to_string(row.duration), to_string(row.level),
                    std::string(reader.GetName(row.nameOffset)));
        }
        for (uint16_t const counterID : reader.filter.counters) {
            auto const values = bucket.counterValues.find(counterID);
            if (values == bucket.counterValues.end())
                continue;
            for (CounterValue const& value : values->second)
                add("value", to_string(counterID), to_string(value.time), to_string(value.value));
        }
    }
    return lines;
}

}  // namespace kesh::test

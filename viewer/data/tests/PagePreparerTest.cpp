#include "viewer/data/ProfilerData.h"
#include "viewer/data/tests/DataStoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kesh::test {
namespace {

class PagePreparerTest : public DataStoreTest {
protected:
    // Nested pairs on two channels over two seconds, a counter value every tenth pair and one
    // activity across the second boundary: tables of several MiB in each bucket.
    void Write(File const& folder, bool prepareAhead) {
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(folder);
        ASSERT_NE(store, nullptr);
        store->preparePagesAhead = prepareAhead;
        ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
        ASSERT_TRUE(store->AddActivityChannel(2, "Worker", 0));
        ASSERT_TRUE(store->AddCounter(1, "Load", 0));
        uint64_t id = 0;
        ASSERT_TRUE(store->ActivityStarted(1, ++id, Time(kSecond - 10), "Across", 0));
        uint64_t const across = id;
        for (int64_t i = 0; i < kPairs; ++i) {
            int64_t const time = i * (2 * kSecond / kPairs);
            uint16_t const channel = static_cast<uint16_t>(1 + i % 2);
            uint64_t const outer = ++id;
            ASSERT_TRUE(store->ActivityStarted(channel, outer, Time(time), "Outer", 0));
            ASSERT_TRUE(store->ActivityStarted(channel, ++id, Time(time + 1), "Inner", 0));
            ASSERT_TRUE(store->ActivityStopped(channel, id, Time(time + 2)));
            ASSERT_TRUE(store->ActivityStopped(channel, outer, Time(time + 3)));
            if (i % 10 == 0) {
                ASSERT_TRUE(store->AddCounterValue(1, Time(time), static_cast<float>(i)));
            }
        }
        ASSERT_TRUE(store->ActivityStopped(1, across, Time(kSecond + 10)));
    }

    static std::vector<std::string> FilesUnder(std::string const& root) {
        std::vector<std::string> files;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (entry.is_regular_file())
                files.push_back(std::filesystem::relative(entry.path(), root).string());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // An activity table's size for its rows: one page at first, doubling up to 12 MiB, then
    // 12 MiB at a time.
    static uint64_t ActivityTableSize(uint64_t rows) {
        uint64_t size = kCachePageSize;
        while (size < 24 + rows * 24)
            size += std::min<uint64_t>(size, 12582912);
        return size;
    }

    static constexpr int64_t kPairs = 300'000;
};

// Pages made writable ahead of the cursors by the store's preparer are inside the files and
// hold zeros until written: the folder is byte for byte the one the writer leaves alone.
TEST_F(PagePreparerTest, PreparedAheadTheFolderIsTheSameByteForByte) {
    File const ahead = temporary.Child("Ahead/");
    File const alone = temporary.Child("Alone/");
    Write(ahead, true);
    Write(alone, false);

    std::string const aheadPath = std::string(ahead.GetPath().GetView());
    std::string const alonePath = std::string(alone.GetPath().GetView());
    std::vector<std::string> const files = FilesUnder(aheadPath);
    ASSERT_EQ(files, FilesUnder(alonePath));
    for (std::string const& file : files) {
        SCOPED_TRACE(file);
        EXPECT_EQ(ReadBytes(ahead.GetChildFile(String(file))), ReadBytes(alone.GetChildFile(String(file))));
    }
    for (char const* table : {"0-1000000000/ActivityChannel-1.osbin", "1000000000-2000000000/ActivityChannel-2.osbin"}) {
        SCOPED_TRACE(table);
        File const file = ahead.GetChildFile(table);
        uint64_t const rows = RowCountOf(file);
        EXPECT_GT(rows, 140'000u);  // some 3.4 MiB of rows: several batches prepared ahead
        EXPECT_EQ(file.GetFileSize(), ActivityTableSize(rows));
    }
}

}  // namespace
}  // namespace kesh::test

#include "viewer/data/BulkRowWriter.h"
#include "viewer/data/CityHash.h"
#include "viewer/data/DiskFloor.h"
#include "viewer/data/MappedArray.h"
#include "viewer/data/MappedStringsArray.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/tests/DataStoreTestSupport.h"
#include "viewer/data/tests/SmallDisk.h"

#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kesh::test {
namespace {

TEST(CityHashTest, MatchesVersionOneForEveryLengthClass) {
    struct Case {
        std::string text;
        uint64_t expected;
    };
    Case const cases[] = {
        {"", 11160318154034397263ULL},
        {"1", 11413460447292444913ULL},
        {"12", 12074748272894662792ULL},
        {"abc", 4220206313085259313ULL},
        {"1234", 11914632649014994877ULL},
        {"12345678", 7177601938557627951ULL},
        {"123456789", 12390271160407166709ULL},
        {"1234567890abcdef", 10283158570132023530ULL},
        {"4RNfAbDSysH78xK5s", 16686325262955297357ULL},
        {"Some string to be hashed", 3122603809047816403ULL},
        {"1234567890abcdefghijklmnopqrstuvwxyz", 6062807976406716385ULL},
        {"7zxsqkZNsEoNfRz83hct4HH5ytE3SFvx0MX9ACbDDBZhtUcR30pGvmJIPAoXwJCq", 12341453991847893643ULL},
        {"DSDXf2J5gvPZWtzo4qdrdbXw6qGKkVuzrV7zEZA3x6xNnGdQdSTr7YocaJWpgDgzq", 12363235829494951337ULL},
        {"DMqhuXQxgAmJ9EOkT1n2lpzu7YD6zKc6ESSDWfJfohaQDwu0ba61bfGMiuS5GXpr0bIVcCtLwRtIVGmK", 12512298373611890505ULL},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(CityHash64(c.text.data(), c.text.size()), c.expected);
    }
}

TEST(ColourTest, BlendsTowardsWhiteAndHashesNamesWithoutColour) {
    // Channels 0, 128 and 255 in bytes 0, 1, 2; the fourth byte is dropped.
    EXPECT_EQ(ProfilerData::BlendColour(0xAAFF8000, "ignored"), 0x00FFB366u);
    // The empty name hashes to 0x9AE16A3B2F90404F: bytes 0x4F, 0x40, 0x90.
    EXPECT_EQ(ProfilerData::BlendColour(0, ""), 0x00BC8C95u);
    uint32_t const hashed = static_cast<uint32_t>(CityHash64("Render", 6));
    EXPECT_EQ(ProfilerData::BlendColour(0, "Render"), ProfilerData::BlendColour(hashed & 0xFFFFFF, "x"));
}

class CacheTablesTest : public DataStoreTest {};

// Each table type: a new file is exactly one cache page, starts with its magic and has no
// rows; its first row lands right after its header.
template <typename Row>
void CheckNewTable(File const& file, char const* magic, size_t headerSize) {
    SCOPED_TRACE(magic);
    MappedArray<Row> table(file);
    EXPECT_EQ(file.GetFileSize(), kCachePageSize);
    std::vector<uint8_t> bytes = file.ReadAsBinary().value();
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), magic);
    EXPECT_TRUE(std::all_of(bytes.begin() + 4, bytes.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(table.IsOpen());

    Row* row = table.Append();
    ASSERT_NE(row, nullptr);
    std::memset(static_cast<void*>(row), 0xAB, sizeof(Row));
    table.Close();
    bytes = file.ReadAsBinary().value();
    EXPECT_EQ(bytes[headerSize - 1], 0);
    EXPECT_EQ(bytes[headerSize], 0xAB);
    EXPECT_EQ(bytes[headerSize + sizeof(Row) - 1], 0xAB);
    EXPECT_EQ(bytes[headerSize + sizeof(Row)], 0);
    uint64_t count;
    std::memcpy(&count, bytes.data() + 8, sizeof(count));
    EXPECT_EQ(count, 1u);
}

TEST_F(CacheTablesTest, NewTablesAreOnePageWithMagicAndFirstRowAfterHeader) {
    CheckNewTable<LiveCounter>(temporary.Child("a.bin"), "VELC", 16);
    CheckNewTable<LiveActivityChannel>(temporary.Child("b.bin"), "VELA", 16);
    CheckNewTable<LiveRecurringActivity>(temporary.Child("c.bin"), "VELR", 16);
    CheckNewTable<CounterValue>(temporary.Child("d.bin"), "VECV", 24);
    CheckNewTable<RecurringActivityValue>(temporary.Child("e.bin"), "VERA", 24);
    CheckNewTable<ActivityValue>(temporary.Child("f.osbin"), "VEAC", 24);
    CheckNewTable<FlowValue>(temporary.Child("g.bin"), "VEFL", 16);
    CheckNewTable<MarkerValue>(temporary.Child("h.bin"), "VEMA", 16);
}

TEST_F(CacheTablesTest, ExistingFileIsLeftAsItIs) {
    File const file = temporary.Child("Counter-1.bin");
    ASSERT_TRUE(file.ReplaceContents("XXXXYYYY\x02\0\0\0\0\0\0\0", 16));
    MappedArray<LiveCounter> table(file);
    EXPECT_EQ(file.GetFileSize(), 16u);
    EXPECT_EQ(MagicOf(file), "XXXX");
}

TEST_F(CacheTablesTest, EndRowsOfAClosedTableAreReadWithoutOpeningIt) {
    File const file = temporary.Child("Counter-1.bin");
    {
        MappedArray<CounterValue> table(file);
        for (int64_t time : {10, 20, 30})
            *table.Append() = CounterValue{time, static_cast<float>(time), 0};
    }
    MappedArray<CounterValue> table(file);
    std::optional<std::pair<CounterValue, CounterValue>> const rows = table.ReadFirstAndLastRows();
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->first.time, 10);
    EXPECT_EQ(rows->second.time, 30);
    EXPECT_FALSE(table.IsOpen());

    // A count past the file's rows is clamped to them, as a mapping clamps it; no rows, none.
    struct Case {
        char const* name;
        std::function<void(File const&)> make;
        std::optional<int64_t> last;
        char const* logged;  // part of the log line; null for none
    };
    Case const cases[] = {
        {"count past the rows",
         [](File const& f) {
             std::vector<uint8_t> bytes(24 + 2 * sizeof(CounterValue) + 5, 0);
             bytes[8] = 200;
             bytes[24 + sizeof(CounterValue)] = 7;  // the second row's time
             f.ReplaceContents(bytes.data(), bytes.size());
         },
         7, "claims 200 rows but holds 2"},
        {"no rows", [](File const& f) { f.ReplaceContents(std::vector<uint8_t>(24, 0).data(), 24); }, std::nullopt, nullptr},
        {"shorter than its header", [](File const& f) { f.ReplaceContents("VECV", 4); }, std::nullopt, "shorter than its header"},
        {"missing", [](File const&) {}, std::nullopt, "shorter than its header"},
        // Read without blocking, and refused as a mapping would refuse it.
        {"a FIFO", [](File const& f) { ASSERT_EQ(::mkfifo(f.GetSTDPath().c_str(), 0600), 0); }, std::nullopt, "Failed mapping"},
    };
    // Read by the file's path, and by its name in its open folder as a loaded bucket reads it.
    int const folder = ::open(temporary.GetFolder().GetSTDPath().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    int index = 0;
    for (int const folderDescriptor : {-1, folder}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (folderDescriptor < 0 ? " by path" : " in its folder"));
            File const damaged = temporary.Child(("Counter-" + std::to_string(100 + index++) + ".bin").c_str());
            MappedArray<CounterValue> read(damaged);  // creates the file, which the case replaces
            damaged.DeleteFile();
            c.make(damaged);
            LogCapture log;
            std::optional<std::pair<CounterValue, CounterValue>> const found = read.ReadFirstAndLastRows(folderDescriptor);
            EXPECT_EQ(found.has_value(), c.last.has_value());
            if (found && c.last) {
                EXPECT_EQ(found->second.time, *c.last);
            }
            if (c.logged == nullptr) {
                EXPECT_TRUE(log.texts.empty());
            } else {
                ASSERT_EQ(log.texts.size(), 1u);
                EXPECT_NE(log.texts[0].find(c.logged), std::string::npos) << log.texts[0];
            }
        }
    }
    ::close(folder);
}

TEST_F(CacheTablesTest, CounterTableGrowsByItsStepAfterFillingItsFirstPage) {
    File const file = temporary.Child("Counter-3.bin");
    MappedArray<CounterValue> table(file);
    for (int i = 0; i < 1022; ++i)
        ASSERT_NE(table.Append(), nullptr);
    EXPECT_EQ(file.GetFileSize(), 16384u);  // 24 + 1022 x 16 = 16376
    ASSERT_NE(table.Append(), nullptr);
    EXPECT_EQ(file.GetFileSize(), 24576u);
    EXPECT_EQ(table.GetRowCount(), 1023u);
}

TEST_F(CacheTablesTest, ActivityTableDoublesUpTo12MiBStepsAndOldViewsKeepTheirRows) {
    File const file = temporary.Child("ActivityChannel-1.osbin");
    MappedArray<ActivityValue> table(file);
    ASSERT_NE(table.Append(), nullptr);
    table.Refresh();
    MappedArrayView<ActivityValue> const firstView = table.GetReadView();

    std::vector<uint64_t> sizes{file.GetFileSize()};
    int64_t written = 0;
    while (sizes.back() < 29360128) {
        ActivityValue* row = table.Append();
        ASSERT_NE(row, nullptr);
        row->start = ++written;
        // Only a row past the last size's capacity can have grown the file.
        if (table.GetRowCount() > (sizes.back() - 24) / sizeof(ActivityValue))
            sizes.push_back(file.GetFileSize());
    }
    std::vector<uint64_t> expected;
    for (uint64_t size = 16384; size <= 16777216; size *= 2)
        expected.push_back(size);
    expected.push_back(29360128);
    EXPECT_EQ(sizes, expected);

    // The view taken before any growth still reads its one row through its own mapping.
    ASSERT_EQ(firstView.rows.size(), 1u);
    EXPECT_EQ(firstView.rows[0].start, 0);
    EXPECT_EQ(firstView.mapping->GetSize(), 16384u);
}

TEST_F(CacheTablesTest, RefreshKeepsOrReplacesTheReadMapping) {
    MappedArray<CounterValue> table(temporary.Child("Counter-1.bin"));
    table.Append()->time = 1;
    ASSERT_TRUE(table.Refresh());
    MappedArrayView<CounterValue> const before = table.GetReadView();
    ASSERT_EQ(before.rows.size(), 1u);

    // 1. Nothing new: the same view and mapping.
    ASSERT_TRUE(table.Refresh());
    EXPECT_EQ(table.GetReadView().mapping, before.mapping);
    EXPECT_EQ(table.GetReadView().rows.data(), before.rows.data());

    // 2. New rows within the page: the same mapping, more rows; the old view is unchanged.
    table.Append()->time = 2;
    EXPECT_EQ(table.GetReadView().rows.size(), 1u);
    ASSERT_TRUE(table.Refresh());
    EXPECT_EQ(table.GetReadView().mapping, before.mapping);
    EXPECT_EQ(table.GetReadView().rows.size(), 2u);
    EXPECT_EQ(before.rows.size(), 1u);

    // 3. Growth: a new mapping for the view; the old one keeps its rows.
    for (int i = 0; i < 2000; ++i)
        table.Append()->time = 3 + i;
    ASSERT_TRUE(table.Refresh());
    MappedArrayView<CounterValue> const after = table.GetReadView();
    EXPECT_NE(after.mapping, before.mapping);
    EXPECT_EQ(after.rows.size(), 2002u);
    EXPECT_EQ(after.rows[2001].time, 2002);
    EXPECT_EQ(before.rows[0].time, 1);

    // 4. Closed: nothing mapped, the views already given stay valid; reopening sees every row.
    table.Close();
    EXPECT_TRUE(table.GetReadView().rows.empty());
    EXPECT_EQ(after.rows[2001].time, 2002);
    ASSERT_TRUE(table.EnsureMapped());
    EXPECT_EQ(table.GetReadView().rows.size(), 2002u);
}

// The bulk path through a closed table's file and through an open table's mapping leaves
// the bytes of rows appended one by one, across several growths of the file.
TEST_F(CacheTablesTest, RowsAppendedInBulkLeaveTheFileOfAppendingOneByOne) {
    std::vector<ActivityValue> rows(5000);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = {static_cast<int64_t>(i), 7, static_cast<uint8_t>(i), {1, 2, 3}, static_cast<uint32_t>(3 * i)};
    File const single = temporary.Child("Single.osbin");
    {
        MappedArray<ActivityValue> table(single);
        for (ActivityValue const& row : rows)
            *table.Append() = row;
    }
    for (bool const open : {false, true}) {
        SCOPED_TRACE(open ? "open" : "closed");
        File const bulk = temporary.Child(open ? "Open.osbin" : "Closed.osbin");
        {
            MappedArray<ActivityValue> table(bulk);
            ASSERT_TRUE(!open || table.EnsureMapped());
            size_t written = 0;
            // The file is full after 2729 rows (65,536 bytes): the next row grows it.
            for (size_t const count : {size_t{1}, size_t{700}, size_t{2028}}) {
                ASSERT_TRUE(table.AppendRows(rows.data() + written, count));
                written += count;
            }
            EXPECT_EQ(table.IsOpen(), open);
            // Rows appended one by one follow, growing the file, and the read view shows every row.
            for (; written < rows.size(); ++written)
                *table.Append() = rows[written];
            ASSERT_TRUE(table.Refresh());
            MappedArrayView<ActivityValue> const view = table.GetReadView();
            ASSERT_EQ(view.rows.size(), rows.size());
            EXPECT_EQ(std::memcmp(view.rows.data(), rows.data(), rows.size() * sizeof(ActivityValue)), 0);
        }
        EXPECT_EQ(ReadBytes(bulk), ReadBytes(single));
        EXPECT_EQ(RowCountOf(bulk), rows.size());
    }
    EXPECT_EQ(single.GetFileSize(), 131072u);
}

// Names reserved, then written in runs, between names appended at once, give the table the
// same names would give by Append: the same offsets, bytes, growth and size limit.
TEST_F(CacheTablesTest, ReservedNamesGiveTheTableOfAppendedOnes) {
    LogCapture log;
    uint64_t const limit = 3 * kCachePageSize;
    MappedStringsArray appended(temporary.Child("Appended/Strings.bin"), limit);
    MappedStringsArray reserved(temporary.Child("Reserved/Strings.bin"), limit);
    std::string run;
    uint64_t runOffset = 0;
    for (int i = 0; i < 60; ++i) {
        // Every seventh name is appended at once; one is empty; the last ones pass the limit.
        std::string const name = i == 5 ? "" : std::string(900 + i, static_cast<char>('a' + i % 26));
        std::optional<uint32_t> const expected = appended.Append(name);
        if (i % 7 == 0) {
            ASSERT_TRUE(reserved.WriteReserved(runOffset, run.data(), run.size()));
            run.clear();
            EXPECT_EQ(reserved.Append(name), expected);
            continue;
        }
        std::optional<uint32_t> const offset = reserved.Reserve(name.size());
        ASSERT_EQ(offset, expected);
        if (!offset || *offset == 0)
            continue;
        if (run.empty())
            runOffset = *offset;
        run += name + '\0';
    }
    ASSERT_TRUE(reserved.WriteReserved(runOffset, run.data(), run.size()));
    ASSERT_TRUE(reserved.FinishReserved());
    EXPECT_EQ(reserved.GetUsedSize(), appended.GetUsedSize());
    EXPECT_EQ(ReadBytes(temporary.Child("Reserved/Strings.bin")), ReadBytes(temporary.Child("Appended/Strings.bin")));
    EXPECT_EQ(log.texts.size(), 2u);  // the limit, once per table
}

TEST_F(CacheTablesTest, StringsLayoutAndReopenedWritePositions) {
    File const file = temporary.Child("Strings.bin");
    {
        MappedStringsArray strings(file);
        EXPECT_EQ(strings.GetUsedSize(), 1u);
        EXPECT_EQ(strings.Append("", 0), 0u);
        EXPECT_EQ(strings.GetUsedSize(), 1u);
        EXPECT_EQ(strings.Append("a"), 1u);
        EXPECT_EQ(strings.Append("bc"), 3u);
        EXPECT_EQ(strings.GetUsedSize(), 6u);
        EXPECT_EQ(MappedStringsArray::ResolveName(strings.GetMapping()->GetData(), strings.GetUsedSize(), 3), "bc");
    }
    std::vector<uint8_t> const bytes = ReadBytes(file);
    ASSERT_EQ(bytes.size(), kCachePageSize);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7), (std::vector<uint8_t>{0, 'a', 0, 'b', 'c', 0, 0}));
    EXPECT_EQ(MappedStringsArray(file).GetUsedSize(), 6u);

    // A table without names reopens at 2: its first name then starts at offset 2.
    File const empty = temporary.Child("Empty/Strings.bin");
    { MappedStringsArray created(empty); }
    MappedStringsArray reopened(empty);
    EXPECT_EQ(reopened.GetUsedSize(), 2u);
    EXPECT_EQ(reopened.Append("x"), 2u);
}

TEST_F(CacheTablesTest, StringsGrowByOnePageAndOldMappingsKeepTheirNames) {
    File const file = temporary.Child("Strings.bin");
    MappedStringsArray strings(file);
    std::string const name(1000, 'n');
    std::shared_ptr<MappedFile> const first = strings.GetMapping();
    uint32_t offset = 0;
    for (int i = 0; i < 17; ++i)
        offset = strings.Append(name).value();
    EXPECT_EQ(offset, 1u + 16 * 1001);
    EXPECT_EQ(file.GetFileSize(), 2 * kCachePageSize);
    EXPECT_EQ(MappedStringsArray::ResolveName(first->GetData(), 1002, 1), name);
}

TEST_F(CacheTablesTest, StringsStopAtTheOffsetLimitWithOneLogLine) {
    LogCapture log;
    // A limit of two pages stands for 4 GiB.
    MappedStringsArray strings(temporary.Child("Strings.bin"), 2 * kCachePageSize);
    std::string const name(1000, 'n');
    uint32_t lastOffset = 0;
    for (int i = 0; i < 32; ++i)
        lastOffset = strings.Append(name).value();
    EXPECT_EQ(lastOffset, 1u + 31 * 1001);
    // Would end past the limit: refused, so the session takes no more data.
    EXPECT_EQ(strings.Append(name), std::nullopt);
    EXPECT_EQ(strings.Reserve(name.size()), std::nullopt);
    EXPECT_EQ(strings.Append("ab"), lastOffset + 1001);  // a shorter name still fits
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_NE(log.texts[0].find("the session takes no more data"), std::string::npos) << log.texts[0];
    EXPECT_LE(strings.GetUsedSize() + 1u, 2 * kCachePageSize);
}

// Every table stops at the size a saved session can hold, whichever way its rows come: a
// session then takes no more data instead of growing a table that would never open again.
// The tables are sparse files a page short of the limit, which cost no disk.
TEST_F(CacheTablesTest, TablesStopAtTheSavedSessionLimitWithOneLogLine) {
    constexpr uint64_t kHeader = ActivityValue::kLayout.headerSize;
    constexpr uint64_t kRow = sizeof(ActivityValue);
    constexpr uint64_t kMostRows = (kMaxTableFileSize - kHeader) / kRow;
    uint64_t const startSize = kMaxTableFileSize - kCachePageSize;
    uint64_t const startRows = (startSize - kHeader) / kRow - 1;
    enum class Way { OneByOne, InBulkOpen, InBulkClosed };
    for (Way const way : {Way::OneByOne, Way::InBulkOpen, Way::InBulkClosed}) {
        SCOPED_TRACE(static_cast<int>(way));
        File const file = temporary.Child(
            ("Limit" + std::to_string(static_cast<int>(way)) + "/ActivityChannel-1.osbin").c_str());
        ASSERT_TRUE(file.GetFolder().Create());
        {
            int const descriptor = ::open(file.GetSTDPath().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(descriptor, 0);
            ASSERT_EQ(::ftruncate(descriptor, static_cast<off_t>(startSize)), 0);
            ASSERT_EQ(::pwrite(descriptor, "VEAC", 4, 0), 4);
            ASSERT_EQ(::pwrite(descriptor, &startRows, 8, 8), 8);
            ::close(descriptor);
        }
        MappedArray<ActivityValue> table(file);
        LogCapture log;
        uint64_t const room = kMostRows - startRows;
        std::vector<ActivityValue> const rows(room + 1);
        switch (way) {
            case Way::OneByOne: {
                uint64_t appended = 0;
                while (table.Append() != nullptr && appended <= room)
                    ++appended;
                EXPECT_EQ(appended, room);
                EXPECT_EQ(table.Append(), nullptr);
                break;
            }
            case Way::InBulkOpen:
                ASSERT_TRUE(table.EnsureMapped());
                [[fallthrough]];
            case Way::InBulkClosed:
                EXPECT_FALSE(table.AppendRows(rows.data(), room + 1));
                EXPECT_TRUE(table.AppendRows(rows.data(), room));
                EXPECT_FALSE(table.AppendRows(rows.data(), 1));
                break;
        }
        table.Close();
        EXPECT_LE(file.GetFileSize(), kMaxTableFileSize);
        ASSERT_TRUE(table.EnsureMapped());
        EXPECT_EQ(table.GetRowCount(), kMostRows);
        ASSERT_EQ(log.texts.size(), 1u);
        EXPECT_NE(log.texts[0].find("has reached 4294967296 bytes, the most a saved session can hold; the session "
                                    "takes no more data."),
                  std::string::npos)
            << log.texts[0];
    }
}

TEST(ResolveNameTest, NeverReadsPastTheUsedPart) {
    uint8_t const strings[] = {0, 'a', 0, 'b', 'c'};  // "bc" lacks its terminator
    struct Case {
        uint32_t usedSize;
        uint32_t offset;
        std::string_view expected;
    };
    Case const cases[] = {{3, 0, ""}, {3, 1, "a"}, {3, 2, ""}, {3, 3, ""}, {5, 3, ""}, {5, 9, ""}, {5, 1, "a"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(MappedStringsArray::ResolveName(strings, c.usedSize, c.offset), c.expected);
    }
}

// A write that runs out of room (a full disk, stood in for by a file size limit) is cut short
// and then refused: the log names the system's cause, never one left over from an earlier call.
TEST_F(CacheTablesTest, AWriteThatRunsOutOfRoomLogsTheSystemsCause) {
    File const file = temporary.Child("ActivityChannel-5.osbin");
    MappedArray<ActivityValue> table(file);
    ASSERT_TRUE(table.EnsureMapped());
    uint64_t const size = std::filesystem::file_size(file.GetSTDPath());
    std::vector<ActivityValue> const rows((size - ActivityValue::kLayout.headerSize) / sizeof(ActivityValue));
    ASSERT_GT(rows.size(), 4u);

    rlimit const previous = [] { rlimit limit{}; getrlimit(RLIMIT_FSIZE, &limit); return limit; }();
    auto const previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = size / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    LogCapture log;
    errno = ENOENT;
    bool const appended = table.AppendRows(rows.data(), rows.size());
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(appended);
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_NE(log.texts[0].find("ActivityChannel-5.osbin"), std::string::npos) << log.texts[0];
    EXPECT_TRUE(log.texts[0].ends_with(std::strerror(EFBIG))) << log.texts[0];
    EXPECT_EQ(table.GetRowCount(), 0u);
}

// The disk's floor refuses the tables of a new second's counters: one line says so, not one
// or two for every table refused, whether the rows come in bulk (as a live session stores
// them) or one by one.
TEST_F(CacheTablesTest, TablesTheDisksFloorRefusesAreLoggedOnce) {
    constexpr uint16_t kCounters = 100;
    for (bool const inBulk : {true, false}) {
        SCOPED_TRACE(inBulk ? "in bulk" : "one by one");
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(temporary.Child(inBulk ? "Bulk/" : "Rows/"));
        ASSERT_TRUE(store);
        for (uint16_t id = 0; id < kCounters; ++id)
            ASSERT_TRUE(store->AddCounter(id, "Counter " + std::to_string(id), 0));
        ASSERT_TRUE(store->AddCounterValue(0, Time(1), 1.0f));
        BulkRowWriter bulk(store->strings);
        store->GatherRowsInto(inBulk ? &bulk : nullptr);
        DiskFloor::SetFixedFloor(uint64_t{1} << 62);
        LogCapture log;
        for (uint16_t id = 1; id < kCounters; ++id)
            store->AddCounterValue(id, Time(2), 1.0f);
        if (inBulk) {
            EXPECT_FALSE(bulk.Flush());
        }
        store->GatherRowsInto(nullptr);
        DiskFloor::SetFixedFloor(std::nullopt);
        EXPECT_EQ(log.texts.size(), 1u) << testing::PrintToString(log.texts);
        ASSERT_FALSE(log.texts.empty());
        EXPECT_TRUE(log.texts[0].starts_with("Disk full: writing '")) << log.texts[0];
        EXPECT_TRUE(DiskFloor::TakeDiskFullOfThread());
    }
}

// On a file system that fills up, a table's growth fails, and so does a name's, as errors
// naming the system's cause: the rows and names written before stay intact, and no write
// through a mapping ever lands on a page the disk has no block for (which would kill the
// process). Without a floor, so that the disk itself runs out.
TEST_F(CacheTablesTest, TablesOnAFullDiskFailToGrowInsteadOfFaulting) {
    KESH_ON_SMALL_DISK(folder, 1 << 20);
    DiskFloor::SetFixedFloor(kToTheLastByte.floor);
    {
        MappedArray<CounterValue> table(File(String(folder + "Counter-1.bin")));
        LogCapture log;
        uint64_t rows = 0;
        while (CounterValue* row = table.Append()) {
            row->time = static_cast<int64_t>(++rows);
            ASSERT_LT(rows, uint64_t{1} << 20) << "the disk never filled";
        }
        EXPECT_GT(rows, 10'000u);
        ASSERT_FALSE(log.texts.empty());
        EXPECT_TRUE(kToTheLastByte.IsNamedIn(log.texts.back())) << log.texts.back();
        EXPECT_EQ(table.GetRowCount(), rows);
        ASSERT_TRUE(table.Refresh());
        MappedArrayView<CounterValue> const view = table.GetReadView();
        ASSERT_EQ(view.rows.size(), rows);
        EXPECT_EQ(view.rows[rows - 1].time, static_cast<int64_t>(rows));
        EXPECT_TRUE(DiskFloor::TakeDiskFullOfThread());
    }
    ASSERT_EQ(::unlink((folder + "Counter-1.bin").c_str()), 0);
    {
        MappedStringsArray strings(File(String(folder + "Strings.bin")));
        ASSERT_TRUE(strings.IsMapped());
        LogCapture log;
        std::string const name(100, 'n');
        uint64_t names = 0;
        while (strings.Append(name))
            ASSERT_LT(++names, uint64_t{1} << 20) << "the disk never filled";
        EXPECT_GT(names, 5'000u);
        ASSERT_FALSE(log.texts.empty());
        EXPECT_TRUE(kToTheLastByte.IsNamedIn(log.texts.back())) << log.texts.back();
        EXPECT_EQ(MappedStringsArray::ResolveName(strings.GetMapping()->GetData(), strings.GetUsedSize(),
                                                  static_cast<uint32_t>(1 + (names - 1) * 101)),
                  name);
    }
}

}  // namespace
}  // namespace kesh::test

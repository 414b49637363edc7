#include "viewer/app/SessionSaver.h"

#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace kesh {
namespace {

// The save task alone, without windows: its files are read and deflated by the task pool's
// workers while it writes them in order (run under the thread sanitizer too).
TEST(SessionFilesTest, EveryTableFileIsSavedWhateverTheOrderOfItsWorkers) {
    test::TemporaryFolder folder;
    // The save notes what it writes in the viewer's application data: here the test's own.
    test::ScopedEnvironment applicationData("XDG_DATA_HOME", folder.Child("Data").GetSTDPath().c_str());
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    File const cache = folder.Child("Cache/");
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 40; ++i) {
        std::string const name = (i % 3 ? "Global/" : "") + std::string("Table") + std::to_string(i) + (i % 2 ? ".bin" : ".osbin");
        // Sizes from a few bytes to several hundred kilobytes.
        std::string bytes(size_t(7) << (i % 17), char('a' + i % 26));
        bytes.replace(0, std::min(bytes.size(), name.size()), name.substr(0, bytes.size()));
        ASSERT_TRUE(cache.GetChildFile(String(name)).ReplaceContents(bytes.data(), bytes.size()));
        expected[name] = bytes;
    }
    ASSERT_TRUE(cache.GetChildFile("notes.txt").ReplaceContents("not a table", 11));

    std::atomic<float> progress{0.01f};
    File const archive = folder.Child("Traces/Saved.vtr");
    ASSERT_TRUE(SessionSaver::SaveSessionFiles(cache, archive, true, progress));
    EXPECT_FLOAT_EQ(progress.load(), 1.0f);

    std::unique_ptr<ZipReader> reader = ZipReader::Open(archive.GetSTDPath());
    ASSERT_NE(reader, nullptr);
    std::map<std::string, std::string> saved;
    for (ZipReader::Entry const& entry : reader->GetEntries()) {
        std::unique_ptr<uint8_t[]> data;
        ASSERT_EQ(reader->Extract(entry, data), ZipReader::ExtractResult::Extracted);
        saved[entry.name.GetStdString()] = std::string(reinterpret_cast<char const*>(data.get()), entry.size);
    }
    EXPECT_EQ(saved, expected);
    // In path order, so the same session saves to the same archive.
    for (size_t i = 1; i < reader->GetEntries().size(); ++i)
        EXPECT_LT(reader->GetEntries()[i - 1].name.GetView(), reader->GetEntries()[i].name.GetView());
}

}  // namespace
}  // namespace kesh

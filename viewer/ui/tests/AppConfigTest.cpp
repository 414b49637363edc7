/*
 * Checks how an AppConfig takes its defaults, is written as XML and is read back. The tests that
 * touch the file put it in a TemporaryFolder of their own, so nothing they write outlasts them.
 * Reading back means a second AppConfig on the same path, filled by DeserializeFromFile, whose
 * third argument is a config that still holds default values. Changes to the recent imports and
 * the ignored adapters write the file themselves, with no call of Save. The last test needs no
 * config and puts a list of folders to the static IsSafeCacheFolder.
 */
#include "viewer/ui/AppConfig.h"

#include "kesh-core/ProductInfo.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include "tests/support/GuiTest.h"

#include <tinyxml2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kesh {
namespace {

// An unreadable file gives an empty string, which tinyxml2 reports as a parse error, so the
// caller's ASSERT fails instead of an empty optional being dereferenced.
std::string ReadText(File const& file) {
    std::optional<String> const text = file.ReadAsString();
    return text ? text->GetStdString() : std::string();
}

TEST(AppConfigTest, DefaultsTakeTheDisplayAndTheCacheFolder) {
    test::TemporaryFolder folder;
    // The expected bounds leave a tenth of the screen free on each side: 1280 / 10 = 128 and 800 /
    // 10 = 80 for the corner, 1280 * 0.8 = 1024 and 800 * 0.8 = 640 for the size. Another screen
    // size changes all four numbers.
    AppConfig const config(folder.Child("AppConfig.xml"));
    // Xvfb's one screen is 1280 by 800.
    EXPECT_EQ(config.windowBounds, juce::Rectangle<int>(128, 80, 1024, 640));
    // Only the end is compared, as the folder before it depends on the account that runs the test.
    EXPECT_TRUE(config.cacheFolder.GetPath().EndsWith("keshsoft/Vespane/"));
    EXPECT_TRUE(config.clearCacheOnShutdown);
    EXPECT_TRUE(config.networkingEnabled);
    EXPECT_EQ(config.autoUpdateChannel, AutoUpdateChannel::RELEASE);
}

TEST(AppConfigTest, FreshFileHoldsEveryAlwaysWrittenValue) {
    test::TemporaryFolder folder;
    AppConfig const config(folder.Child("AppConfig.xml"));
    ASSERT_TRUE(config.Save());

    // Parsed with tinyxml2 directly: DeserializeFromFile would fill a missing attribute with its
    // default and hide that it was never written.
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(ReadText(config.file).c_str()), tinyxml2::XML_SUCCESS);
    tinyxml2::XMLElement const* root = document.FirstChildElement("AppConfig");
    ASSERT_NE(root, nullptr);
    EXPECT_NE(root->FirstChildElement("Version"), nullptr);
    EXPECT_NE(root->FirstChildElement("WindowBounds"), nullptr);
    for (char const* name : {"windowMaximized", "clearCacheOnShutdown", "cacheFolder", "networkingEnabled",
                             "feedbackUserName", "feedbackEmail", "autoUpdateChannel"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(root->Attribute(name), nullptr);
    }
    // These two are left out while off, so a reader has to take their absence as false.
    EXPECT_EQ(root->Attribute("instrumentSelf"), nullptr);
    EXPECT_EQ(root->Attribute("showStats"), nullptr);
    EXPECT_STREQ(root->Attribute("autoUpdateChannel"), "RELEASE");
}

TEST(AppConfigTest, RoundTripKeepsEveryField) {
    test::TemporaryFolder folder;
    // The trace has to exist, because missing files are dropped from the recent imports on writing
    // and the list would come back empty.
    File const trace = folder.Child("import.json");
    ASSERT_TRUE(trace.ReplaceContents("[]", 2));

    AppConfig config(folder.Child("AppConfig.xml"));
    // The switches that are true by default are turned off here and the channel leaves RELEASE, so
    // a field lost on the way out or in comes back as its default and fails below.
    config.windowBounds = {5, 6, 700, 500};
    config.windowMaximized = true;
    config.clearCacheOnShutdown = false;
    config.cacheFolder = folder.Child("cache/");
    config.networkingEnabled = false;
    config.ignoredAdapters = {"eth0", "wlan0"};
    config.feedbackUserName = "Ada";
    config.feedbackEmail = "ada@example.org";
    config.recentTraceFiles = {trace};
    config.autoUpdateChannel = AutoUpdateChannel::BETA;
    config.instrumentSelf = true;
    config.showStats = true;
    ASSERT_TRUE(config.Save());

    AppConfig read(config.file);
    ASSERT_TRUE(DeserializeFromFile(read, read.file, read));
    EXPECT_EQ(read.windowBounds, config.windowBounds);
    EXPECT_TRUE(read.windowMaximized);
    EXPECT_FALSE(read.clearCacheOnShutdown);
    EXPECT_EQ(read.cacheFolder, config.cacheFolder);
    EXPECT_FALSE(read.networkingEnabled);
    ASSERT_EQ(read.ignoredAdapters.size(), 2u);
    EXPECT_EQ(read.ignoredAdapters[1].GetStdString(), "wlan0");
    EXPECT_EQ(read.feedbackUserName.GetStdString(), "Ada");
    EXPECT_EQ(read.feedbackEmail.GetStdString(), "ada@example.org");
    ASSERT_EQ(read.recentTraceFiles.size(), 1u);
    EXPECT_EQ(read.recentTraceFiles[0], trace);
    EXPECT_EQ(read.autoUpdateChannel, AutoUpdateChannel::BETA);
    EXPECT_TRUE(read.instrumentSelf);
    EXPECT_TRUE(read.showStats);
    // Never set by this test: the version read is that of the running viewer.
    EXPECT_EQ(read.version, ProductInfo::GetViewer().version);
}

TEST(AppConfigTest, UnreadableValuesTakeTheDefaults) {
    test::TemporaryFolder folder;
    AppConfig const defaults(folder.Child("AppConfig.xml"));
    struct Case {
        char const* text;
        bool loads;
    };
    // Any root name counts; "release" isn't a channel name; flags only when true.
    Case const cases[] = {
        {"", false},
        {"<AppConfig", false},
        {R"(<Settings autoUpdateChannel="release" networkingEnabled="maybe" instrumentSelf="false"/>)", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(defaults.file.ReplaceContents(c.text, std::char_traits<char>::length(c.text)));
        AppConfig read = defaults;
        // Set before reading, so a document that loads without the attribute must clear it. For
        // the texts that fail to load, the flag's value is left open.
        read.showStats = true;
        EXPECT_EQ(DeserializeFromFile(read, read.file, defaults), c.loads);
        EXPECT_EQ(read.autoUpdateChannel, AutoUpdateChannel::RELEASE);
        EXPECT_TRUE(read.networkingEnabled);
        EXPECT_EQ(read.windowBounds, defaults.windowBounds);
        EXPECT_FALSE(read.instrumentSelf);
        if (c.loads) {
            EXPECT_FALSE(read.showStats);
        }
    }
}

TEST(AppConfigTest, RecentImportsMoveToTheFrontKeepEightAndSkipMissingFiles) {
    test::TemporaryFolder folder;
    AppConfig config(folder.Child("AppConfig.xml"));
    std::vector<File> traces;
    for (int i = 0; i < 9; ++i) {
        traces.push_back(folder.Child(("trace" + std::to_string(i) + ".json").c_str()));
        ASSERT_TRUE(traces.back().ReplaceContents("[]", 2));
    }
    // Newest first, the list now runs from trace 7 down to trace 0, which makes trace 0 the next
    // to drop out.
    for (int i = 0; i < 8; ++i)
        config.AddRecentTraceImport(traces[i]);
    config.AddRecentTraceImport(traces[3]);  // listed already: to the front, no duplicate
    EXPECT_EQ(config.recentTraceFiles.size(), 8u);
    EXPECT_EQ(config.recentTraceFiles[0], traces[3]);
    config.AddRecentTraceImport(traces[8]);  // a ninth: the oldest goes
    EXPECT_EQ(config.recentTraceFiles.size(), 8u);
    EXPECT_EQ(config.recentTraceFiles[0], traces[8]);
    EXPECT_EQ(std::find(config.recentTraceFiles.begin(), config.recentTraceFiles.end(), traces[0]),
              config.recentTraceFiles.end());

    // A file that went missing is not written, and so not read back.
    traces[8].DeleteFile();
    // The list was 8, 3, 7, 6, 5, 4, 2, 1. Trace 8 has no file any more and trace 1 is forgotten,
    // which leaves six with trace 3 in front. The count also shows that forgetting writes the
    // file.
    config.ForgetRecentTraceImport(traces[1]);
    AppConfig read(config.file);
    ASSERT_TRUE(DeserializeFromFile(read, read.file, read));
    EXPECT_EQ(read.recentTraceFiles.size(), 6u);
    EXPECT_EQ(read.recentTraceFiles[0], traces[3]);

    // Un-ignoring an adapter that isn't ignored still writes the file.
    config.file.DeleteFile();
    config.SetAdapterIgnored("eth0", false);
    EXPECT_TRUE(config.file.Exists());
    config.SetAdapterIgnored("eth0", true);
    config.SetAdapterIgnored("eth0", true);
    EXPECT_EQ(config.ignoredAdapters.size(), 1u);
}

}  // namespace
}  // namespace kesh

namespace kesh {
namespace {

TEST(AppConfigTest, CacheFolderMustBeSafeToEmpty) {
    test::TemporaryFolder folder;
    // Only real/ and the link to it are created. The accepted real/cache/ doesn't exist, so a
    // folder need not be there to be judged, and the same folder reached through the link is
    // refused.
    ASSERT_TRUE(folder.Child("real/").Create());
    std::filesystem::create_directory_symlink(folder.Child("real/").GetSTDPath(), folder.Child("link").GetSTDPath());
    File const home = File::GetSpecialLocation(SpecialFileLocation::UserDocuments).GetParentFolder();
    // The traces folder and its parent are refused, since emptying either would take the recorded
    // traces along; a sibling reached by "../Cache/" is accepted.
    File const traces = AppConfig::GetTracesFolder();
    struct Case {
        File folder;
        bool safe;
    };
    Case const cases[] = {
        {File(), false},
        {File("/"), false},
        {File("//"), false},
        {home, false},
        {home.GetParentFolder(), false},
        {traces, false},
        {traces.GetParentFolder(), false},
        {File::GetSpecialLocation(SpecialFileLocation::UserDocuments), false},
        {folder.Child("link/cache/"), false},
        {folder.Child("link/"), false},
        {folder.Child("real/cache/"), true},
        {traces.GetChildFile("../Cache/"), true},
        {File::GetSpecialLocation(SpecialFileLocation::UserCaches).GetChildFile("keshsoft/Vespane/"), true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.folder.GetPath().GetStdString());
        EXPECT_EQ(AppConfig::IsSafeCacheFolder(c.folder), c.safe);
    }
}

}  // namespace
}  // namespace kesh

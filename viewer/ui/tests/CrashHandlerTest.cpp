#include "viewer/ui/AutoUpdater.h"
#include "viewer/ui/CrashHandler.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include <string>

namespace kesh {
namespace {

std::string Text(std::vector<uint8_t> const& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(CrashHandlerTest, AttachmentsCarryEachFilesCurrentContentAsPlainText) {
    test::TemporaryFolder folder;
    File const log = folder.Child("log.log");
    ASSERT_TRUE(log.ReplaceContents("first\n", 6));
    CrashHandler handler;
    handler.AddAttachment(log);
    ASSERT_TRUE(log.ReplaceContents("first\nsecond\n", 13));

    std::vector<CrashHandler::Attachment> const attachments = handler.GetReportAttachments();
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].fileName.GetStdString(), "log.log");
    EXPECT_EQ(attachments[0].contentType.GetStdString(), "text/plain");
    EXPECT_EQ(Text(attachments[0].data), "first\nsecond\n");
}

TEST(CrashHandlerTest, QuitSignalsAskForAQuitOnTheMessageThreadAndBrokenPipesAreIgnored) {
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        CrashHandler handler;
        int quits = 0;
        handler.onQuitRequested = [&] { ++quits; };
        raise(signalNumber);
        EXPECT_TRUE(test::PumpUntil([&] { return quits > 0; }));
        EXPECT_EQ(quits, 1);
    }
    CrashHandler handler;
    raise(SIGPIPE);  // would end the test program otherwise
}

TEST(CrashHandlerDeathTest, SecondHandlerEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CrashHandler first;
            CrashHandler second;
        },
        "");
}

TEST(CrashHandlerDeathTest, FaultWritesItsLineToErrorAndLogThenDiesOfTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this test again from its start: it takes the parent's log
    // file from the environment.
    test::TemporaryFolder folder;
    char const* inherited = std::getenv("KESH_CRASH_TEST_LOG");
    File const log = inherited != nullptr ? File(inherited) : folder.Child("log.log");
    if (inherited == nullptr) {
        ASSERT_TRUE(log.ReplaceContents("started\n", 8));
        setenv("KESH_CRASH_TEST_LOG", log.GetPath().GetCString(), 1);
    }
    EXPECT_EXIT(
        {
            CrashHandler handler;
            handler.AddAttachment(log);
            raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "Crashing due to signal 11");
    unsetenv("KESH_CRASH_TEST_LOG");
    std::optional<String> const text = log.ReadAsString();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->GetStdString(), "started\nCrashing due to signal 11\n");
}

TEST(AutoUpdaterTest, FeedAddressesFollowTheChannel) {
    test::TemporaryFolder folder;
    AutoUpdater updater(folder.Child("AutoUpdater.xml"), "https://updates.example/vespane/");
    struct Case {
        AutoUpdateChannel channel;
        char const* address;
    };
    Case const cases[] = {
        {AutoUpdateChannel::NIGHTLY, "https://updates.example/vespane/1_develop/appcast_dmg.xml"},
        {AutoUpdateChannel::ALPHA, "https://updates.example/vespane/2_test/appcast_dmg.xml"},
        {AutoUpdateChannel::BETA, "https://updates.example/vespane/3_acceptance/appcast_dmg.xml"},
        {AutoUpdateChannel::RELEASE, "https://updates.example/vespane/4_production/appcast_dmg.xml"},
        {static_cast<AutoUpdateChannel>(9), "https://updates.example/vespane/_dmg.xml"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(updater.CreateAppcastURL(c.channel).GetStdString(), c.address);
    EXPECT_TRUE(updater.GetFeedAddress().IsEmpty());
    EXPECT_TRUE(updater.ApplicationFinishedLaunching(AutoUpdateChannel::BETA));
    EXPECT_EQ(updater.GetFeedAddress().GetStdString(), cases[2].address);
    // This build's server is empty.
    EXPECT_EQ(AutoUpdater(folder.Child("x.xml")).CreateAppcastURL(AutoUpdateChannel::RELEASE).GetStdString(),
              "4_production/appcast_dmg.xml");
}

TEST(AutoUpdaterTest, CheckSaysUpdatesAreNotAvailableAndTheSwitchIsKept) {
    test::TemporaryFolder folder;
    AutoUpdater updater(folder.Child("AutoUpdater.xml"));
    std::vector<std::string> shown;
    updater.showMessage = [&](String const& text) { shown.push_back(text.GetStdString()); };
    test::LogCapture log;
    updater.CheckForUpdates();
    EXPECT_EQ(shown, std::vector<std::string>{"Software updates are not available in this build."});
    EXPECT_EQ(log.texts, std::vector<std::string>{"Software updates are not available in this build."});

    EXPECT_FALSE(updater.AutomaticallyChecksForUpdates());
    updater.SetAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(AutoUpdater(folder.Child("AutoUpdater.xml")).AutomaticallyChecksForUpdates());
    updater.SetAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(updater.AutomaticallyChecksForUpdates());
}

}  // namespace
}  // namespace kesh

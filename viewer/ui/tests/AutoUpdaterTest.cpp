/*
 * Follows an update check from the feed's address to the message the user sees. An AutoUpdater
 * joins a base address and a channel into the feed address, fetches it while the test pumps
 * messages, and reports through showMessage and the log. FeedServer and two bare sockets play the
 * servers on the loopback interface, so no test needs a network. A test sets currentVersion and
 * showMessage before a check can start, then pumps until IsChecking turns false. The Appcast tests
 * at the end run the parser and the version comparison on plain text, without a server.
 */
#include "viewer/ui/Appcast.h"
#include "viewer/ui/AutoUpdater.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// Declares the prefix u that Item uses for its version element. The items go in unescaped, so they
// have to be well-formed XML already.
std::string Feed(std::string const& items) {
    return R"(<?xml version="1.0" encoding="utf-8"?><rss version="2.0" xmlns:u="urn:vespane:updates"><channel>)"
           "<title>Vespane</title>" +
           items + "</channel></rss>";
}

// The version stands in both the title and u:version, the link only in the enclosure's url.
// Neither is escaped, so a link with an ampersand would break the feed.
std::string Item(std::string const& version, std::string const& link) {
    return "<item><title>Vespane " + version + "</title><u:version>" + version + "</u:version><enclosure url=\"" +
           link + "\" type=\"application/octet-stream\"/></item>";
}

// Feeds at "/<name>/4_production/appcast_dmg.xml" on 127.0.0.1, served on a thread.
class FeedServer {
public:
    explicit FeedServer(std::map<std::string, std::string> feeds) {
        for (auto const& feed : feeds) {
            // Copied for the handler to keep: the map is gone once the constructor returns, while
            // requests come later.
            std::string const body = feed.second;
            server.Get("/" + feed.first + "/4_production/appcast_dmg.xml",
                       [body](httplib::Request const&, httplib::Response& response) {
                           response.set_content(body, "application/rss+xml");
                       });
        }
        // One request a connection: a connection kept open would hold up the stop.
        server.set_keep_alive_max_count(1);
        // Listening from here on: requests wait in the backlog until the thread accepts them.
        port = server.bind_to_any_port("127.0.0.1");
        // Started last, when the routes are registered and the port is known, so Base() is right
        // as soon as the constructor is done.
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~FeedServer() {
        // A stop before the accept loop runs would be lost.
        while (!server.is_running())
            std::this_thread::yield();
        server.stop();
        // Joined before the members are destroyed: the thread still uses server until
        // listen_after_bind returns, and destroying a joinable std::thread ends the program.
        thread.join();
    }
    // Ends in a slash because the updater appends the channel's folder without adding one.
    std::string Base(std::string const& name) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + name + "/";
    }

    httplib::Server server;
    int port = 0;
    std::thread thread;
};

// A TCP socket bound to a port of its own on 127.0.0.1, listening or not.
int LoopbackSocket(bool listening) {
    // The caller owns the descriptor and has to close it.
    int const socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves sin_port at 0, which asks the kernel for a free port; PortOf finds out which
    // one it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // On a listening socket the kernel completes connections by itself, up to the backlog, so a
    // client connects and then waits for an answer that nobody writes.
    if (listening) {
        EXPECT_EQ(listen(socket, 4), 0);
    }
    return socket;
}

int PortOf(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    // The port is stored in network byte order: 8080 is 0x1F90, which a little-endian machine
    // would read as 0x901F without ntohs.
    return ntohs(address.sin_port);
}

TEST(AutoUpdaterTest, FeedAddressesFollowTheChannel) {
    test::TemporaryFolder folder;
    AutoUpdater updater(folder.Child("AutoUpdater.xml"), "https://updates.example/vespane/");
    // The channel picks the folder and the start of the file name. A value outside the enum adds
    // neither, which leaves the base address followed by "_dmg.xml".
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
    // The address is set at launch, not by the constructor: empty before, the BETA one after.
    EXPECT_TRUE(updater.GetFeedAddress().IsEmpty());
    EXPECT_TRUE(updater.ApplicationFinishedLaunching(AutoUpdateChannel::BETA));
    EXPECT_EQ(updater.GetFeedAddress().GetStdString(), cases[2].address);
    // No base address by default.
    EXPECT_EQ(AutoUpdater(folder.Child("x.xml")).CreateAppcastURL(AutoUpdateChannel::RELEASE).GetStdString(),
              "4_production/appcast_dmg.xml");
}

TEST(AutoUpdaterTest, WithoutABaseAddressACheckSaysUpdatesAreNotAvailableAndTheSwitchIsKept) {
    test::TemporaryFolder folder;
    AutoUpdater updater(folder.Child("AutoUpdater.xml"));
    updater.ApplicationFinishedLaunching(AutoUpdateChannel::RELEASE);
    std::vector<std::string> shown;
    updater.showMessage = [&](String const& text) { shown.push_back(text.GetStdString()); };
    test::LogCapture log;
    // Nothing is pumped here: without a base address the message comes before CheckForUpdates
    // returns, and no check is left running.
    updater.CheckForUpdates();
    EXPECT_FALSE(updater.IsChecking());
    EXPECT_EQ(shown, std::vector<std::string>{"Software updates are not available in this build."});
    EXPECT_EQ(log.texts, std::vector<std::string>{"Software updates are not available in this build."});

    EXPECT_FALSE(updater.AutomaticallyChecksForUpdates());
    updater.SetAutomaticallyChecksForUpdates(true);
    // A second updater on the same file sees the switch while the first is still alive, so setting
    // it writes the file at once.
    EXPECT_TRUE(AutoUpdater(folder.Child("AutoUpdater.xml")).AutomaticallyChecksForUpdates());
    updater.SetAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(updater.AutomaticallyChecksForUpdates());
}

TEST(AutoUpdaterTest, ACheckAnswersWithOneMessageAndOneLogLinePerFeed) {
    std::string const link = "https://downloads.example/Vespane-2.1.0.tar.gz";
    // The "newer" feed lists 1.9.0 ahead of 2.1.0, so the choice has to go by version and not by
    // position. "missing" is left out on purpose: the server has no route for it and answers 404.
    FeedServer feeds({
        {"newer", Feed(Item("1.9.0", "https://downloads.example/old") + Item("2.1.0", link))},
        {"equal", Feed(Item("2.0.0", "https://downloads.example/same"))},
        {"older", Feed(Item("1.9.3", "https://downloads.example/older"))},
        {"beta-of-same", Feed(Item("2.0.0-beta", "https://downloads.example/beta"))},
        {"not-xml", "<html><body>Not found</body"},
        {"no-items", Feed("")},
        {"bad-version", Feed(Item("two", "https://downloads.example/two"))},
        {"bad-link", Feed(Item("2.2.0", "file:///etc/passwd"))},
    });
    // A server that accepts and never answers, and a port on which nothing listens.
    int const silent = LoopbackSocket(true);
    // Binding yields a port that was free, and closing the socket leaves nobody there, so a
    // connection is refused. The port has to be read before the close, as the descriptor is
    // invalid afterwards.
    int const closed = LoopbackSocket(false);
    std::string const nowhere = "http://127.0.0.1:" + std::to_string(PortOf(silent)) + "/";
    std::string const nowhereSecure = "https://127.0.0.1:" + std::to_string(PortOf(closed)) + "/";
    close(closed);
    auto const feedOf = [&](std::string const& name) { return feeds.Base(name) + "4_production/appcast_dmg.xml"; };

    struct Case {
        std::string base;
        std::string message;
    };
    Case const cases[] = {
        {feeds.Base("newer"), "Vespane 2.1.0 is available (this is 2.0.0). Download it from " + link},
        {feeds.Base("equal"), "Vespane 2.0.0 is up to date."},
        {feeds.Base("older"), "Vespane 2.0.0 is up to date."},
        {feeds.Base("beta-of-same"), "Vespane 2.0.0 is up to date."},
        {feeds.Base("not-xml"), "Cannot check for updates: the feed at '" + feedOf("not-xml") + "' is not XML."},
        {feeds.Base("no-items"), "Cannot check for updates: the feed at '" + feedOf("no-items") + "' lists no versions."},
        {feeds.Base("bad-version"), "Cannot check for updates: the feed's version 'two' is not a version number."},
        {feeds.Base("bad-link"),
         "Cannot check for updates: the feed's download link 'file:///etc/passwd' is not an http or https address."},
        {feeds.Base("missing"),
         "Cannot check for updates: the update server answered 404 for '" + feedOf("missing") + "'."},
        // No answer within the limit.
        {nowhere, "Cannot check for updates: the update server of '" + nowhere +
                      "4_production/appcast_dmg.xml' did not answer."},
        // The https client exists (Debian's cpp-httplib has OpenSSL) and finds no server.
        {nowhereSecure, "Cannot check for updates: the update server of '" + nowhereSecure +
                            "4_production/appcast_dmg.xml' did not answer."},
        {"ftp://updates.example/", "Cannot check for updates: the feed address "
                                   "'ftp://updates.example/4_production/appcast_dmg.xml' is not an http or https "
                                   "address."},
    };
    test::TemporaryFolder folder;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.base);
        AutoUpdater updater(folder.Child("AutoUpdater.xml"), String(c.base));
        // Pinned, so that the messages don't depend on the version being built. Against 2.0.0,
        // 2.1.0 is newer, while 1.9.3 and 2.0.0-beta are older.
        updater.currentVersion = Version{2, 0, 0, ReleaseType::RELEASE};
        updater.ApplicationFinishedLaunching(AutoUpdateChannel::RELEASE);
        std::vector<std::string> shown;
        updater.showMessage = [&](String const& text) { shown.push_back(text.GetStdString()); };
        test::LogCapture log;
        updater.CheckForUpdates();
        // True for the ftp address as well, so even a refusal that needs no server arrives later,
        // through the message loop.
        EXPECT_TRUE(updater.IsChecking());
        // A second request while the first fetches is ignored.
        updater.CheckForUpdates();
        // The 30 seconds only bound the test. They have to exceed the updater's own limit, which
        // is what ends the check against the silent server.
        ASSERT_TRUE(test::PumpUntil([&] { return !updater.IsChecking(); }, std::chrono::seconds(30)));
        EXPECT_EQ(shown, std::vector<std::string>{c.message});
        EXPECT_EQ(log.texts, std::vector<std::string>{c.message});
    }
    // Kept open until the loop is over; closed earlier, its port would refuse the connection
    // instead of leaving it unanswered.
    close(silent);
}

TEST(AutoUpdaterTest, TheBaseAddressIsASettingAndAutomaticChecksRunOnceADayShowingOnlyNewVersions) {
    FeedServer feeds({
        {"newer", Feed(Item("3.0", "https://downloads.example/Vespane-3.0.tar.gz"))},
        {"equal", Feed(Item("2.0.0", "https://downloads.example/same"))},
    });
    test::TemporaryFolder folder;
    File const settings = folder.Child("UpdaterSettings.xml");
    struct Case {
        char const* feed;
        size_t shown;
    };
    for (Case const c : {Case{"equal", 0}, Case{"newer", 1}}) {
        SCOPED_TRACE(c.feed);
        // Written afresh for each feed, without any record of an earlier check, so the check at
        // launch is due. The base address comes from the server attribute, as the constructor
        // below gets none.
        std::string const text = "<AutoUpdater automaticallyChecks=\"true\" server=\"" + feeds.Base(c.feed) + "\"/>";
        ASSERT_TRUE(settings.ReplaceContents(text.data(), text.size()));
        AutoUpdater updater(settings);
        updater.currentVersion = Version{2, 0, 0, ReleaseType::RELEASE};
        std::vector<std::string> shown;
        // Set before the launch, which starts the check by itself.
        updater.showMessage = [&](String const& message) { shown.push_back(message.GetStdString()); };
        test::LogCapture log;
        updater.ApplicationFinishedLaunching(AutoUpdateChannel::RELEASE);
        EXPECT_EQ(updater.GetFeedAddress().GetStdString(), feeds.Base(c.feed) + "4_production/appcast_dmg.xml");
        ASSERT_TRUE(updater.IsChecking());
        ASSERT_TRUE(test::PumpUntil([&] { return !updater.IsChecking(); }, std::chrono::seconds(30)));
        // An automatic check stays quiet when there is nothing new: "equal" shows no message and
        // "newer" shows one, yet both leave a line in the log.
        EXPECT_EQ(shown.size(), c.shown);
        EXPECT_EQ(log.texts.size(), 1u);
        // Switching off and on again keeps the address, and a day has not passed yet.
        updater.SetAutomaticallyChecksForUpdates(false);
        updater.SetAutomaticallyChecksForUpdates(true);
        // A second launch straight after the first check: the switch is on, but the check just
        // made counts for the day, even though the settings were rewritten in between.
        updater.ApplicationFinishedLaunching(AutoUpdateChannel::RELEASE);
        EXPECT_FALSE(updater.IsChecking());
        EXPECT_NE(settings.ReadAsString()->GetStdString().find(feeds.Base(c.feed)), std::string::npos);
    }
    // Switched off: no check at launch.
    std::string const off = "<AutoUpdater automaticallyChecks=\"false\" server=\"" + feeds.Base("newer") + "\"/>";
    ASSERT_TRUE(settings.ReplaceContents(off.data(), off.size()));
    // Uses the feed with a newer version, so only the switch holds the check back. Looking right
    // after the launch is enough, as a check that starts there shows in IsChecking at once.
    AutoUpdater updater(settings);
    updater.ApplicationFinishedLaunching(AutoUpdateChannel::RELEASE);
    EXPECT_FALSE(updater.IsChecking());
}

TEST(AppcastTest, ReadsTheNewestItemAndNamesWhatIsWrong) {
    using Reading = Appcast::Reading;
    // The last field is compared with the link when an item was found and otherwise with the
    // offending text, such as the title of an item that lacks its version.
    struct Case {
        std::string text;
        Reading reading;
        std::string version;
        std::string linkOrOffending;
    };
    // In the first case 2.10 beats 2.9.9 because 10 is greater than 9 as a number, though it sorts
    // lower as text, and the version is returned as written. The plain RSS case also shows that
    // blanks around a link are trimmed. Four failing cases name the text at fault; for input that
    // isn't XML or has no items it stays empty.
    Case const cases[] = {
        {Feed(Item("2.0.1", "https://a/1") + Item("2.10", "https://a/2") + Item("2.9.9", "https://a/3")),
         Reading::Newest, "2.10", "https://a/2"},
        // Plain RSS: the version as an attribute of the enclosure, the link as the item's.
        {"<rss><channel><item><link> http://a/b </link><enclosure version=\"4\"/></item></channel></rss>",
         Reading::Newest, "4", "http://a/b"},
        {"", Reading::NotXML, "", ""},
        {"<rss><channel><item>", Reading::NotXML, "", ""},
        {"<feed><entry/></feed>", Reading::NoItems, "", ""},
        {Feed(""), Reading::NoItems, "", ""},
        {Feed("<item><title>T</title><link>https://a</link></item>"), Reading::MissingFields, "", "T"},
        {Feed(Item("2.0.x", "https://a")), Reading::BadVersion, "", "2.0.x"},
        {Feed(Item("1.2.3.4.5", "https://a")), Reading::BadVersion, "", "1.2.3.4.5"},
        {Feed(Item("2.0", "javascript:alert(1)")), Reading::BadLink, "", "javascript:alert(1)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        Appcast const appcast = Appcast::Read(c.text);
        EXPECT_EQ(appcast.reading, c.reading);
        EXPECT_EQ(appcast.version, c.version);
        EXPECT_EQ(c.reading == Reading::Newest ? appcast.link : appcast.offending, c.linkOrOffending);
    }
}

TEST(AppcastTest, VersionsCompareByNumberThenRelease) {
    struct Case {
        char const* older;
        char const* newer;
    };
    // Missing parts count as zero, so "2" is 2.0.0 and comes after its own beta. Numbers decide
    // first, and the suffix only between equal ones: alpha, then beta, then the plain release.
    Case const cases[] = {{"2.0.0", "2.0.1"}, {"2.9", "2.10"}, {"2.0.0-alpha", "2.0.0-beta"},
                          {"2.0.0-beta", "2"},  {"1.99.99", "2.0"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.older);
        std::optional<FeedVersion> const older = FeedVersion::Parse(c.older);
        std::optional<FeedVersion> const newer = FeedVersion::Parse(c.newer);
        ASSERT_TRUE(older && newer);
        // Compared both ways, so that a Compare which ignores the order of its operands can't
        // pass.
        EXPECT_LT(older->Compare(*newer), 0);
        EXPECT_GT(newer->Compare(*older), 0);
    }
    EXPECT_EQ(FeedVersion::Parse("2.1")->Compare(*FeedVersion::Parse("2.1.0")), 0);
    // Each part needs digits, so stray or doubled dots, a leading "v" and a bare suffix are
    // refused, as is a suffix other than those known. The ten digits of 1234567890 are refused
    // too, although the number would fit a signed 32-bit integer.
    for (char const* bad : {"", ".", "2.", ".2", "v2", "2.0-rc", "1234567890", "2..0", "-beta"})
        EXPECT_FALSE(FeedVersion::Parse(bad).has_value()) << bad;
}

}  // namespace
}  // namespace kesh

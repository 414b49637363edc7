/*
 * Checks a feed for a newer version of the program, on request or about once a day, and reports
 * the answer as one line of text. ApplicationFinishedLaunching must come first, because it sets
 * the feed address without which both kinds of check stop early. StartCheck runs CheckFeed on a
 * worker thread with copies of what it needs; the answer travels back as a posted message, so the
 * updater's own state is touched on the message thread. The switch and the time of the last
 * automatic check live in the settings file, not in members, and are read again when needed.
 */
#include "viewer/ui/AutoUpdater.h"

#include "viewer/ui/Appcast.h"

#include "kesh-codec/Codecs/XML/XMLCodec.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/ProductInfo.h"

#include <httplib.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <tinyxml2.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace kesh {
namespace {

constexpr char const* kNotAvailable = "Software updates are not available in this build.";
constexpr char const* kCannotCheck = "Cannot check for updates: ";
// The whole fetch, from connecting to the last byte.
constexpr auto kFetchLimit = std::chrono::seconds(10);
// A feed lists a few versions; more is not a feed.
constexpr size_t kMaxFeedBytes = 1024 * 1024;
constexpr int64_t kAutomaticInterval = 24 * 60 * 60;
// How often the running program looks whether a day has passed since the last automatic check.
constexpr int kAutomaticPollMilliseconds = 60 * 60 * 1000;

char const* GetChannelPath(AutoUpdateChannel channel) {
    switch (channel) {
    case AutoUpdateChannel::NIGHTLY:
        return "1_develop/appcast";
    case AutoUpdateChannel::ALPHA:
        return "2_test/appcast";
    case AutoUpdateChannel::BETA:
        return "3_acceptance/appcast";
    case AutoUpdateChannel::RELEASE:
        return "4_production/appcast";
    }
    return "";
}

// Wall-clock time, since the stamp in the settings file must still mean the same after a restart.
int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The settings file's root element, or a new one when the file is missing or unreadable.
std::unique_ptr<tinyxml2::XMLDocument> ReadSettings(File const& settings) {
    // Exists is asked first, so a first run without a file doesn't go through the codec. The
    // result holds a root element in every case, which the callers use without a test.
    std::unique_ptr<tinyxml2::XMLDocument> document = settings.Exists() ? FileToXML(settings) : nullptr;
    if (document == nullptr || document->FirstChildElement() == nullptr) {
        document = std::make_unique<tinyxml2::XMLDocument>();
        document->InsertEndChild(document->NewElement("AutoUpdater"));
    }
    return document;
}

void WriteSettings(File const& settings, tinyxml2::XMLDocument const& document) {
    String const text = XMLToString(document);
    settings.ReplaceContents(text.GetCString(), text.GetNumBytes());
}

// What one check found: the text for the user and the log, and whether it names a newer
// version (the one answer an automatic check shows).
struct CheckAnswer {
    std::string text;
    bool newer = false;
    bool failed = false;
};

CheckAnswer Failure(std::string reason) {
    return {kCannotCheck + reason, false, true};
}

// Fetches the feed at `address` and compares its newest version with `current`.
CheckAnswer CheckFeed(std::string const& address, Version const& current, std::string const& productName) {
    std::string_view scheme;
    for (std::string_view const candidate : {std::string_view("http://"), std::string_view("https://")}) {
        if (address.starts_with(candidate))
            scheme = candidate;
    }
    size_t const pathStart = scheme.empty() ? std::string::npos : address.find('/', scheme.size());
    if (scheme.empty() || pathStart == std::string::npos || pathStart == scheme.size())
        return Failure("the feed address '" + address + "' is not an http or https address.");
    std::string const origin = address.substr(0, pathStart);
    std::string const path = address.substr(pathStart);

    httplib::Client client(origin);
    if (!client.is_valid())
        return Failure("the feed address '" + address + "' is not an http or https address.");
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(kFetchLimit).count();
    // These limits apply to single waits; a server that keeps sending in small pieces is stopped
    // by the deadline below.
    client.set_connection_timeout(seconds);
    client.set_read_timeout(seconds);
    client.set_write_timeout(seconds);
    // A redirect could lead from https to http; the feed must answer at its own address.
    client.set_follow_location(false);
    auto const deadline = std::chrono::steady_clock::now() + kFetchLimit;
    std::string body;
    bool tooLong = false;
    bool tooSlow = false;
    // Runs for each piece received. Returning false cancels the transfer, so the body never grows
    // past kMaxFeedBytes.
    httplib::Result const result = client.Get(path, [&](char const* data, size_t length) {
        tooSlow = std::chrono::steady_clock::now() > deadline;
        tooLong = body.size() + length > kMaxFeedBytes;
        if (tooSlow || tooLong)
            return false;
        body.append(data, length);
        return true;
    });
    // A cancelled transfer also leaves `result` without a response, so the length must be tested
    // first, or it would be reported as a silent server.
    if (tooLong)
        return Failure("the feed at '" + address + "' is longer than a feed can be.");
    if (tooSlow || !result)
        return Failure("the update server of '" + address + "' did not answer.");
    // Redirects aren't followed, so a 301 or 302 ends here too.
    if (result->status != 200)
        return Failure("the update server answered " + std::to_string(result->status) + " for '" + address + "'.");

    Appcast const appcast = Appcast::Read(body);
    switch (appcast.reading) {
        case Appcast::Reading::Newest:
            break;
        case Appcast::Reading::NotXML:
            return Failure("the feed at '" + address + "' is not XML.");
        case Appcast::Reading::NoItems:
            return Failure("the feed at '" + address + "' lists no versions.");
        case Appcast::Reading::MissingFields:
            return Failure("an item '" + appcast.offending + "' of the feed has no version or no download link.");
        case Appcast::Reading::BadVersion:
            return Failure("the feed's version '" + appcast.offending + "' is not a version number.");
        case Appcast::Reading::BadLink:
            return Failure("the feed's download link '" + appcast.offending + "' is not an http or https address.");
    }
    std::string const currentText = current.ToString().GetStdString();
    std::optional<FeedVersion> const mine = FeedVersion::Parse(currentText);
    std::optional<FeedVersion> const theirs = FeedVersion::Parse(appcast.version);
    // Strictly newer: with 2.1.0 running, a feed's "2.1" counts as up to date.
    if (mine && theirs && theirs->Compare(*mine) > 0)
        return {productName + " " + appcast.version + " is available (this is " + currentText +
                    "). Download it from " + appcast.link,
                true, false};
    return {productName + " " + currentText + " is up to date.", false, false};
}

}  // namespace

struct AutoUpdater::Pimpl : public juce::Timer {
    explicit Pimpl(AutoUpdater& updater) : owner(updater) {}
    ~Pimpl() override {
        // The timer must stop before the derived part it calls into goes away. The join below is
        // needed because destroying a joinable std::thread terminates the program.
        stopTimer();
        // The answer's message finds no owner any more.
        *alive = nullptr;
        if (worker.joinable())
            worker.join();
    }
    void timerCallback() override { owner.CheckAutomaticallyIfDue(); }

    AutoUpdater& owner;
    // Read on the message thread by the posted answer; cleared when the updater goes.
    std::shared_ptr<AutoUpdater*> alive = std::make_shared<AutoUpdater*>(&owner);
    std::thread worker;
    // Set by StartCheck and cleared by the posted answer, both on the message thread, so it needs
    // no lock.
    bool checking = false;
};

AutoUpdater::AutoUpdater(File settingsFile, String updateServer)
    : showMessage([](String const& text) {
          juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::InfoIcon, "Check for Updates",
                                                 juce::String::fromUTF8(text.GetCString()));
      }),
      settings(std::move(settingsFile)),
      server(std::move(updateServer)),
      pimpl(std::make_unique<Pimpl>(*this)) {
    if (ProductInfo::HasCurrent())
        currentVersion = ProductInfo::GetCurrent().version;
    // The file's address counts only when the caller gave none. It is read once, here.
    if (server.IsEmpty() && settings.Exists()) {
        std::unique_ptr<tinyxml2::XMLDocument> const document = ReadSettings(settings);
        if (char const* address = document->FirstChildElement()->Attribute("server"))
            server = String(address);
    }
}

// Defined here because Pimpl is incomplete in the header. `pimpl` is the last member, so it is
// destroyed first and the thread is joined while the other members still exist.
AutoUpdater::~AutoUpdater() = default;

bool AutoUpdater::ApplicationFinishedLaunching(AutoUpdateChannel channel) {
    // Must be set before the check below, which returns at once on an empty address.
    feedAddress = CreateAppcastURL(channel);
    if (!server.IsEmpty()) {
        CheckAutomaticallyIfDue();
        // Started even when the switch is off, since the timer's check reads the switch from the
        // file again.
        pimpl->startTimer(kAutomaticPollMilliseconds);
    }
    return true;
}

String AutoUpdater::CreateAppcastURL(AutoUpdateChannel channel) const {
    return server + GetChannelPath(channel) + "_dmg" + ".xml";
}

void AutoUpdater::CheckForUpdates() {
    if (server.IsEmpty() || feedAddress.IsEmpty()) {
        Logger::Instance().Print(LogLevel::Info, kNotAvailable);
        if (showMessage)
            showMessage(kNotAvailable);
        return;
    }
    StartCheck(true);
}

bool AutoUpdater::IsChecking() const {
    return pimpl->checking;
}

void AutoUpdater::StartCheck(bool userAsked) {
    if (pimpl->checking)
        return;
    pimpl->checking = true;
    // Assigning to a joinable std::thread terminates the program. The former worker posted its
    // answer as its last step, so this join hardly waits.
    if (pimpl->worker.joinable())
        pimpl->worker.join();
    std::string const address = feedAddress.GetStdString();
    std::string const productName =
        ProductInfo::HasCurrent() ? ProductInfo::GetCurrent().productName.GetStdString() : std::string("Vespane");
    // Everything is captured by copy, so the thread reads nothing of the updater. The shared
    // `alive` keeps its pointer readable for the posted message even when the updater is gone.
    pimpl->worker = std::thread([address, productName, version = currentVersion, alive = pimpl->alive, userAsked] {
        CheckAnswer const answer = CheckFeed(address, version, productName);
        juce::MessageManager::callAsync([answer, alive, userAsked] {
            AutoUpdater* const updater = *alive;
            if (updater == nullptr)
                return;
            // Cleared before the text is shown, so that showMessage may start another check.
            updater->pimpl->checking = false;
            Logger::Instance().Print(answer.failed ? LogLevel::Warning : LogLevel::Info, answer.text);
            if ((userAsked || answer.newer) && updater->showMessage)
                updater->showMessage(String(answer.text));
        });
    });
}

void AutoUpdater::CheckAutomaticallyIfDue() {
    // A running check is tested here too, or `lastCheck` would be stamped for a check that
    // StartCheck ignores.
    if (server.IsEmpty() || feedAddress.IsEmpty() || pimpl->checking)
        return;
    std::unique_ptr<tinyxml2::XMLDocument> const document = ReadSettings(settings);
    tinyxml2::XMLElement* root = document->FirstChildElement();
    if (!root->BoolAttribute("automaticallyChecks", false))
        return;
    int64_t const now = UnixNow();
    int64_t const last = root->Int64Attribute("lastCheck", 0);
    // 86399 seconds after the last check is too early, 86400 is due. A stamp in the future, left
    // when the clock was set back, counts as due instead of blocking the checks until then.
    if (now - last < kAutomaticInterval && last <= now)
        return;
    // Written before the fetch, so a failed check also uses up the day. A check the user asks for
    // leaves the stamp alone.
    root->SetAttribute("lastCheck", now);
    WriteSettings(settings, *document);
    StartCheck(false);
}

bool AutoUpdater::AutomaticallyChecksForUpdates() const {
    if (!settings.Exists())
        return false;
    std::unique_ptr<tinyxml2::XMLDocument> const document = FileToXML(settings);
    tinyxml2::XMLElement const* root = document ? document->FirstChildElement() : nullptr;
    return root != nullptr && root->BoolAttribute("automaticallyChecks", false);
}

void AutoUpdater::SetAutomaticallyChecksForUpdates(bool automatic) {
    // The file's other settings (the base address, the last check) stay as they are.
    std::unique_ptr<tinyxml2::XMLDocument> const document = ReadSettings(settings);
    document->FirstChildElement()->SetAttribute("automaticallyChecks", automatic);
    WriteSettings(settings, *document);
    // CheckAutomaticallyIfDue reads the switch from the file, so it must follow the write.
    if (automatic)
        CheckAutomaticallyIfDue();
}

}  // namespace kesh

#include "viewer/ui/WebWindow.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/ProductInfo.h"
#include "tests/support/GuiTest.h"
#include "tests/support/RecordingEventSink.h"
#include "viewer/app/RESTServer.h"
#include "viewer/app/tests/FakeSamplingServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kesh {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A process's state letter and parent, from /proc; empty for a process that is gone.
struct ProcessStatus {
    char state = 0;
    pid_t parent = 0;
    long long cpuTicks = 0;  // user and system time
};

std::optional<ProcessStatus> ReadStatus(fs::path const& statFile) {
    std::ifstream file(statFile);
    std::string text;
    std::getline(file, text);
    size_t const nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(nameEnd + 2));
    ProcessStatus status;
    std::string skip;
    fields >> status.state >> status.parent;
    // Fields 6 to 13, then utime and stime (14 and 15).
    for (int i = 0; i < 8; ++i)
        fields >> skip;
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    status.cpuTicks = user + system;
    return fields ? std::optional(status) : std::nullopt;
}

// The living (not zombie) descendants of a process.
std::set<pid_t> LivingDescendants(pid_t root) {
    std::set<pid_t> found{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto const& entry : fs::directory_iterator("/proc")) {
            pid_t const pid = std::atoi(entry.path().filename().c_str());
            if (pid <= 0 || found.contains(pid))
                continue;
            std::optional<ProcessStatus> const status = ReadStatus(entry.path() / "stat");
            if (status && status->state != 'Z' && found.contains(status->parent)) {
                found.insert(pid);
                grew = true;
            }
        }
    }
    found.erase(root);
    return found;
}

bool IsAlive(pid_t pid) {
    std::optional<ProcessStatus> const status = ReadStatus("/proc/" + std::to_string(pid) + "/stat");
    return status && status->state != 'Z';
}

// The CPU time so far of this process's thread named "Webview" (JUCE's reader of the web
// child), in clock ticks; empty when there is no such thread.
std::optional<long long> WebViewThreadTicks() {
    for (auto const& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "Webview")
            continue;
        if (std::optional<ProcessStatus> const status = ReadStatus(entry.path() / "stat"))
            return status->cpuTicks;
    }
    return std::nullopt;
}

// WebKit keeps its data per user; a folder of the test's own.
class ScopedWebHome {
public:
    ScopedWebHome() : home(FolderOf(getpid())) {
        fs::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        setenv("XDG_CACHE_HOME", home.c_str(), 1);
    }
    ~ScopedWebHome() { fs::remove_all(home); }

    // The folder of the test process `pid`: one that is killed leaves it to its parent.
    static fs::path FolderOf(pid_t pid) { return fs::temp_directory_path() / ("web-window-" + std::to_string(pid)); }

private:
    fs::path home;
};

// Shows the sampler page of a server with the fake library in a web window; true once it
// has loaded.
bool ShowPage(WebWindow& window, RESTServer const& server, juce::StringArray& finished) {
    window.GetWebComponent().onPageFinished = [&](juce::String const& url) { finished.add(url); };
    juce::String const address(server.GetPageAddress().GetCString());
    window.SetURL(address);
    window.Load();
    window.setVisible(true);
    return test::PumpUntil([&] { return finished.contains(address); }, 60s);
}

// The files under `folder` (not following links) that hold `text`; unreadable ones are
// skipped: another user's files are not the test's to read.
// Only files written since `since` are read: the text is made by the test, so no older file
// can hold it, and a shared temporary folder may hold gigabytes of other programs' files.
std::vector<fs::path> FilesHolding(fs::path const& folder, std::string const& text, fs::file_time_type since) {
    std::vector<fs::path> found;
    std::error_code error;
    auto const options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(folder, options, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error) || it->file_size(error) > (std::uintmax_t{64} << 20) ||
            it->last_write_time(error) < since)
            continue;
        std::ifstream file(it->path(), std::ios::binary);
        std::ostringstream contents;
        contents << file.rdbuf();
        std::string const bytes = std::move(contents).str();
        if (bytes.find(text) != std::string::npos)
            found.push_back(it->path());
    }
    return found;
}

// A page of the test, served beside the sampler page, that uses it in a frame as a user
// would: chooses the process, a thread, and starts a session.
constexpr char const* kSamplingDriverPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body>
<iframe id="page" style="width:640px;height:360px;border:0"></iframe>
<script>
function wait(ms) { return new Promise((done) => setTimeout(done, ms)); }
async function until(check) { while (!check()) await wait(50); }
const frame = document.getElementById('page');
frame.onload = async () => {
  const doc = frame.contentDocument;
  await until(() => doc.querySelector('#processes tr[data-pid="101"]'));
  doc.querySelector('#processes tr[data-pid="101"]').click();
  await until(() => doc.querySelector('#threads input[data-tid="7"]'));
  doc.getElementById('start').click();
};
frame.src = 'index.html' + location.hash;
</script></body></html>
)";

// The page's address carries the server's key, which lets whoever holds it read every
// process and start sessions: after the page was shown and used, no file in the user's
// folders, the runtime folder or the temporary folder holds it.
TEST(WebWindowTest, ThePagesKeyReachesNoFile) {
    // A second back, for file systems that keep whole seconds.
    fs::file_time_type const started = fs::file_time_type::clock::now() - 1s;
    std::optional<ScopedWebHome> home(std::in_place);
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    test::FakeSamplingServer sampling;
    sampling.processes = R"([{"pid":101,"inapt":false,"name":"sampled","cpu":1}])";
    sampling.threads = R"([{"tid":7,"name":"main","cpu":0.5,"location":"main"}])";
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server = RESTServer::Create(sampling, sink);
    ASSERT_NE(server, nullptr);
    std::string const address = server->GetPageAddress().GetStdString();
    std::string const key = address.substr(address.find("#key=") + 5);
    ASSERT_EQ(key.size(), 64u);

    File const gui = File::GetSpecialLocation(SpecialFileLocation::BundleResources).GetChildFile("GUI/");
    fs::path const driver = fs::path(gui.GetSTDPath()) / "key-driver-test.html";
    std::ofstream(driver) << kSamplingDriverPage;
    {
        WebWindow window("Vespane Sampler", false);
        juce::StringArray finished;
        ASSERT_TRUE(ShowPage(window, *server, finished)) << finished.joinIntoString(" ");
        EXPECT_TRUE(test::PumpUntil([&] {
            std::vector<test::FakeSamplingServer::Call> const calls = sampling.TakeCalls();
            return std::any_of(calls.begin(), calls.end(),
                               [](auto const& call) { return call.operation == "GetProcesses"; });
        }, 30s));

        std::string driverAddress = address;
        driverAddress.replace(driverAddress.find("index.html"), 10, "key-driver-test.html");
        window.SetURL(juce::String(driverAddress));
        window.Load();
        EXPECT_TRUE(test::PumpUntil([&] {
            std::vector<test::FakeSamplingServer::Call> const calls = sampling.TakeCalls();
            return std::any_of(calls.begin(), calls.end(),
                               [](auto const& call) { return call.operation == "PostSession"; });
        }, 30s));
        // The server hands the start to the application once the sampling server has taken it.
        EXPECT_TRUE(test::PumpUntil([&] { return sink.EventsOfType<RESTServer::SamplingStarted>().size() == 1u; }, 30s));
        // The page polls the running session's statistics for a while.
        test::PumpFor(2s);
    }
    fs::remove(driver);
    // WebKit's processes write what they keep as they end.
    test::PumpFor(2s);

    std::vector<fs::path> holders = FilesHolding(ScopedWebHome::FolderOf(getpid()), key, started);
    for (char const* variable : {"XDG_RUNTIME_DIR", "TMPDIR"})
        if (char const* folder = std::getenv(variable); folder != nullptr && *folder != 0)
            std::ranges::move(FilesHolding(folder, key, started), std::back_inserter(holders));
    std::ranges::move(FilesHolding("/tmp", key, started), std::back_inserter(holders));
    std::string listed;
    for (fs::path const& holder : holders)
        listed += holder.string() + "\n";
    EXPECT_TRUE(holders.empty()) << listed;
    home.reset();
}

// The sampler's window shows the page of the viewer's server; closing hides it, and
// opening it again shows the same page without loading it anew.
TEST(WebWindowTest, ShowsTheSamplerPageAndKeepsItWhenClosed) {
    ScopedWebHome home;
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    test::FakeSamplingServer sampling;
    sampling.processes = R"([{"pid":101,"inapt":false,"name":"sampled","cpu":1}])";
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server = RESTServer::Create(sampling, sink);
    ASSERT_NE(server, nullptr);
    {
        WebWindow window("Vespane Sampler", false);
        EXPECT_EQ(window.getName(), "Vespane Sampler");
        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(window.getWidth(), 640);
        EXPECT_EQ(window.getHeight(), 360);

        juce::StringArray finished;
        window.GetWebComponent().onPageFinished = [&](juce::String const& url) { finished.add(url); };
        juce::String const address(server->GetPageAddress().GetCString());
        window.SetURL(address);
        window.Load();
        window.setVisible(true);
        ASSERT_TRUE(test::PumpUntil([&] { return finished.contains(address); }, 60s)) << finished.joinIntoString(" ");
        // The page's script asks the server for the processes.
        EXPECT_TRUE(test::PumpUntil([&] {
            std::vector<test::FakeSamplingServer::Call> const calls = sampling.TakeCalls();
            return std::any_of(calls.begin(), calls.end(),
                               [](auto const& call) { return call.operation == "GetProcesses"; });
        }, 30s));

        window.closeButtonPressed();
        EXPECT_FALSE(window.isVisible());
        int const loads = finished.size();
        window.setVisible(true);
        test::PumpFor(1s);
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(finished.size(), loads);
    }
}

// An open page costs the viewer next to nothing while it idles: JUCE's reader of the web
// child waits for its messages instead of asking for them in a loop. A closed web view
// leaves no reader behind.
TEST(WebWindowTest, AnIdlePageCostsNoCoreAndAClosedViewLeavesNoReader) {
    ScopedWebHome home;
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    test::FakeSamplingServer sampling;
    sampling.processes = R"([{"pid":101,"inapt":false,"name":"sampled","cpu":0}])";
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server = RESTServer::Create(sampling, sink);
    ASSERT_NE(server, nullptr);
    {
        WebWindow window("Vespane Sampler", false);
        juce::StringArray finished;
        ASSERT_TRUE(ShowPage(window, *server, finished)) << finished.joinIntoString(" ");
        test::PumpFor(1s);

        std::optional<long long> const before = WebViewThreadTicks();
        ASSERT_TRUE(before.has_value());
        auto const started = std::chrono::steady_clock::now();
        test::PumpFor(4s);
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::optional<long long> const after = WebViewThreadTicks();
        ASSERT_TRUE(after.has_value());
        double const share = static_cast<double>(*after - *before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
        // A reader that polls without waiting uses a whole core (1.0) here.
        EXPECT_LT(share, 0.1) << "the reader thread used " << share * 100 << " % of a core";
    }
    EXPECT_TRUE(test::PumpUntil([] { return !WebViewThreadTicks().has_value(); }, 10s));
}

// A web window closed while the view's reader thread waits for the message thread to take
// the page's word (the first page, "about:blank", is reported as soon as the view starts;
// here the message thread runs nothing meanwhile) ends at once, and the word, left in the
// message queue, finds the view gone. The reader used to wait for the message thread, which
// waited for the reader to end: the viewer's quit hung for good.
TEST(WebWindowTest, AWindowClosedWhileItsPageWaitsForTheMessageThreadEnds) {
    ScopedWebHome home;
    auto window = std::make_unique<WebWindow>("Vespane Sampler", false);
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(WebViewThreadTicks().has_value());

    std::atomic<bool> closed{false};
    std::thread watchdog([&] {
        for (int tenth = 0; tenth < 300 && !closed; ++tenth)
            std::this_thread::sleep_for(100ms);
        if (!closed) {
            std::fprintf(stderr, "The web window's destruction still waits after 30 s.\n");
            std::_Exit(1);
        }
    });
    window.reset();
    closed = true;
    watchdog.join();
    EXPECT_TRUE(test::PumpUntil([] { return !WebViewThreadTicks().has_value(); }, 10s));
}

// Not run by itself: the process that the next test kills, a web window with the sampler
// page open, which says "ready" once the page has loaded and then idles.
TEST(WebWindowTest, DISABLED_HoldsThePageOpenUntilKilled) {
    ScopedWebHome home;
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    test::FakeSamplingServer sampling;
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server = RESTServer::Create(sampling, sink);
    ASSERT_NE(server, nullptr);
    WebWindow window("Vespane Sampler", false);
    juce::StringArray finished;
    ASSERT_TRUE(ShowPage(window, *server, finished));
    std::printf("ready\n");
    std::fflush(stdout);
    test::PumpFor(120s);
}

// However the process with a web view ends, its web child and WebKit's processes end with it.
TEST(WebWindowTest, KillingTheOwnerLeavesNoHelperProcess) {
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::string const self = fs::read_symlink("/proc/self/exe").string();
    std::string const filter = "--gtest_filter=WebWindowTest.DISABLED_HoldsThePageOpenUntilKilled";
    std::string const disabled = "--gtest_also_run_disabled_tests";
    char* const arguments[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                               const_cast<char*>(disabled.c_str()), nullptr};
    pid_t owner = 0;
    ASSERT_EQ(posix_spawn(&owner, self.c_str(), &actions, nullptr, arguments, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);

    // Waits for "ready" (or the owner's end) for up to 2 minutes.
    FILE* lines = fdopen(output[0], "r");
    ASSERT_NE(lines, nullptr);
    std::string said;
    char line[512];
    while (said.find("ready\n") == std::string::npos && std::fgets(line, sizeof(line), lines) != nullptr)
        said += line;
    ASSERT_NE(said.find("ready\n"), std::string::npos) << said;

    std::set<pid_t> const helpers = LivingDescendants(owner);
    // The web child, and WebKit's network and web processes.
    EXPECT_GE(helpers.size(), 3u);
    kill(owner, SIGKILL);
    int status = 0;
    waitpid(owner, &status, 0);
    std::fclose(lines);

    // Each helper notices on its own that the process before it has gone, which on a loaded
    // machine takes over a second; a helper that outlives its owner stays for good.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<pid_t> left(helpers.begin(), helpers.end());
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::erase_if(left, [](pid_t pid) { return !IsAlive(pid); });
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " helper processes outlived their owner by 10 s";
    // None is left spinning either way.
    for (pid_t pid : left)
        kill(pid, SIGKILL);
    fs::remove_all(ScopedWebHome::FolderOf(owner));
}

}  // namespace
}  // namespace kesh

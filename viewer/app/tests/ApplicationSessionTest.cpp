// Sessions in the application itself, started in the test's process as the program starts
// it: the real library, engine, windows and discovery, with a home of the test's own.
#include "viewer/app/Application.h"
#include "viewer/app/RESTServer.h"
#include "viewer/app/SessionCache.h"
#include "viewer/app/UnfinishedSaves.h"
#include "viewer/app/tests/HttpTestClient.h"

#include "viewer/data/Discovery/TCPServerDiscoveryService.h"
#include "viewer/data/ProfilerData.h"

#include "viewer/data/tests/SavedSessionTestSupport.h"
#include "viewer/data/tests/SmallDisk.h"
#include "viewer/state/Action.h"
#include "viewer/state/EventSink.h"
#include "viewer/ui/AppConfig.h"
#include "viewer/ui/DialogWindowSaveSession.h"
#include "viewer/ui/AvailableMetricsList.h"
#include "viewer/ui/ComponentTimeline.h"
#include "viewer/ui/MainWindow.h"
#include "viewer/ui/TreeViewItemDataSource.h"
#include "viewer/ui/WebWindow.h"

#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/TextWriter.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-core/Threading/MainThread.h"
#include "kesh-core/Threading/WaitableEvent.h"
#include "kesh-gui/UITheme.h"
#include "kesh-gfx/kesh-vkengine/GarbageBin.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include "tests/support/GuiTest.h"
#include "tests/support/OtherUser.h"
#include "tests/support/ScreenGrab.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace juce {
// JUCE's copy of the program's arguments, which the application reads as its command line.
extern int juce_argc;
extern char const* const* juce_argv;
}  // namespace juce

namespace kesh {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every log line, from any thread, kept under a lock of its own.
class LockedLog : public TextWriter {
public:
    LockedLog() { Logger::Instance().AddTextWriter(*this); }
    ~LockedLog() override { Logger::Instance().RemoveTextWriter(*this); }

    void SetColor(TextWriterColor) override {}
    void Write(String const&) override {}
    void WriteLine(String const& text) override {
        std::lock_guard const hold(lock);
        texts.push_back(text.GetStdString());
    }

    int Count(std::string const& text) const {
        std::lock_guard const hold(lock);
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }
    bool Contains(std::string const& text) const {
        std::lock_guard const hold(lock);
        return std::any_of(texts.begin(), texts.end(),
                           [&](std::string const& line) { return line.find(text) != std::string::npos; });
    }
    std::vector<std::string> Texts() const {
        std::lock_guard const hold(lock);
        return texts;
    }

private:
    mutable std::mutex lock;
    std::vector<std::string> texts;
};

// Presses Return on every alert box that becomes modal while it watches (the boxes run a
// message loop of their own, in which its timer fires), and keeps each box's title.
class AlertBoxAnswerer : private juce::Timer {
public:
    AlertBoxAnswerer() { startTimer(50); }
    ~AlertBoxAnswerer() override { stopTimer(); }

    std::vector<std::string> titles;
    std::vector<int> buttonCounts;

private:
    void timerCallback() override {
        juce::ModalComponentManager* modal = juce::ModalComponentManager::getInstance();
        for (int i = 0; i < modal->getNumModalComponents(); ++i) {
            auto* box = dynamic_cast<juce::AlertWindow*>(modal->getModalComponent(i));
            if (box == nullptr || box == answered)
                continue;
            answered = box;
            titles.push_back(box->getName().toStdString());
            buttonCounts.push_back(box->getNumButtons());
            // Return, as the user presses it on the box.
            static_cast<juce::Component*>(box)->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
        }
    }

    juce::Component* answered = nullptr;
};

// A TCP port on a loop-back address that takes connections, as an instrumented program's
// output does.
class Listener {
public:
    explicit Listener(char const* hostText = "127.0.0.1") : host(hostText) {
        handle = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, host, &address.sin_addr);
        socklen_t size = sizeof(address);
        if (bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(handle, 4) != 0 ||
            getsockname(handle, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "no listening socket";
        port = ntohs(address.sin_port);
    }
    ~Listener() {
        if (accepted >= 0)
            close(accepted);
        close(handle);
    }

    // Takes the pending connection, if one came.
    bool Accept() {
        if (accepted >= 0)
            return true;
        pollfd wait{handle, POLLIN, 0};
        if (poll(&wait, 1, 0) == 1)
            accepted = accept(handle, nullptr, nullptr);
        return accepted >= 0;
    }
    // The peer closed the accepted connection.
    bool PeerClosed() const {
        pollfd wait{accepted, POLLIN, 0};
        char byte = 0;
        return poll(&wait, 1, 0) == 1 && recv(accepted, &byte, 1, MSG_DONTWAIT) == 0;
    }
    HostAddress Address() const { return HostAddress(IPv4Number(host), port); }

    uint16_t port = 0;

private:
    char const* host;
    int handle = -1;
    int accepted = -1;
};

// From here on, this thread and the threads and processes it starts can't bind a socket
// ("address in use"), as when the system refuses the sampler's server its port. For the rest
// of the test's process, which runs this one test.
bool RefuseBindingOnThisThread() {
    sock_filter const program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_bind, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EADDRINUSE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog const filter{static_cast<unsigned short>(std::size(program)), const_cast<sock_filter*>(program)};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// An action that counts where it went.
struct CountingAction : Action {
    CountingAction(std::atomic<int>& doneCount, std::atomic<int>& goneCount) : done(doneCount), gone(goneCount) {}
    ~CountingAction() override { ++gone; }
    bool Do(AppState&) override {
        ++done;
        return true;
    }
    std::atomic<int>& done;
    std::atomic<int>& gone;
};

// Counts the core timer's calls.
struct CountingTimer : ObserverTimer {
    void TimerCallback() override { ++fired; }
    std::atomic<int> fired{0};
};

// Counts the memory reclamation steps that reach it.
struct CountingBin : GarbageBin {
    void RecycleGarbage() override {}
    void CollectGarbage() override { ++collected; }
    std::atomic<int> collected{0};
};

// The build line of "Profile your own program" in README.md: its first line that starts with
// "cc "; empty without one.
std::string ReadmeBuildCommand() {
    std::ifstream readme(KESH_SOURCE_DIR "/README.md");
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("## "))
            inSection = line == "## Profile your own program";
        else if (inSection && line.starts_with("cc "))
            return line;
    }
    return {};
}

// Starts the program in the folder, its output to the test's; 0 when it can't start.
pid_t SpawnIn(fs::path const& folder, std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

class ApplicationSessionTest : public testing::Test {
protected:
    ApplicationSessionTest() {
        for (char const* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            char const* value = std::getenv(name);
            savedEnvironment.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        std::string const home = folder.GetFolder().GetSTDPath();
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "cache").c_str(), 1);
        ProductInfo::SetCurrent(ProductInfo::GetViewer());
    }
    ~ApplicationSessionTest() override {
        Quit();
        juce::juce_argc = 0;
        juce::juce_argv = nullptr;
        for (auto const& [name, value] : savedEnvironment) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    // Starts the application as JUCE does, with these arguments after the program's name.
    void Start(std::vector<std::string> const& arguments = {}) {
        commandLine = {"Vespane"};
        commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
        argv.clear();
        for (std::string const& argument : commandLine)
            argv.push_back(argument.c_str());
        juce::juce_argc = static_cast<int>(argv.size());
        juce::juce_argv = argv.data();
        app = std::make_unique<Application>();
        app->initialise({});
        ASSERT_TRUE(log.Contains("Application initialization succeeded.")) << Joined();
        ASSERT_NE(app->GetMainWindow(), nullptr);
    }
    void Quit() {
        if (app == nullptr)
            return;
        app->shutdown();
        app.reset();
    }

    MainWindow& Window() { return *app->GetMainWindow(); }
    ProfilerView& Profiler() { return Window().GetProfilerView(); }
    bool ShowsStartScreen() { return Window().GetView() == MainWindow::View::SourceSelection; }
    bool ShowsProfiler() { return Window().getContentComponent() == &Profiler(); }
    std::string StatusText() { return Profiler().connectionStatus.GetLabel().getText().toStdString(); }
    // The status of a file that failed to load: its name, the state, and under them why, a
    // line of the log: in one line, cut at its end where it is too long, and whole on hover.
    bool ShowsLoadFailure(std::string const& name) {
        std::string const status = StatusText();
        std::string const head = name + "\nFile reading failed\n";
        if (status.rfind(head, 0) != 0 || status.size() == head.size())
            return false;
        std::string shown = status.substr(head.size());
        std::string const ellipsis = "\xe2\x80\xa6";
        if (shown.ends_with(ellipsis))
            shown.resize(shown.size() - ellipsis.size());
        std::string const cause = Profiler().connectionStatus.getTooltip().toStdString();
        return shown.find('\n') == std::string::npos && cause.rfind(shown, 0) == 0 && log.Count(cause) > 0;
    }
    EventSink& Sink() { return app->GetEventSink(); }
    void Post(std::unique_ptr<UIEvent> event) { Sink().EventProduced(std::move(event)); }

    // The session folders in the configured cache folder.
    std::vector<fs::path> SessionFolders() {
        std::vector<fs::path> found;
        std::error_code error;
        for (auto const& entry : fs::directory_iterator(app->GetConfig().cacheFolder.GetSTDPath(), error)) {
            if (fs::exists(entry.path() / SessionCache::kMarkerName))
                found.push_back(entry.path());
        }
        return found;
    }

    // A saved session of a few seconds as a ".vtr" archive.
    File MakeSavedSession(char const* name) {
        File const recorded = folder.Child("Recorded/");
        if (!recorded.Exists())
            test::RecordSession(recorded);
        File const archive = folder.Child(name);
        test::SaveAsArchive(recorded, archive);
        return archive;
    }

    // A saved session of two channels whose activities carry colours of their own: "Main"
    // (pure red as given, the lowest byte) and "Worker" (pure blue), half of each second.
    File MakeColouredSession(char const* name) {
        File const recorded = folder.Child("Coloured/");
        {
            constexpr int64_t second = 1'000'000'000;
            std::unique_ptr<ProfilerData> store = ProfilerData::Create(recorded);
            EXPECT_NE(store, nullptr);
            if (store == nullptr)
                return File();
            store->AddActivityChannel(1, "Main", 0);
            store->AddActivityChannel(2, "Worker", 0);
            for (int64_t s = 0; s < 4; ++s) {
                store->ActivityStarted(1, static_cast<uint64_t>(s + 1), Time(s * second), "Frame", 0x0000FF);
                store->ActivityStopped(1, static_cast<uint64_t>(s + 1), Time(s * second + second / 2));
                store->ActivityStarted(2, static_cast<uint64_t>(s + 1), Time(s * second + second / 4), "Load", 0xFF0000);
                store->ActivityStopped(2, static_cast<uint64_t>(s + 1), Time(s * second + 3 * second / 4));
            }
        }
        File const archive = folder.Child(name);
        test::SaveAsArchive(recorded, archive);
        return archive;
    }

    std::string Joined() const {
        std::string text;
        for (std::string const& line : log.Texts())
            text += line + "\n";
        return text;
    }

    test::TemporaryFolder folder;
    LockedLog log;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment;
    std::vector<std::string> commandLine;
    std::vector<char const*> argv;
    std::unique_ptr<Application> app;
};

TEST_F(ApplicationSessionTest, ASavedSessionFromTheCommandLineOpensAndCloseReturnsToTheStartScreen) {
    File const saved = MakeSavedSession("Saved.vtr");
    Start({"-t", saved.GetSTDPath()});
    EXPECT_FALSE(app->IsRendering());

    ASSERT_TRUE(test::PumpUntil([&] { return app->IsSessionOpen(); })) << Joined();
    std::vector<std::string> const lines = log.Texts();
    auto const scope = std::find(lines.begin(), lines.end(), "Applying command line arguments: ");
    ASSERT_NE(scope, lines.end()) << Joined();
    EXPECT_NE(std::find(scope, lines.end(), saved.GetSTDPath()), lines.end());

    // The session shows in the profiler view, named after the archive, its lists filled once
    // the load has ended; frames are rendered from now on.
    EXPECT_TRUE(ShowsProfiler());
    EXPECT_TRUE(app->IsRendering());
    ASSERT_TRUE(test::PumpUntil([&] { return Profiler().channels.entries.size() == 2; })) << StatusText();
    EXPECT_EQ(StatusText(), "Saved.vtr\n");
    EXPECT_EQ(Profiler().channels.entries[0].name, "Main");
    EXPECT_EQ(Profiler().channels.entries[1].name, "Worker");
    ASSERT_EQ(Profiler().counters.entries.size(), 1u);
    EXPECT_EQ(Profiler().counters.entries[0].name, "frame time");
    EXPECT_TRUE(test::PumpUntil([&] { return log.Count("Hello from the RenderThread.") == 1; }));
    // The first frame of the loaded data tells how long the user waited for it.
    EXPECT_TRUE(test::PumpUntil([&] { return log.Contains("Showing the loaded trace, "); })) << Joined();
    Menu& menu = Window().GetMenu();
    EXPECT_TRUE(menu.sessionOpen);
    EXPECT_FALSE(menu.sessionLive);
    EXPECT_FALSE(menu.sessionConnected);
    EXPECT_FALSE(menu.sessionSavable);
    ASSERT_EQ(SessionFolders().size(), 1u);

    // Close: the render thread stops, the start screen shows, the flags are down; the closed
    // session's cache goes once its store has ended (the settings clear the cache).
    Post(std::make_unique<Menu::CloseSession>());
    ASSERT_TRUE(test::PumpUntil([&] { return !app->IsSessionOpen(); }));
    EXPECT_FALSE(app->IsRendering());
    EXPECT_TRUE(ShowsStartScreen());
    EXPECT_FALSE(menu.sessionOpen || menu.sessionLive || menu.sessionConnected || menu.sessionSavable);
    EXPECT_TRUE(test::PumpUntil([&] { return !app->IsClosingSession() && SessionFolders().empty(); }));

    // The next session starts the render thread again, in a folder of its own.
    Post(std::make_unique<SourceSelectionView::SelectionCompleted>(
        AvailableDataSource(AvailableDataSource::Kind::SavedTrace, saved)));
    ASSERT_TRUE(test::PumpUntil([&] { return app->IsSessionOpen(); }));
    EXPECT_TRUE(app->IsRendering());
    EXPECT_TRUE(test::PumpUntil([&] { return log.Count("Hello from the RenderThread.") == 2; }));
    EXPECT_EQ(SessionFolders().size(), 1u);

    // Quitting with the session open deletes the viewer's session folders, and only those,
    // once its windows are gone: nothing of the session is left once the viewer has ended.
    File const cache = app->GetConfig().cacheFolder;
    ASSERT_TRUE(cache.GetChildFile("mine.txt").ReplaceContents("mine", 4));
    Quit();
    std::vector<std::string> left;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(cache.GetSTDPath(), error))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"mine.txt"});
    EXPECT_TRUE(log.Contains("Session folders deleted from the cache at exit: 1."));
}

// A session saved before the quit stays whole: the quit leaves the store's mappings to the
// process's end and renames its folder rather than deleting it, and the saved copy opens
// with every channel and activity.
TEST_F(ApplicationSessionTest, ASessionSavedBeforeAQuitOpensWholeAfterIt) {
    Start();
    File const trace = folder.Child("Threads.json");
    std::string events = R"({"traceEvents":[)";
    for (int thread = 1; thread <= 3; ++thread) {
        for (int i = 0; i < 4; ++i) {
            events += (thread == 1 && i == 0 ? "" : ",") + std::string(R"({"name":"Job","ph":"X","pid":1,"tid":)") +
                      std::to_string(thread) + R"(,"ts":)" + std::to_string(i * 300'000) + R"(,"dur":1000})";
        }
    }
    events += "]}";
    ASSERT_TRUE(trace.ReplaceContents(events.data(), events.size()));
    Post(std::make_unique<SourceSelectionView::SelectionCompleted>(
        AvailableDataSource(AvailableDataSource::Kind::ImportedTrace, trace)));
    ASSERT_TRUE(test::PumpUntil([&] { return Profiler().channels.entries.size() == 3; })) << StatusText();
    ASSERT_TRUE(test::PumpUntil([&] { return !app->GetConfig().recentTraceFiles.empty(); })) << StatusText();
    Post(std::make_unique<DialogWindowSaveSession::Save>(String("Threads"), true));
    File const saved = app->GetTracesFolder().GetChildFile("Threads.vtr");
    ASSERT_TRUE(test::PumpUntil([&] {
        std::vector<AvailableDataSource> const& sources = Window().GetSourceSelectionView().GetDataSources();
        return std::any_of(sources.begin(), sources.end(),
                           [&](AvailableDataSource const& source) { return source.file == saved; });
    })) << Joined();
    File const cache = app->GetConfig().cacheFolder;
    Quit();
    std::error_code error;
    EXPECT_TRUE(fs::is_empty(cache.GetSTDPath(), error));

    // The next start opens the saved session as it was.
    Start({"-t", saved.GetSTDPath()});
    ASSERT_TRUE(test::PumpUntil([&] { return Profiler().channels.entries.size() == 3; })) << StatusText();
    EXPECT_EQ(StatusText(), "Threads.vtr\n");
    EXPECT_EQ(SessionFolders().size(), 1u);
    std::unique_ptr<ZipReader> archive = ZipReader::Open(saved.GetSTDPath());
    ASSERT_NE(archive, nullptr);
    size_t activityTables = 0;
    for (auto const& entry : archive->GetEntries())
        activityTables += entry.name.GetView().find(".osbin") != std::string_view::npos ? 1 : 0;
    EXPECT_GE(activityTables, 3u);
}

TEST_F(ApplicationSessionTest, ASavedSessionShowsItsActivitiesInTheirSavedColoursOnceItsChannelsAreAdded) {
    File const saved = MakeColouredSession("Coloured.vtr");
    Start({"-t", saved.GetSTDPath()});
    ASSERT_TRUE(test::PumpUntil([&] { return app->IsSessionOpen(); })) << Joined();
    ASSERT_TRUE(test::PumpUntil([&] { return Profiler().channels.entries.size() == 2; })) << StatusText();

    // The store lightens every given colour by 102/256 towards white.
    constexpr uint32_t kMainRGB = 0xFF6666;
    constexpr uint32_t kWorkerRGB = 0x6666FF;
    juce::Rectangle<int> const area = Profiler().timeline.GetView().getScreenBounds();
    ASSERT_FALSE(area.isEmpty());
    // A saved session holds its data alone: no channel shows before the user adds it.
    test::PumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(test::ScreenGrab(area).FirstRowWith(kMainRGB, 8), -1);

    // The add buttons of the available channels, "Main" first: each gets a row, in that order.
    juce::ListBox& channels = Profiler().availableMetrics.GetChannelsFolder().content;
    for (int row : {0, 1}) {
        juce::Component* entry = channels.getComponentForRowNumber(row);
        ASSERT_NE(entry, nullptr);
        auto* add = dynamic_cast<juce::Button*>(entry->getChildComponent(0));
        ASSERT_NE(add, nullptr);
        add->triggerClick();
    }
    int mainRow = -1;
    int workerRow = -1;
    EXPECT_TRUE(test::PumpUntil(
        [&] {
            test::ScreenGrab const screen(area);
            mainRow = screen.FirstRowWith(kMainRGB, 8);
            workerRow = screen.FirstRowWith(kWorkerRGB, 8);
            return mainRow >= 0 && workerRow >= 0;
        },
        20s));
    EXPECT_LT(mainRow, workerRow);
}

// Bounds of 0 x 0 were saved once the window had been destroyed from outside: the window
// opens at its minimum size on the screen's user area, and that is what is saved again.
TEST_F(ApplicationSessionTest, SavedWindowBoundsBelowTheMinimumOpenAtTheMinimumOnTheUserArea) {
    File const config = ProductInfo::GetCurrent().GetLocalUserAppDataFolder().GetChildFile("AppConfig.xml");
    std::string const text = R"(<AppConfig><WindowBounds x="-40" y="0" width="0" height="0"/></AppConfig>)";
    fs::create_directories(config.GetFolder().GetSTDPath());
    ASSERT_TRUE(config.ReplaceContents(text.data(), text.size()));
    Start();
    ASSERT_EQ(app->GetConfig().windowBounds, juce::Rectangle<int>(-40, 0, 0, 0));
    juce::Rectangle<int> const user = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    int const width = MainWindow::kMinimumWidth;
    int const height = MainWindow::kMinimumHeight;
    EXPECT_EQ(Window().getBounds(), juce::Rectangle<int>(user.getX(), user.getY(), width, height));
    EXPECT_TRUE(test::PumpUntil([&] { return Window().getScreenBounds().getWidth() == width; }));
    Quit();
    std::optional<std::vector<uint8_t>> const saved = config.ReadAsBinary();
    ASSERT_TRUE(saved);
    std::string const savedSize = "width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\"";
    EXPECT_NE(std::string(saved->begin(), saved->end()).find(savedSize), std::string::npos);
}

TEST_F(ApplicationSessionTest, TheHalfSecondTickRunsTheCoreTimersAndReclaimsGPUMemoryOnlyForAProgramOn127001) {
    Start();
    // Nothing else ticks the core's timers in this process.
    CountingTimer timer;
    TimerManager& timers = MainThread::Instance().GetTimerManager();
    timer.timerManager = &timers;
    timer.timerID = timers.CreateTimer(Time(100'000'000), timer);
    // Bins are listed while no frame walks the list: before the first session.
    CountingBin bin;
    app->GetGraphicsEngine()->GetGroundsKeeper().AddBin(bin);
    // The application goes before the bin and the timer, which it would call on.
    struct Cleanup {
        ~Cleanup() {
            quit();
            timers.DestroyTimer(timer.timerID);
            timer.timerManager = nullptr;
        }
        std::function<void()> quit;
        TimerManager& timers;
        CountingTimer& timer;
    } const cleanup{[this] { Quit(); }, timers, timer};

    EXPECT_TRUE(test::PumpUntil([&] { return timer.fired >= 2; }, 3s));
    EXPECT_EQ(bin.collected.load(), 0);

    // A live session elsewhere than 127.0.0.1, even on this machine, keeps its memory.
    Listener other("127.0.0.2");
    Post(std::make_unique<RESTServer::SamplingStarted>(other.Address(), String("Other")));
    ASSERT_TRUE(test::PumpUntil([&] { return other.Accept() && StatusText() == "Other\nConnected"; })) << StatusText();
    test::PumpFor(1200ms);
    EXPECT_EQ(bin.collected.load(), 0);

    Listener local;
    Post(std::make_unique<RESTServer::SamplingStarted>(local.Address(), String("Local")));
    ASSERT_TRUE(test::PumpUntil([&] { return local.Accept() && StatusText() == "Local\nConnected"; })) << StatusText();
    EXPECT_TRUE(test::PumpUntil([&] { return bin.collected >= 2; }, 3s));
}

TEST_F(ApplicationSessionTest, FailedStartsShowTheirBoxAndLeaveNoSessionBehind) {
    Start();
    // Nothing listens on port 1.
    HostAddress const nobody(IPv4Number("127.0.0.1"), 1);
    fs::path const blocker = fs::path(folder.GetFolder().GetSTDPath()) / "blocker";
    std::ofstream(blocker) << "a file where the cache would go";
    File const goodCache = app->GetConfig().cacheFolder;
    File const badCache(String((blocker / "cache").string() + "/"));

    struct Case {
        char const* name;
        AvailableDataSource source;
        bool badCache;
        char const* message;
    };
    Case const cases[] = {
        {"D", AvailableDataSource(nobody, String("Sampler")), true,
         "Cannot start profiling, could not create data cache."},
        {"E", AvailableDataSource(nobody, String("Sampler")), false,
         "Cannot start profiling, failed to connect to remote application."},
        {"F", AvailableDataSource(AvailableDataSource::Kind::LocalApplication, File(), String("No Such Program")), false,
         "Cannot start profiling, selected application could no longer be found."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        app->GetConfig().cacheFolder = c.badCache ? badCache : goodCache;
        AlertBoxAnswerer answerer;
        Post(std::make_unique<SourceSelectionView::SelectionCompleted>(c.source));
        ASSERT_TRUE(test::PumpUntil([&] { return log.Contains(c.message); })) << Joined();
        // Handled synchronously: once the line is there, the box is up until Return.
        ASSERT_TRUE(test::PumpUntil([&] { return !answerer.titles.empty(); }));
        test::PumpUntil([&] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; });
        EXPECT_EQ(answerer.titles, std::vector<std::string>{"Starting Session Failed"});
        EXPECT_EQ(answerer.buttonCounts, std::vector<int>{1});
        EXPECT_FALSE(app->IsSessionOpen());
        EXPECT_FALSE(app->IsRendering());
        EXPECT_TRUE(ShowsStartScreen());
        EXPECT_FALSE(Window().GetMenu().sessionOpen);
    }
    EXPECT_TRUE(log.Contains("Failed creating profiler data cache in " + badCache.GetPath().GetStdString()));
    // The store made for the connection that failed went with its folder.
    app->GetConfig().cacheFolder = goodCache;
    EXPECT_TRUE(SessionFolders().empty());
}

TEST_F(ApplicationSessionTest, SamplingSessionsFromTwoThreadsOpenInTheirOrderOfArrival) {
    Start();
    Listener first;
    Listener second;
    std::mutex arrivalLock;
    std::vector<std::string> arrivals;
    std::barrier together(2);
    auto const post = [&](Listener const& listener, std::string name) {
        together.arrive_and_wait();
        std::lock_guard const hold(arrivalLock);
        Post(std::make_unique<RESTServer::SamplingStarted>(listener.Address(), String(name)));
        arrivals.push_back(name);
    };
    std::thread a(post, std::cref(first), "Sampler A");
    std::thread b(post, std::cref(second), "Sampler B");
    a.join();
    b.join();
    ASSERT_EQ(arrivals.size(), 2u);
    Listener& earlier = arrivals[0] == "Sampler A" ? first : second;
    Listener& later = arrivals[0] == "Sampler A" ? second : first;

    // Both were handled, the later last: the earlier session was closed before it opened.
    ASSERT_TRUE(test::PumpUntil([&] { return earlier.Accept() && later.Accept(); }));
    ASSERT_TRUE(test::PumpUntil([&] { return StatusText() == arrivals[1] + "\nConnected"; })) << StatusText();
    EXPECT_TRUE(test::PumpUntil([&] { return earlier.PeerClosed(); }));
    EXPECT_FALSE(later.PeerClosed());
    EXPECT_TRUE(app->IsRendering());
    // The earlier session's folder went with it.
    EXPECT_TRUE(test::PumpUntil([&] { return !app->IsClosingSession() && SessionFolders().size() == 1u; }));
    Menu& menu = Window().GetMenu();
    EXPECT_TRUE(menu.sessionOpen && menu.sessionLive && menu.sessionConnected && menu.sessionSavable);

    // Disconnect: the session stays open with what it received, savable, no longer connected.
    Post(std::make_unique<Menu::DisconnectSession>());
    ASSERT_TRUE(test::PumpUntil([&] { return StatusText() == arrivals[1] + "\nProfiling Stopped"; })) << StatusText();
    EXPECT_TRUE(test::PumpUntil([&] { return later.PeerClosed(); }));
    EXPECT_TRUE(app->IsSessionOpen());
    EXPECT_TRUE(menu.sessionOpen && menu.sessionLive && !menu.sessionConnected && menu.sessionSavable);
}

TEST_F(ApplicationSessionTest, ActionsReachTheStateThreadOnlyWhileASessionIsOpen) {
    Start();
    std::atomic<int> done{0};
    std::atomic<int> gone{0};
    Sink().ActionProduced(std::make_unique<CountingAction>(done, gone));
    EXPECT_EQ(gone.load(), 1);

    Post(std::make_unique<SourceSelectionView::SelectionCompleted>(
        AvailableDataSource(AvailableDataSource::Kind::SavedTrace, MakeSavedSession("Actions.vtr"))));
    ASSERT_TRUE(test::PumpUntil([&] { return app->IsSessionOpen(); }));
    // From the main thread and from another, as the render thread posts them.
    Sink().ActionProduced(std::make_unique<CountingAction>(done, gone));
    std::thread([&] { Sink().ActionProduced(std::make_unique<CountingAction>(done, gone)); }).join();
    EXPECT_TRUE(test::PumpUntil([&] { return done.load() == 2 && gone.load() == 3; }));

    Post(std::make_unique<Menu::CloseSession>());
    ASSERT_TRUE(test::PumpUntil([&] { return !app->IsSessionOpen(); }));
    Sink().ActionProduced(std::make_unique<CountingAction>(done, gone));
    EXPECT_EQ(gone.load(), 4);
    EXPECT_EQ(done.load(), 2);
}

TEST_F(ApplicationSessionTest, SaveDisconnectsFirstAndACloseDuringTheSaveWaitsForIt) {
    Start();
    Listener program;
    Post(std::make_unique<RESTServer::SamplingStarted>(program.Address(), String("Sampler")));
    ASSERT_TRUE(test::PumpUntil([&] { return program.Accept() && StatusText() == "Sampler\nConnected"; }));
    Menu& menu = Window().GetMenu();

    // The live session is disconnected before its files are copied, and stays open.
    Post(std::make_unique<DialogWindowSaveSession::Save>(String("Run"), false));
    ASSERT_TRUE(test::PumpUntil([&] { return app->GetTracesFolder().GetChildFile("Run/").Exists(); }));
    EXPECT_TRUE(test::PumpUntil([&] { return StatusText() == "Sampler\nProfiling Stopped"; })) << StatusText();
    EXPECT_TRUE(program.PeerClosed());
    EXPECT_TRUE(app->IsSessionOpen());
    EXPECT_TRUE(menu.sessionOpen && menu.sessionLive && !menu.sessionConnected && menu.sessionSavable);

    // A Close that arrives while a save copies (from its message loop) waits for its end.
    Post(std::make_unique<DialogWindowSaveSession::Save>(String("Run"), true));
    juce::Timer::callAfterDelay(1, [this] { Post(std::make_unique<Menu::CloseSession>()); });
    ASSERT_TRUE(test::PumpUntil([&] { return !app->IsSessionOpen(); })) << Joined();
    EXPECT_FALSE(log.Contains("Failed saving session."));
    std::unique_ptr<ZipReader> saved = ZipReader::Open(app->GetTracesFolder().GetChildFile("Run.vtr").GetSTDPath());
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->GetEntries().size(), test::SessionFiles(app->GetTracesFolder().GetChildFile("Run/")).size());
    EXPECT_FALSE(menu.sessionOpen);
    EXPECT_TRUE(ShowsStartScreen());

    // The start screen lists the new saved session.
    EXPECT_TRUE(test::PumpUntil([&] {
        std::vector<AvailableDataSource> const& sources = Window().GetSourceSelectionView().GetDataSources();
        return std::any_of(sources.begin(), sources.end(), [](AvailableDataSource const& source) {
            return source.kind == AvailableDataSource::Kind::SavedTrace &&
                   source.file.GetFileNameWithExtension() == String("Run.vtr");
        });
    }));
}

// A sampled program that ends ends its sampling session, as Disconnect would: the library's
// session is deleted, and the view shows the end of the connection as for any program that
// went away.
TEST_F(ApplicationSessionTest, ASampledProgramThatEndsEndsItsSession) {
    Start();
    pid_t target = 0;
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "120";
    char* const arguments[] = {sleepPath, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&target, sleepPath, nullptr, nullptr, arguments, environ), 0);

    // The page's requests, with the key that the sampler window's address carries.
    std::string const address = app->GetSamplerAddress().GetStdString();
    uint16_t const port = static_cast<uint16_t>(std::atoi(address.c_str() + address.rfind(':') + 1));
    std::string const key = test::KeyHeaderOf(address);
    ASSERT_EQ(test::Get(port, "/processes", key).status, 200);
    std::string const request =
        R"({"pid":)" + std::to_string(target) + R"(,"threadIDs":[],"foldRecursions":false,"sampleRateHz":100})";
    test::HttpReply const started = test::SendRequest(port, "POST", "/session", key, request);
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(test::PumpUntil([&] { return StatusText().find("\nConnected") != std::string::npos; }, 30s))
        << StatusText() << Joined();

    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
    EXPECT_TRUE(test::PumpUntil([&] { return StatusText().find("\nApplication Unavailable") != std::string::npos; }, 30s))
        << StatusText();
    EXPECT_TRUE(log.Contains("The sampled process " + std::to_string(target) + " has ended.")) << Joined();
    EXPECT_NE(test::Get(port, "/session", key).body.find(R"("active":false)"), std::string::npos);
    // The session stays open to be looked at, and the page may start the next one.
    EXPECT_TRUE(app->IsSessionOpen());
    EXPECT_NE(test::SendRequest(port, "POST", "/session", key, request).body, "Session already in progress");
}

// A sampler server that could not start leaves one error line, and the sampler window says
// that the sampler is not available instead of showing an empty page.
TEST_F(ApplicationSessionTest, WithoutItsServerTheSamplerWindowSaysSo) {
    Start();
    ASSERT_TRUE(RefuseBindingOnThisThread());
    // New windows, and with them a new server, which gets no port.
    Post(std::make_unique<MainWindow::WantsRebuild>());
    ASSERT_TRUE(test::PumpUntil([&] { return log.Contains("Crow Server could not listen on 127.0.0.1."); }))
        << Joined();
    ASSERT_NE(app->GetMainWindow(), nullptr);
    EXPECT_TRUE(app->GetSamplerAddress().IsEmpty());

    Post(std::make_unique<SourceSelectionView::LaunchSampler>());
    ASSERT_TRUE(test::PumpUntil([&] { return app->GetSamplerWindow() != nullptr && app->GetSamplerWindow()->isVisible(); }));
    EXPECT_EQ(app->GetSamplerWindow()->GetWebComponent().GetMessage(),
              "The sampler is not available: its local server could not start.");
    EXPECT_EQ(log.Count("Crow Server could not listen on 127.0.0.1."), 1) << Joined();
}

TEST_F(ApplicationSessionTest, OnlyAnImportThatSucceededIsRememberedAndARebuildOfTheWindowsClosesTheSession) {
    Start();
    // A file that is no trace file opens a session that shows the failure; the start screen
    // does not offer it again.
    File const broken = folder.Child("Broken trace.json");
    ASSERT_TRUE(broken.ReplaceContents("[]", 2));
    Post(std::make_unique<SourceSelectionView::SelectionCompleted>(
        AvailableDataSource(AvailableDataSource::Kind::ImportedTrace, broken)));
    ASSERT_TRUE(test::PumpUntil([&] { return app->IsSessionOpen(); }));
    ASSERT_TRUE(test::PumpUntil([&] { return ShowsLoadFailure("Broken trace.json"); }))
        << StatusText();
    test::PumpFor(600ms);
    EXPECT_TRUE(app->GetConfig().recentTraceFiles.empty());

    File const trace = folder.Child("Imported trace.json");
    std::string const events = R"({"traceEvents":[{"name":"A","ph":"X","pid":1,"tid":1,"ts":0,"dur":5}]})";
    ASSERT_TRUE(trace.ReplaceContents(events.data(), events.size()));
    Post(std::make_unique<SourceSelectionView::SelectionCompleted>(
        AvailableDataSource(AvailableDataSource::Kind::ImportedTrace, trace)));
    ASSERT_TRUE(test::PumpUntil([&] { return !app->GetConfig().recentTraceFiles.empty(); })) << StatusText();
    EXPECT_EQ(app->GetConfig().recentTraceFiles.size(), 1u);
    EXPECT_EQ(app->GetConfig().recentTraceFiles.front(), trace);
    EXPECT_TRUE(app->IsSessionOpen());
    EXPECT_TRUE(test::PumpUntil([&] { return StatusText().rfind("Imported trace.json\n", 0) == 0; })) << StatusText();
    EXPECT_TRUE(Window().GetMenu().sessionSavable);

    // New windows: the session's threads stop before the old ones go.
    Post(std::make_unique<MainWindow::WantsRebuild>());
    ASSERT_TRUE(test::PumpUntil([&] { return !app->IsSessionOpen(); }));
    EXPECT_FALSE(app->IsRendering());
    ASSERT_NE(app->GetMainWindow(), nullptr);
    EXPECT_TRUE(ShowsStartScreen());
}

TEST_F(ApplicationSessionTest, ASavedSessionThatFailsToLoadLeavesNoCacheBehind) {
    // A session written by another major version: every file is copied, then the load refuses it.
    File const recorded = folder.Child("Recorded/");
    test::RecordSession(recorded);
    File const table = recorded.GetChildFile("LiveCounters.bin");
    std::vector<uint8_t> bytes = table.ReadAsBinary().value_or(std::vector<uint8_t>{});
    ASSERT_GT(bytes.size(), 16u);
    bytes[4] = static_cast<uint8_t>(bytes[4] + 1);
    ASSERT_TRUE(table.ReplaceContents(bytes.data(), bytes.size()));
    File const archive = folder.Child("Other version.vtr");
    test::SaveAsArchive(recorded, archive);
    Start({"--open_trace", archive.GetSTDPath()});

    ASSERT_TRUE(test::PumpUntil([&] { return app->IsSessionOpen(); }));
    ASSERT_TRUE(test::PumpUntil([&] { return ShowsLoadFailure("Other version.vtr"); }))
        << StatusText();
    EXPECT_TRUE(test::PumpUntil([&] { return SessionFolders().empty(); }));
    test::PumpFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(log.Contains("Showing the loaded trace"));
    // The session stays open to show what happened; closing it is quiet.
    EXPECT_TRUE(app->IsSessionOpen());
    Post(std::make_unique<Menu::CloseSession>());
    ASSERT_TRUE(test::PumpUntil([&] { return !app->IsSessionOpen(); }));
    EXPECT_TRUE(SessionFolders().empty());
}

TEST_F(ApplicationSessionTest, TheRunningExampleIsListedAsLocalAndOpensALiveSession) {
    Start();
    SourceSelectionView& start = Window().GetSourceSelectionView();
    start.GetExampleButton().triggerClick();

    // Discovery hears the example; the start screen lists it as a program on this machine.
    TreeViewItemDataSource* row = nullptr;
    ASSERT_TRUE(test::PumpUntil(
        [&] {
            juce::TreeView& tree = start.GetTree();
            for (int i = 0; i < tree.getNumRowsInTree(); ++i) {
                auto* item = dynamic_cast<TreeViewItemDataSource*>(tree.getItemOnRow(i));
                if (item != nullptr && item->GetSource().kind == AvailableDataSource::Kind::LocalApplication)
                    row = item;
            }
            return row != nullptr;
        },
        30s))
        << Joined();
    EXPECT_EQ(row->GetTexts().second, "(local)");
    auto const example = static_cast<pid_t>(row->GetSource().processID);

    row->setSelected(true, true);
    ASSERT_TRUE(start.GetGoButton().isEnabled());
    start.GetGoButton().triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return app->IsSessionOpen(); }, 30s)) << Joined();
    EXPECT_TRUE(test::PumpUntil([&] { return log.Count("Hello from the RenderThread.") == 1; }));
    EXPECT_TRUE(Window().GetMenu().sessionConnected);
    // The example's channels arrive, in the lists' order.
    EXPECT_TRUE(test::PumpUntil([&] { return !Profiler().channels.entries.empty(); }, 30s)) << StatusText();

    // The example dies during the session: it is collected, no zombie stays, the connection
    // has ended and "Disconnect" is off; back on the start screen the button offers a launch.
    auto const disconnectEnabled = [&] {
        juce::PopupMenu const session = Window().GetMenu().getMenuForIndex(1, "Session");
        for (juce::PopupMenu::MenuItemIterator it(session); it.next();) {
            if (it.getItem().itemID == 2)
                return it.getItem().isEnabled;
        }
        ADD_FAILURE() << "no \"Disconnect\" item";
        return false;
    };
    EXPECT_TRUE(disconnectEnabled());
    ASSERT_GT(example, 0);
    ASSERT_EQ(kill(example, SIGKILL), 0);
    std::string const exampleEntry = "/proc/" + std::to_string(example);
    EXPECT_TRUE(test::PumpUntil([&] { return !fs::exists(exampleEntry); }, 30s)) << "a zombie stays";
    EXPECT_TRUE(test::PumpUntil([&] { return StatusText().find("Application Unavailable") != std::string::npos; }, 30s))
        << StatusText();
    EXPECT_TRUE(test::PumpUntil([&] { return !disconnectEnabled(); }, 30s));
    EXPECT_FALSE(Window().GetMenu().sessionConnected);
    Post(std::make_unique<Menu::CloseSession>());
    ASSERT_TRUE(test::PumpUntil([&] { return ShowsStartScreen(); }, 30s));
    EXPECT_EQ(start.GetExampleButton().getButtonText(), "Launch Example");
}

// A closed session whose folder takes long to delete holds nothing of the sessions closed
// after it: the live session closed behind it lets its program go at once, which is listed
// again within a second, and the title says nothing of closing while only the folder goes.
TEST_F(ApplicationSessionTest, AProgramClosedBehindASessionWhoseFolderTakesLongToDeleteIsListedAgainAtOnce) {
    // Shared with the hook, which the viewer keeps until it ends.
    struct HeldDeletion {
        WaitableEvent release{true};
        std::atomic<bool> begun{false};
    };
    auto const held = std::make_shared<HeldDeletion>();
    struct Release {
        ~Release() { deletion->release.Trigger(); }
        std::shared_ptr<HeldDeletion> deletion;
    } const release{held};
    File const saved = MakeSavedSession("Big.vtr");
    Start({"-t", saved.GetSTDPath()});
    app->SetBeforeFolderDeletion([held] {
        held->begun = true;
        held->release.WaitForTrigger();
    });
    ASSERT_TRUE(test::PumpUntil([&] { return Profiler().channels.entries.size() == 2; })) << StatusText();
    Post(std::make_unique<Menu::CloseSession>());
    ASSERT_TRUE(test::PumpUntil([&] { return held->begun.load(); })) << Joined();

    SourceSelectionView& start = Window().GetSourceSelectionView();
    start.GetExampleButton().triggerClick();
    auto const listed = [&]() -> std::optional<AvailableDataSource> {
        for (AvailableDataSource const& source : start.GetDataSources()) {
            if (source.kind == AvailableDataSource::Kind::LocalApplication)
                return source;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(test::PumpUntil([&] { return listed().has_value(); }, 30s)) << Joined();
    AvailableDataSource const example = *listed();
    Post(std::make_unique<SourceSelectionView::SelectionCompleted>(example));
    ASSERT_TRUE(test::PumpUntil([&] { return app->IsSessionOpen(); }, 30s)) << Joined();
    ASSERT_TRUE(test::PumpUntil([&] { return !Profiler().channels.entries.empty(); }, 30s)) << StatusText();
    // A program with a viewer answers no probe: it leaves the list.
    ASSERT_TRUE(test::PumpUntil(
        [&] {
            std::vector<DiscoveredServer> const servers = app->GetDiscovery().GetServers();
            return std::none_of(servers.begin(), servers.end(),
                                [&](DiscoveredServer const& server) { return server.processID == example.processID; });
        },
        30s));

    Post(std::make_unique<Menu::CloseSession>());
    ASSERT_TRUE(test::PumpUntil([&] { return ShowsStartScreen(); }));
    auto const closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::PumpUntil([&] { return listed().has_value(); }, 10s));
    EXPECT_LE(std::chrono::steady_clock::now() - closed, 1s) << "not listed again within a second";
    EXPECT_TRUE(test::PumpUntil([&] { return !app->IsClosingSession(); }, 10s));
    test::PumpFor(1500ms);
    EXPECT_EQ(Window().getName(), app->getApplicationName());
}

// Another user on the machine holds the viewers' port on 127.0.0.1 and on every address, and
// runs programs that pose under the example's name, on 127.0.0.1 and on 127.0.0.2: all are
// listed, theirs marked as theirs, and "GO!" on the user's own row opens the user's example.
TEST_F(ApplicationSessionTest, AProgramPosingUnderTheExamplesNameIsMarkedAsAnotherUsersAndGOOpensTheOwn) {
    test::OtherUserProcess nobody({.onLoopback = true, .onWildcard = true, .announcedName = "VeApiExample"});
    test::OtherUserProcess elsewhere({.announcedName = "VeApiExample", .listenAddress = "127.0.0.2"});
    ASSERT_TRUE(nobody.IsReady() && elsewhere.IsReady());
    Start();
    SourceSelectionView& start = Window().GetSourceSelectionView();
    start.GetExampleButton().triggerClick();

    TreeViewItemDataSource* own = nullptr;
    std::vector<std::string> posing;
    ASSERT_TRUE(test::PumpUntil(
        [&] {
            own = nullptr;
            posing.clear();
            juce::TreeView& tree = start.GetTree();
            for (int i = 0; i < tree.getNumRowsInTree(); ++i) {
                auto* item = dynamic_cast<TreeViewItemDataSource*>(tree.getItemOnRow(i));
                if (item == nullptr || item->GetSource().name.GetView() != "VeApiExample")
                    continue;
                if (item->GetTexts().second == "(local)")
                    own = item;
                else if (item->GetTexts().second == "(local, user nobody)")
                    posing.push_back(item->GetSource().address.text.GetStdString());
            }
            return own != nullptr && posing.size() == 2;
        },
        30s))
        << Joined();
    std::sort(posing.begin(), posing.end());
    EXPECT_EQ(posing, (std::vector<std::string>{"127.0.0.1:" + std::to_string(nobody.GetAnnouncedPort()),
                                                "127.0.0.2:" + std::to_string(elsewhere.GetAnnouncedPort())}));

    own->setSelected(true, true);
    start.GetGoButton().triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return app->IsSessionOpen(); }, 30s)) << Joined();
    // Nobody's program takes the connection but never sends: channels come from the example.
    EXPECT_TRUE(test::PumpUntil([&] { return !Profiler().channels.entries.empty(); }, 30s)) << StatusText();
}

// The user's example is killed (no bye) and another user takes its port at once, announcing
// nothing: "GO!" on its row, which still reads as the user's, opens nothing, and the row then
// says whose the port is.
TEST_F(ApplicationSessionTest, GOOnAProgramWhosePortAnotherUserTookOpensNothing) {
    Start();
    SourceSelectionView& start = Window().GetSourceSelectionView();
    start.GetExampleButton().triggerClick();
    // The row of a program on this machine, at that address or any.
    auto const rowAt = [&](std::optional<HostAddress> const& address) -> TreeViewItemDataSource* {
        juce::TreeView& tree = start.GetTree();
        for (int i = 0; i < tree.getNumRowsInTree(); ++i) {
            auto* item = dynamic_cast<TreeViewItemDataSource*>(tree.getItemOnRow(i));
            if (item != nullptr && item->GetSource().kind == AvailableDataSource::Kind::LocalApplication &&
                (!address || item->GetSource().address == *address))
                return item;
        }
        return nullptr;
    };
    ASSERT_TRUE(test::PumpUntil([&] { return rowAt(std::nullopt) != nullptr; }, 30s)) << Joined();
    AvailableDataSource const listed = rowAt(std::nullopt)->GetSource();
    EXPECT_EQ(rowAt(listed.address)->GetTexts().second, "(local)");

    // At once after its first hello, so that the row stays listed until "GO!".
    ASSERT_EQ(kill(static_cast<pid_t>(listed.processID), SIGKILL), 0);
    test::OtherUserProcess nobody({.announcedName = {}, .listenPort = listed.address.port});
    ASSERT_TRUE(nobody.IsReady());
    AlertBoxAnswerer answerer;
    Post(std::make_unique<SourceSelectionView::SelectionCompleted>(listed));
    std::string const message =
        "Cannot start profiling, the selected application's port belongs to another user than listed now.";
    ASSERT_TRUE(test::PumpUntil([&] { return log.Contains(message); })) << Joined();
    EXPECT_TRUE(test::PumpUntil([&] {
        TreeViewItemDataSource const* row = rowAt(listed.address);
        return row != nullptr && row->GetTexts().second == "(local, user nobody)";
    }));
    test::PumpUntil([&] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; });
    EXPECT_EQ(answerer.titles, std::vector<std::string>{"Starting Session Failed"});
    EXPECT_FALSE(app->IsSessionOpen());
    EXPECT_TRUE(ShowsStartScreen());
}

// A program whose port listens on IPv6 loop-back only: no owner can be read for the port its
// hellos name, so its row says "user unknown", and "GO!" on it says why it opens nothing
// while the program is still there.
TEST_F(ApplicationSessionTest, GOOnAProgramWhosePortsOwnerCantBeToldSaysSo) {
    int const listener = socket(AF_INET6, SOCK_STREAM, 0);
    int const on = 1;
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    uint16_t const port = ntohs(address.sin6_port);
    // Its hellos, as the library sends them (version 2.0.0, host, name, port, process).
    std::vector<uint8_t> hello{2, 0, 0, 0, 2};
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    hello.insert(hello.end(), host, host + std::strlen(host) + 1);
    for (char const c : std::string("OnlyOnIPv6"))
        hello.push_back(static_cast<uint8_t>(c));
    hello.insert(hello.end(), {0, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8), 1, 0, 0, 0, 0, 0});
    int const announcer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in viewers{};
    viewers.sin_family = AF_INET;
    viewers.sin_port = htons(9961);
    viewers.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto const announce = [&] {
        sendto(announcer, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&viewers), sizeof(viewers));
    };

    Start();
    SourceSelectionView& start = Window().GetSourceSelectionView();
    TreeViewItemDataSource* row = nullptr;
    ASSERT_TRUE(test::PumpUntil(
        [&] {
            announce();
            juce::TreeView& tree = start.GetTree();
            for (int i = 0; i < tree.getNumRowsInTree(); ++i) {
                auto* item = dynamic_cast<TreeViewItemDataSource*>(tree.getItemOnRow(i));
                if (item != nullptr && item->GetSource().name.GetView() == "OnlyOnIPv6")
                    row = item;
            }
            return row != nullptr;
        },
        30s))
        << Joined();
    EXPECT_EQ(row->GetTexts().second, "(local, user unknown)");
    AlertBoxAnswerer answerer;
    announce();
    Post(std::make_unique<SourceSelectionView::SelectionCompleted>(row->GetSource()));
    std::string const message =
        "Cannot start profiling, the owner of the selected application's port can't be told, so it is not opened.";
    EXPECT_TRUE(test::PumpUntil([&] { return log.Contains(message); })) << Joined();
    test::PumpUntil([&] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; });
    EXPECT_EQ(answerer.titles, std::vector<std::string>{"Starting Session Failed"});
    EXPECT_FALSE(app->IsSessionOpen());
    close(announcer);
    close(listener);
}

// Another user holds the viewers' port alone before the viewer starts: the viewer starts all
// the same, the start screen says why nothing is found, and discovery starts once the port
// is free.
TEST_F(ApplicationSessionTest, APortHeldByAnotherUserLeavesTheViewerUsableAndDiscoveryStartsOnceFree) {
    auto holder = std::make_unique<test::OtherUserProcess>(
        test::OtherUserProcess::Options{.holdExclusively = true, .announcedName = {}});
    ASSERT_TRUE(holder->IsReady());
    Start();
    ASSERT_TRUE(ShowsStartScreen());
    SourceSelectionView& start = Window().GetSourceSelectionView();
    std::string const why = "Discovery Off: UDP port 9961 is held by another program";
    EXPECT_TRUE(test::PumpUntil([&] { return start.GetScanningLabel().getText().toStdString() == why; }))
        << start.GetScanningLabel().getText();
    EXPECT_TRUE(start.GetImportButton().isEnabled() && start.GetSamplerButton().isEnabled());

    holder.reset();
    EXPECT_TRUE(test::PumpUntil(
        [&] { return start.GetScanningLabel().getText().startsWith("Scanning For More Applications"); }, 10s));
    start.GetExampleButton().triggerClick();
    EXPECT_TRUE(test::PumpUntil(
        [&] {
            for (AvailableDataSource const& source : start.GetDataSources()) {
                if (source.kind == AvailableDataSource::Kind::LocalApplication)
                    return true;
            }
            return false;
        },
        30s))
        << Joined();
}

// A trace file on the command line that is not there is named in the start screen's status
// line and in the log, and the status line shows the discovery again once the user acts.
// A cache folder that can't be made (a file stands in its way here; a read-only home does
// the same) is named with its cause on the start screen from the start, in the warning
// colour and after a failed import, and the import's box names it too.
TEST_F(ApplicationSessionTest, AnUnwritableCacheFolderIsNamedOnTheStartScreenAndByTheImport) {
    fs::path const blocker = fs::path(folder.GetFolder().GetSTDPath()) / "blocker";
    std::ofstream(blocker) << "a file where the cache would go";
    setenv("XDG_CACHE_HOME", (blocker / "cache").c_str(), 1);
    Start();
    std::string const problem = "'" + blocker.string() + "' is not a folder";
    std::string const said = "Traces can't be imported nor sessions opened: " + problem + ".";
    SourceSelectionView& start = Window().GetSourceSelectionView();
    juce::Label& shown = start.GetStorageLabel();
    ASSERT_TRUE(test::PumpUntil([&] { return shown.isShowing() && shown.getText().toStdString() == said; }))
        << shown.getText();
    EXPECT_EQ(shown.findColour(juce::Label::textColourId), juce::Colour(UITheme::Instance().warningColor));
    EXPECT_TRUE(log.Contains(said)) << Joined();

    fs::path const trace = fs::path(folder.GetFolder().GetSTDPath()) / "trace.json";
    std::ofstream(trace) << "[]";
    start.chooseTraceFile = [&] { return std::optional<juce::File>(juce::File(trace.string())); };
    AlertBoxAnswerer answerer;
    start.GetImportButton().triggerClick();
    std::string const failure = "Cannot start profiling, could not create data cache. " + problem + ".";
    ASSERT_TRUE(test::PumpUntil([&] { return log.Contains(failure); })) << Joined();
    ASSERT_TRUE(test::PumpUntil([&] { return !answerer.titles.empty(); }));
    EXPECT_FALSE(app->IsSessionOpen());
    test::PumpFor(1200ms);
    EXPECT_TRUE(shown.isShowing());
    EXPECT_EQ(shown.getText().toStdString(), said);
}

// On a cache disk with less than its floor free, the start screen says so under its title,
// and an import and a live connection that the floor refuses name the disk's folder, what is
// free, what must stay free and what the user can do; once room is made the line goes.
TEST_F(ApplicationSessionTest, ACacheDiskBelowItsFloorIsNamedOnTheStartScreenAndByTheRefusedSessions) {
    KESH_ON_SMALL_DISK(disk, 64 << 20);
    setenv("XDG_CACHE_HOME", (disk + "cache").c_str(), 1);
    // 2 MiB of the 64 left free, below the floor of a sixteenth, 4 MiB.
    fs::path const filler = fs::path(disk) / "filler";
    {
        struct statvfs volume{};
        ASSERT_EQ(statvfs(disk.c_str(), &volume), 0);
        off_t const available = static_cast<off_t>(volume.f_bavail * volume.f_frsize);
        int const descriptor = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(descriptor, 0);
        EXPECT_EQ(posix_fallocate(descriptor, 0, available - (2 << 20)), 0);
        close(descriptor);
    }
    Start();
    std::string const cache = app->GetConfig().cacheFolder.GetSTDPath();
    std::string const shortage = "The disk of '" + cache + "' has 2 MB (";
    std::string const floorAndAdvice = " bytes) free, of which 4 MB (4194304 bytes) must stay free: free space on that "
                                       "disk, or choose another Cache Folder in the preferences.";
    auto const namesShortage = [&](std::string const& text, std::string const& head) {
        return text.starts_with(head + shortage) && text.ends_with(floorAndAdvice);
    };
    SourceSelectionView& start = Window().GetSourceSelectionView();
    juce::Label& shown = start.GetStorageLabel();
    std::string const screenHead = "Traces can't be imported nor sessions opened: ";
    ASSERT_TRUE(test::PumpUntil([&] { return shown.isShowing() && namesShortage(shown.getText().toStdString(), screenHead); }))
        << shown.getText();
    EXPECT_TRUE(log.Contains(screenHead + shortage)) << Joined();

    std::string const failureHead = "Cannot start profiling, could not create data cache. ";
    auto const failures = [&] {
        std::vector<std::string> found;
        for (std::string const& line : log.Texts()) {
            size_t const at = line.find(failureHead);
            if (at != std::string::npos)
                found.push_back(line.substr(at));
        }
        return found;
    };
    fs::path const trace = fs::path(folder.GetFolder().GetSTDPath()) / "trace.json";
    std::ofstream(trace) << R"({"traceEvents":[{"name":"a","ph":"X","ts":0,"dur":5,"pid":1,"tid":1}]})";
    start.chooseTraceFile = [&] { return std::optional<juce::File>(juce::File(trace.string())); };
    {
        AlertBoxAnswerer answerer;
        start.GetImportButton().triggerClick();
        ASSERT_TRUE(test::PumpUntil([&] { return failures().size() == 1 && !answerer.titles.empty(); })) << Joined();
    }
    Listener live;
    {
        AlertBoxAnswerer answerer;
        Post(std::make_unique<RESTServer::SamplingStarted>(live.Address(), String("Live")));
        ASSERT_TRUE(test::PumpUntil([&] { return failures().size() == 2 && !answerer.titles.empty(); })) << Joined();
    }
    for (std::string const& failure : failures())
        EXPECT_TRUE(namesShortage(failure, failureHead)) << failure;
    EXPECT_FALSE(app->IsSessionOpen());

    fs::remove(filler);
    EXPECT_TRUE(test::PumpUntil([&] { return !shown.isVisible(); }, 5s)) << shown.getText();
}

TEST_F(ApplicationSessionTest, ASavedSessionGivenWithoutTheOptionOpensAsWithIt) {
    File const saved = MakeSavedSession("Saved.vtr");
    Start({saved.GetSTDPath()});
    ASSERT_TRUE(test::PumpUntil([&] { return app->IsSessionOpen(); })) << Joined();
    EXPECT_TRUE(ShowsProfiler());
    EXPECT_TRUE(test::PumpUntil([&] { return Profiler().channels.entries.size() == 2; })) << StatusText();
}

TEST_F(ApplicationSessionTest, AMissingTraceFileOnTheCommandLineIsNamedInTheStartScreenAndTheLog) {
    std::string const missing = folder.GetFolder().GetSTDPath() + "Gone.vtr";
    Start({"-t", missing});
    std::string const notice = "The trace file '" + missing + "' does not exist.";
    SourceSelectionView& start = Window().GetSourceSelectionView();
    ASSERT_TRUE(test::PumpUntil([&] { return log.Contains(notice); })) << Joined();
    EXPECT_EQ(start.GetScanningLabel().getText().toStdString(), notice);
    // It stays while discovery scans, and gives way once a button is pressed.
    test::PumpFor(1200ms);
    EXPECT_EQ(start.GetScanningLabel().getText().toStdString(), notice);
    EXPECT_FALSE(app->IsSessionOpen());
    start.chooseTraceFile = [] { return std::optional<juce::File>(); };
    start.GetImportButton().triggerClick();
    EXPECT_TRUE(test::PumpUntil([&] {
        return start.GetScanningLabel().getText().startsWith("Scanning For More Applications");
    }));
}

// A readable trace that is not a saved session, given to -t, opens nothing and says why: -t
// opens saved sessions, and "Import Trace" opens traces.
TEST_F(ApplicationSessionTest, ATraceThatIsNotASavedSessionOnTheCommandLineTellsHowToOpenIt) {
    std::string const trace = folder.GetFolder().GetSTDPath() + "trace.json";
    std::string const events = R"({"traceEvents":[{"name":"a","ph":"X","ts":0,"dur":5,"pid":1,"tid":1}]})";
    ASSERT_TRUE(File(String(trace.c_str())).ReplaceContents(events.data(), events.size()));
    Start({"-t", trace});
    std::string const notice = "The trace file '" + trace +
                               "' is not a saved session: -t opens saved sessions (.vtr); traces are opened with "
                               "\"Import Trace\".";
    SourceSelectionView& start = Window().GetSourceSelectionView();
    ASSERT_TRUE(test::PumpUntil([&] { return log.Contains(notice); })) << Joined();
    EXPECT_EQ(start.GetScanningLabel().getText().toStdString(), notice);
    test::PumpFor(500ms);
    EXPECT_FALSE(app->IsSessionOpen());
}

// The program of "Profile your own program" in README.md, built with the README's own command
// line, runs as the README says: it writes its trace file and ends; and a second run is listed
// on the start screen, opens a live session with its channel and counter, and the session saves.
TEST_F(ApplicationSessionTest, TheReadmesOwnProgramBuildsRunsIsListedConnectsAndSaves) {
    std::string const built = folder.GetFolder().GetSTDPath() + "MyProgram";
    std::string command = ReadmeBuildCommand();
    ASSERT_FALSE(command.empty()) << "no 'cc ' line under \"## Profile your own program\" in README.md";
    // The README's folders, as this build has them; each must be in the line.
    std::string const library = VEAPI_LIBRARY_DIR;
    for (auto const& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"cc ", std::string(KESH_C_COMPILER) + " " + KESH_C_SANITIZER_FLAGS + " "},
             {"\"$PWD/build/release/VeApi\"", "'" + library + "'"},
             {"build/release/VeApi", "'" + library + "'"},
             {"build/MyProgram", "'" + built + "'"}}) {
        size_t const at = command.find(from);
        ASSERT_NE(at, std::string::npos) << from << " missing in: " << command;
        command.replace(at, from.size(), to);
    }
    ASSERT_EQ(std::system(("cd '" KESH_SOURCE_DIR "' && " + command).c_str()), 0) << command;

    // A short run ends by itself and leaves the trace file whole in its folder.
    fs::path const runFolder = fs::path(folder.GetFolder().GetSTDPath()) / "run";
    fs::create_directories(runFolder);
    {
        pid_t const program = SpawnIn(runFolder, {built, "3"});
        ASSERT_GT(program, 0);
        int status = 0;
        ASSERT_EQ(waitpid(program, &status, 0), program);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::ifstream in(runFolder / "MyProgram.json");
        std::string const trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(trace.find("\"work\""), std::string::npos) << trace;
        EXPECT_TRUE(trace.ends_with("]\n}")) << trace;
    }

    Start();
    pid_t const program = SpawnIn(runFolder, {built, "100000"});
    ASSERT_GT(program, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } const reaper{program};
    SourceSelectionView& start = Window().GetSourceSelectionView();
    TreeViewItemDataSource* row = nullptr;
    ASSERT_TRUE(test::PumpUntil(
        [&] {
            juce::TreeView& tree = start.GetTree();
            for (int i = 0; i < tree.getNumRowsInTree(); ++i) {
                auto* item = dynamic_cast<TreeViewItemDataSource*>(tree.getItemOnRow(i));
                if (item != nullptr && item->GetSource().processID == static_cast<uint64_t>(program))
                    row = item;
            }
            return row != nullptr;
        },
        30s))
        << Joined();
    EXPECT_EQ(row->GetSource().kind, AvailableDataSource::Kind::LocalApplication);
    EXPECT_EQ(row->GetTexts().second, "(local)");
    EXPECT_EQ(row->GetSource().name.GetStdString(), "MyProgram");
    row->setSelected(true, true);
    start.GetGoButton().triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return app->IsSessionOpen(); }, 30s)) << Joined();
    ASSERT_TRUE(test::PumpUntil(
        [&] { return Profiler().channels.entries.size() == 1 && Profiler().counters.entries.size() == 1; }, 30s))
        << StatusText();
    EXPECT_EQ(Profiler().channels.entries[0].name, "main");
    EXPECT_EQ(Profiler().counters.entries[0].name, "frame");

    Post(std::make_unique<DialogWindowSaveSession::Save>(String("Mine"), true));
    EXPECT_TRUE(test::PumpUntil([&] { return app->GetTracesFolder().GetChildFile("Mine.vtr").Exists(); }, 60s))
        << Joined();
    EXPECT_FALSE(log.Contains("Failed saving session."));
}

// A process that holds an unfinished save at `path` as a running save does (a lock on it, and
// a note of it), until it is killed: a file it makes, or a folder made beforehand.
pid_t HoldAsASave(std::string const& path, bool folder) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    pid_t const child = ::fork();
    if (child == 0) {
        int const held = folder ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY)
                                : ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (held < 0 || ::flock(held, LOCK_EX) != 0 || (!folder && ::write(held, "PK", 2) != 2))
            ::_exit(1);
        [[maybe_unused]] ssize_t const told = ::write(ready[1], "!", 1);
        while (true)
            ::pause();
    }
    ::close(ready[1]);
    char told = 0;
    bool holding = child > 0 && ::read(ready[0], &told, 1) == 1;
    ::close(ready[0]);
    // Noted as a save notes what it makes.
    int const noted = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    holding = holding && noted >= 0 && UnfinishedSaves::Note(noted, path);
    ::close(noted);
    return holding ? child : -1;
}

void Kill(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// What a save cut short leaves in the traces folder while the viewer runs goes without a
// restart, once no running save holds it any more; a link, a FIFO, another user's file and
// the user's own look-alike there stay, and nothing is followed.
TEST_F(ApplicationSessionTest, TheStartScreenRemovesWhatSavesKilledWhileItShowsLeft) {
    Start();
    ASSERT_TRUE(ShowsStartScreen());
    std::string traces = app->GetTracesFolder().GetSTDPath();
    traces.pop_back();
    std::string const secret = folder.Child("Outside/secret").GetSTDPath();
    ASSERT_TRUE(File(String(secret)).ReplaceContents("root's own", 10));
    ASSERT_TRUE(File(String(traces + "/.Running.saving/Sub/Strings.bin")).ReplaceContents("cut", 3));
    ASSERT_EQ(::symlink(secret.c_str(), (traces + "/.Running.saving/Sub/Link.bin").c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (traces + "/.Link.vtr.saving").c_str()), 0);
    ASSERT_EQ(::mkfifo((traces + "/.Fifo.vtr.saving").c_str(), 0600), 0);
    ASSERT_TRUE(File(String(traces + "/.Theirs.vtr.saving")).ReplaceContents("PK", 2));
    ASSERT_EQ(::chown((traces + "/.Theirs.vtr.saving").c_str(), 65534, 65534), 0);
    ASSERT_TRUE(File(String(traces + "/.notes.saving")).ReplaceContents("my notes", 8));
    auto const present = [&](char const* name) {
        struct stat status {};
        return ::lstat((traces + "/" + name).c_str(), &status) == 0;
    };

    pid_t const killed = HoldAsASave(traces + "/.Killed.vtr.saving", false);
    ASSERT_GT(killed, 0);
    pid_t const running = HoldAsASave(traces + "/.Running.saving", true);
    ASSERT_GT(running, 0);
    test::PumpFor(1500ms);
    EXPECT_TRUE(present(".Killed.vtr.saving"));
    EXPECT_TRUE(present(".Running.saving"));

    Kill(killed);
    EXPECT_TRUE(test::PumpUntil([&] { return !present(".Killed.vtr.saving"); }));
    test::PumpFor(1500ms);
    EXPECT_TRUE(present(".Running.saving"));

    Kill(running);
    EXPECT_TRUE(test::PumpUntil([&] { return !present(".Running.saving"); }));
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(traces))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".Fifo.vtr.saving", ".Link.vtr.saving", ".Theirs.vtr.saving",
                                              ".notes.saving"}));
    EXPECT_EQ(File(String(secret)).ReadAsString().value_or(String()), String("root's own"));
}

}  // namespace
}  // namespace kesh

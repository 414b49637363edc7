// The viewer started as a user starts it: the real program, its library beside it, under the
// test X server, with a home of its own.
#include "viewer/app/SessionCache.h"
#include "viewer/ui/AboutComponent.h"

#include "kesh-core/ProductInfo.h"
#include "viewer/data/tests/SavedSessionTestSupport.h"

#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include "tests/support/ViewerRun.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kesh {
namespace {

namespace fs = std::filesystem;

std::string ReadWhole(fs::path const& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using test::ViewerRun;

fs::path HomeOf(test::TemporaryFolder const& folder) {
    return fs::path(folder.GetFolder().GetSTDPath());
}

// Each line in order, one after the other.
void ExpectInOrder(std::string const& log, std::vector<std::string> const& lines) {
    size_t at = 0;
    for (std::string const& line : lines) {
        size_t const found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "'" << line << "' missing or out of order in:\n" << log;
        at = found + line.size();
    }
}

// The configuration file holds every value, defaults too, for the user to find and edit.
void ExpectFullConfiguration(fs::path const& config) {
    std::string const text = ReadWhole(config);
    for (char const* part : {"<Version ", "<WindowBounds ", "windowMaximized=", "clearCacheOnShutdown=", "cacheFolder=",
                             "networkingEnabled=", "feedbackUserName=", "feedbackEmail=", "autoUpdateChannel="})
        EXPECT_NE(text.find(part), std::string::npos) << part << " missing in:\n" << text;
}

// A viewer that draws a session renders on lavapipe, whose threads and compiler keep their
// allocations to the process's end: as in every suite that draws on it, its leak check is off.
std::string WithoutLeakCheck() {
    char const* options = std::getenv("ASAN_OPTIONS");
    return (options != nullptr && *options != 0 ? std::string(options) + ":" : std::string()) + "detect_leaks=0";
}

// A saved session made by the store as the viewer makes one, for the viewer to open.
void SaveRecordedSession(test::TemporaryFolder const& folder, File const& archive) {
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    File const recorded = folder.Child("Recorded/");
    test::RecordSession(recorded);
    test::SaveAsArchive(recorded, archive);
}

// The session folders in the cache folder, each with its files and their sizes. A discarded
// folder is being deleted, maybe by a process that outlived its viewer: it is listed by its
// name alone, and files that go while they are looked at are left out.
std::map<std::string, std::set<std::pair<std::string, uintmax_t>>> SessionFolders(fs::path const& cache) {
    std::map<std::string, std::set<std::pair<std::string, uintmax_t>>> folders;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(cache, error)) {
        if (!fs::exists(entry.path() / SessionCache::kMarkerName, error))
            continue;
        std::string const name = entry.path().filename().string();
        auto& files = folders[name];
        if (name.starts_with(SessionCache::kDiscardedPrefix))
            continue;
        for (fs::recursive_directory_iterator it(entry.path(), error), end; !error && it != end; it.increment(error)) {
            // A folder has no size of its own.
            std::error_code notAFile;
            uintmax_t const size = it->file_size(notAFile);
            if (!notAFile)
                files.emplace(fs::relative(it->path(), entry.path()).string(), size);
        }
    }
    return folders;
}

// A quit leaves the deletion of its session folders to a process of its own, which may still
// run once the viewer has ended: true once the cache folder holds no session folder but those
// in `kept`.
bool WaitForSessionFoldersDeleted(fs::path const& cache, std::set<std::string> const& kept = {}) {
    for (auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(120);;) {
        std::set<std::string> left;
        for (auto const& [name, files] : SessionFolders(cache))
            left.insert(name);
        if (left == kept)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The fields of a process's stat line from its state on, after its name (which is in
// parentheses and may hold anything); none when it can't be read.
std::istringstream StatFieldsOf(pid_t process) {
    std::string const stat = ReadWhole(fs::path("/proc") / std::to_string(process) / "stat");
    size_t const nameEnd = stat.rfind(')');
    return std::istringstream(nameEnd == std::string::npos ? std::string() : stat.substr(nameEnd + 1));
}

// The session a process is in, read while it runs or before it is reaped; 0 when unknown.
pid_t SessionOf(pid_t process) {
    std::istringstream fields = StatFieldsOf(process);
    std::string state;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    fields >> state >> parent >> group >> session;
    return session;
}

// While it lives, the orphans of the test's children are the test's to reap, not init's.
struct ScopedSubreaper {
    ScopedSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~ScopedSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    ScopedSubreaper(ScopedSubreaper const&) = delete;
    ScopedSubreaper& operator=(ScopedSubreaper const&) = delete;
};

// The names of the process's threads, the first thread's first.
std::vector<std::string> ThreadNames(pid_t process) {
    std::vector<std::string> names;
    fs::path const tasks = fs::path("/proc") / std::to_string(process) / "task";
    names.push_back(ReadWhole(tasks / std::to_string(process) / "comm"));
    std::error_code error;
    for (auto const& task : fs::directory_iterator(tasks, error)) {
        if (task.path().filename() != std::to_string(process))
            names.push_back(ReadWhole(task.path() / "comm"));
    }
    return names;
}

TEST(ApplicationTest, StartsLogsInOrderAndQuitsCleanlyOnTerm) {
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    fs::path const cache = home / "cache" / "keshsoft" / "Vespane";
    fs::create_directories(cache);
    std::ofstream(cache / "unrelated.txt") << "mine";
    fs::create_directories(cache / "notes");
    File const session = SessionCache::MakeSessionFolder(File(String(cache.string().c_str())) , "Session 1");
    ASSERT_FALSE(session.IsEmpty());

    ViewerRun run(home, VESPANE_PATH, {"--bogus"});
    ASSERT_NE(run.GetProcessID(), 0);
    ASSERT_TRUE(run.WaitForLine("Ignoring malformed commandline arguments.")) << run.Log();
    std::string const log = run.Log();
    ExpectInOrder(log, {"Logging started for Vespane v2.0.0", "Initializing Application", "Running deployment build.",
                        "Enumerating system fonts", "Crow Server started.", "Application initialization succeeded.",
                        "Applying command line arguments: ", "--bogus", "Ignoring malformed commandline arguments."});
    // The closing line of the start-up scope is not indented.
    EXPECT_NE(log.find("INFO: Application initialization succeeded."), std::string::npos);
    // A first start has no settings to read, which is no error.
    EXPECT_EQ(log.find("Cannot create input stream to file"), std::string::npos) << log;
    // The first start wrote the configuration in full.
    fs::path const config = home / "data" / "keshsoft" / "Vespane" / "AppConfig.xml";
    ExpectFullConfiguration(config);
    // The process keeps the program's name, as ps and top show it; the other threads keep theirs.
    std::vector<std::string> const threads = ThreadNames(run.GetProcessID());
    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(threads.front(), "Vespane\n");
    EXPECT_NE(std::find(threads.begin(), threads.end(), "Crow Server\n"), threads.end());
    // The clean-up of what earlier runs left goes on beside the start.
    ASSERT_TRUE(run.WaitForLine("Session folders deleted from the cache: 1.")) << run.Log();

    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitForExit(), 0) << run.Log();
    // Nothing of JUCE's outlives its shutdown (its leak check reports it).
    EXPECT_EQ(run.Log().find("Leaked objects detected"), std::string::npos) << run.Log();
    EXPECT_NE(ReadWhole(config).find("<AppConfig"), std::string::npos);
    ExpectFullConfiguration(config);
    EXPECT_EQ(ReadWhole(cache / "unrelated.txt"), "mine");
    EXPECT_TRUE(fs::is_directory(cache / "notes"));
    EXPECT_FALSE(fs::exists(session.GetSTDPath()));
    EXPECT_NE(ReadWhole(home / "data" / "keshsoft" / "Vespane" / "log.log").find("Logging started for Vespane v2.0.0"),
              std::string::npos);
}

// The viewer on a virtual display of its own, as scripts/run.sh starts it without a display,
// in a session of its own as in a terminal: Ctrl-C there sends SIGINT to the whole process
// group. The virtual server is not in that group, so the viewer keeps its display, quits
// cleanly and saves its settings and pipeline cache; then the server is stopped.
TEST(ApplicationTest, CtrlCToTheProcessGroupOfTheVirtualDisplayQuitsTheViewerCleanly) {
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    fs::path const data = home / "data" / "keshsoft" / "Vespane";
    std::string const scripts = std::string(KESH_SOURCE_DIR) + "/scripts/";
    // Not a process group leader, setsid makes the session in the process itself.
    ViewerRun run(home, "/usr/bin/setsid",
                  {"bash", scripts + "with-xvfb.sh", "bash", scripts + "run-on-virtual-display.sh",
                   (home / "latest.png").string(), VESPANE_PATH});
    ASSERT_NE(run.GetProcessID(), 0);
    ASSERT_TRUE(run.WaitForLine("Application initialization succeeded.")) << run.Log();
    std::string const shown = "The viewer runs on the virtual display :";
    size_t const at = run.Log().find(shown);
    ASSERT_NE(at, std::string::npos) << run.Log();
    std::string const display = run.Log().substr(at + shown.size(), run.Log().find(';', at) - at - shown.size());
    fs::path const socket = fs::path("/tmp/.X11-unix") / ("X" + display);
    EXPECT_TRUE(fs::exists(socket)) << socket;
    // What the quit writes, gone before it.
    for (char const* written : {"AppConfig.xml", "PipelineCache.bin"})
        fs::remove(data / written);

    ASSERT_EQ(kill(-run.GetProcessID(), SIGINT), 0);
    EXPECT_EQ(run.WaitForExit(std::chrono::seconds(60)), 0) << run.Log();
    for (char const* written : {"AppConfig.xml", "PipelineCache.bin"})
        EXPECT_TRUE(fs::exists(data / written)) << written << "\n" << run.Log();
    ExpectFullConfiguration(data / "AppConfig.xml");
    EXPECT_FALSE(fs::exists(socket)) << "the virtual server still runs";
}

// Without an X display to show its window on (none set, or one that can't be opened) the
// viewer says so on the terminal with the way to run it, and ends with an error before it
// starts anything: no log, no REST server, no discovery.
TEST(ApplicationTest, WithoutADisplayTheViewerSaysHowToRunItAndEnds) {
    struct Case {
        char const* display;  // null: unset
        char const* said;
    };
    Case const cases[] = {
        {nullptr, "no X display is set (DISPLAY is empty)"},
        {"", "no X display is set (DISPLAY is empty)"},
        {":4095", "the X display ':4095' can't be opened"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.display != nullptr ? c.display : "unset");
        test::ScopedEnvironment const display("DISPLAY", c.display);
        test::TemporaryFolder folder;
        fs::path const home = HomeOf(folder);
        ViewerRun run(home, VESPANE_PATH, {});
        ASSERT_NE(run.GetProcessID(), 0);
        EXPECT_EQ(run.WaitForExit(std::chrono::seconds(60)), 1) << run.Log();
        std::string const said = run.Log();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find("scripts/run.sh"), std::string::npos) << said;
        EXPECT_EQ(said.find("Crow Server started."), std::string::npos) << said;
        EXPECT_EQ(said.find("Logging started"), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(home / "data" / "keshsoft" / "Vespane" / "log.log"));
    }
}

// --help answers on standard output and ends, no display needed; a malformed line tells on
// standard error what was wrong and how to call the program, and the viewer goes on (here to
// the missing display's message).
TEST(ApplicationTest, HelpPrintsTheUsageAndAMalformedLineSaysWhatWasWrong) {
    test::ScopedEnvironment const display("DISPLAY", nullptr);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        char const* out;  // empty: no usage
        char const* err;  // empty: no usage
    };
    Case const cases[] = {
        {{"--help"}, 0, "Usage:\n  Vespane [OPTION...] [FILE.vtr]\n", ""},
        {{"-t"}, 1, "", "Vespane: Option \xe2\x80\x98t\xe2\x80\x99 is missing an argument.\nVespane is a UI based"},
        {{"a.vtr", "b.vtr"}, 1, "", "Vespane: only one trace file can be opened, 2 were given.\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        test::TemporaryFolder folder;
        fs::path const home = HomeOf(folder);
        // Standard error into a file of its own.
        std::vector<std::string> arguments = {"-c", "exec \"$0\" \"$@\" 2>\"$HOME/stderr.txt\"", VESPANE_PATH};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ViewerRun run(home, "/bin/sh", arguments);
        ASSERT_NE(run.GetProcessID(), 0);
        EXPECT_EQ(run.WaitForExit(std::chrono::seconds(60)), c.status);
        std::string const out = run.Log();
        std::string const err = ReadWhole(home / "stderr.txt");
        // A debug build's JUCE names its version in any case.
        if (*c.out == 0)
            EXPECT_EQ(out.find("Usage:"), std::string::npos) << out;
        else
            EXPECT_NE(out.find(c.out), std::string::npos) << out;
        if (*c.err == 0) {
            EXPECT_EQ(err.find("Usage:"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
            EXPECT_NE(err.find("Usage:"), std::string::npos) << err;
        }
    }
}

// The child process of `parent` whose name is `name`; 0 when there is none.
pid_t FindChild(pid_t parent, std::string const& name) {
    std::error_code error;
    for (auto const& entry : fs::directory_iterator("/proc", error)) {
        std::string const id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string const status = ReadWhole(entry.path() / "status");
        if (status.find("Name:\t" + name + "\n") != std::string::npos &&
            status.find("PPid:\t" + std::to_string(parent) + "\n") != std::string::npos)
            return static_cast<pid_t>(std::stoi(id));
    }
    return 0;
}

// A viewer whose X server ends under it says why in its log, and saves its settings and
// pipeline cache before it ends.
TEST(ApplicationTest, AViewerThatLosesItsDisplayLogsTheCauseAndSavesItsSettings) {
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    fs::path const data = home / "data" / "keshsoft" / "Vespane";
    ViewerRun run(home, "/bin/bash", {std::string(KESH_SOURCE_DIR) + "/scripts/with-xvfb.sh", VESPANE_PATH});
    ASSERT_TRUE(run.WaitForLine("Application initialization succeeded.")) << run.Log();
    for (char const* written : {"AppConfig.xml", "PipelineCache.bin"})
        fs::remove(data / written);
    pid_t const server = FindChild(run.GetProcessID(), "Xvfb");
    ASSERT_NE(server, 0);

    ASSERT_EQ(kill(server, SIGTERM), 0);
    ASSERT_TRUE(run.WaitForLine("Lost the connection to the X display ':")) << run.Log();
    run.WaitForExit(std::chrono::seconds(60));
    EXPECT_EQ(run.GetProcessID(), 0) << run.Log();
    for (char const* written : {"AppConfig.xml", "PipelineCache.bin"})
        EXPECT_TRUE(fs::exists(data / written)) << written << "\n" << run.Log();
    ExpectFullConfiguration(data / "AppConfig.xml");
}

// The top-left corner of the visible window of the process titled "Vespane"; empty without one.
std::optional<std::pair<int, int>> WindowPosition(pid_t process) {
    std::string const command = "xdotool search --all --onlyvisible --pid " + std::to_string(process) +
                                " --name '^Vespane$' getwindowgeometry 2>/dev/null";
    std::FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
        text += buffer;
    pclose(pipe);
    int x = 0;
    int y = 0;
    size_t const at = text.find("Position: ");
    if (at == std::string::npos || std::sscanf(text.c_str() + at, "Position: %d,%d", &x, &y) != 2)
        return std::nullopt;
    return std::make_pair(x, y);
}

// A second viewer on the same home keeps a log of its own, beside the first one's, which it
// leaves whole, and opens its window offset from the first one's. The next viewer alone on the
// home writes "log.log" again and deletes the ended second one's log.
TEST(ApplicationTest, ASecondViewerOnTheSameHomeKeepsItsOwnLogAndAnOffsetWindow) {
    test::ScopedEnvironment const sanitizer("ASAN_OPTIONS", WithoutLeakCheck().c_str());
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    fs::path const data = home / "data" / "keshsoft" / "Vespane";
    std::string const started = "Application initialization succeeded.";
    auto first = std::make_unique<ViewerRun>(home, VESPANE_PATH, std::vector<std::string>{}, "first.txt");
    ASSERT_TRUE(first->WaitForLine(started)) << first->Log();
    auto second = std::make_unique<ViewerRun>(home, VESPANE_PATH, std::vector<std::string>{}, "second.txt");
    ASSERT_TRUE(second->WaitForLine(started)) << second->Log();
    fs::path const secondLog = data / ("log-" + std::to_string(second->GetProcessID()) + ".log");
    EXPECT_NE(second->Log().find("Another viewer runs on this home; this one logs to '" + secondLog.string() + "'."),
              std::string::npos)
        << second->Log();
    EXPECT_NE(ReadWhole(data / "log.log").find(started), std::string::npos);
    EXPECT_NE(ReadWhole(secondLog).find(started), std::string::npos);

    std::optional<std::pair<int, int>> firstAt;
    std::optional<std::pair<int, int>> secondAt;
    for (auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         (!firstAt || !secondAt) && std::chrono::steady_clock::now() < end;) {
        firstAt = WindowPosition(first->GetProcessID());
        secondAt = WindowPosition(second->GetProcessID());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(firstAt && secondAt);
    EXPECT_NE(*firstAt, *secondAt);

    for (ViewerRun* run : {second.get(), first.get()}) {
        run->Signal(SIGTERM);
        EXPECT_EQ(run->WaitForExit(), 0) << run->Log();
    }
    ViewerRun alone(home, VESPANE_PATH, {}, "alone.txt");
    ASSERT_TRUE(alone.WaitForLine(started)) << alone.Log();
    EXPECT_EQ(alone.Log().find("Another viewer runs"), std::string::npos);
    EXPECT_FALSE(fs::exists(secondLog));
    alone.Signal(SIGTERM);
    EXPECT_EQ(alone.WaitForExit(), 0) << alone.Log();
}

// Two viewers of one user share the cache folder: quitting one leaves the other's open session
// whole, the next start of any viewer deletes what a killed one left, and a viewer that quits
// leaves nothing of its own.
TEST(ApplicationTest, QuittingOneViewerKeepsAnotherViewersSessionAndAStartTakesAKilledViewersFolder) {
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    fs::path const cache = home / "cache" / "keshsoft" / "Vespane";
    File const archive = folder.Child("Saved.vtr");
    SaveRecordedSession(folder, archive);
    std::vector<std::string> const openArchive = {"--open_trace", archive.GetSTDPath()};
    test::ScopedEnvironment const noLeakCheck("ASAN_OPTIONS", WithoutLeakCheck().c_str());

    ViewerRun first(home, VESPANE_PATH, openArchive, "first.txt");
    ASSERT_TRUE(first.WaitForLine("Showing the loaded trace")) << first.Log();
    auto const opened = SessionFolders(cache);
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_GT(opened.begin()->second.size(), 2u);
    {
        ViewerRun second(home, VESPANE_PATH, {}, "second.txt");
        ASSERT_TRUE(second.WaitForLine("Application initialization succeeded.")) << second.Log();
        second.Signal(SIGTERM);
        EXPECT_EQ(second.WaitForExit(), 0) << second.Log();
    }
    EXPECT_EQ(SessionFolders(cache), opened);
    {
        ViewerRun killed(home, VESPANE_PATH, openArchive, "killed.txt");
        ASSERT_TRUE(killed.WaitForLine("Showing the loaded trace")) << killed.Log();
        killed.Signal(SIGKILL);
        killed.WaitForExit();
    }
    EXPECT_EQ(SessionFolders(cache).size(), 2u);
    {
        ViewerRun next(home, VESPANE_PATH, {}, "next.txt");
        ASSERT_TRUE(next.WaitForLine("Application initialization succeeded.")) << next.Log();
        ASSERT_TRUE(next.WaitForLine("Session folders deleted from the cache: 1.")) << next.Log();
        EXPECT_EQ(SessionFolders(cache), opened);
        next.Signal(SIGTERM);
        EXPECT_EQ(next.WaitForExit(), 0) << next.Log();
    }
    EXPECT_EQ(SessionFolders(cache), opened);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitForExit(), 0) << first.Log();
    // Its folder goes once its window has: nothing of it is left after the viewer ended.
    EXPECT_TRUE(WaitForSessionFoldersDeleted(cache)) << SessionFolders(cache).size();
}

// A quit does not wait on deleting the session folders it discards (a session of thousands of
// channels leaves as many files): a process of its own, in a session of its own so that a
// Ctrl-C to the viewer's terminal does not stop it, deletes them and goes on once the viewer
// has ended. It leaves a running viewer's folder and the user's files alone.
TEST(ApplicationTest, AQuitLeavesTheDeletionOfItsSessionFoldersToADetachedProcess) {
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    fs::path const cache = home / "cache" / "keshsoft" / "Vespane";
    File const cacheFolder(String(cache.string().c_str()));
    // What a viewer killed earlier left: the start's clean-up deletes it, and says when it is done.
    ASSERT_FALSE(SessionCache::MakeSessionFolder(cacheFolder, "Killed").IsEmpty());
    // The folder of another viewer that runs on.
    SessionFolderHold const running = SessionCache::MarkSessionFolder(cacheFolder.GetChildFile("Running/"));
    ASSERT_TRUE(running);
    std::ofstream(cache / "unrelated.txt") << "mine";

    ScopedSubreaper const subreaper;
    ViewerRun run(home, VESPANE_PATH, {});
    ASSERT_TRUE(run.WaitForLine("Session folders deleted from the cache: 1.")) << run.Log();
    // A folder the quit discards, of many files.
    File const discarded = SessionCache::MakeSessionFolder(cacheFolder, "Quit");
    ASSERT_FALSE(discarded.IsEmpty());
    for (int file = 0; file < 2000; ++file)
        std::ofstream(fs::path(discarded.GetSTDPath()) / ("Channel" + std::to_string(file) + ".bin")) << file;
    run.Signal(SIGTERM);
    ASSERT_EQ(run.WaitForExit(), 0) << run.Log();

    // The viewer has been reaped: any process that ends now is one it left behind.
    pid_t deleter = 0;
    for (auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         deleter == 0 && std::chrono::steady_clock::now() < end;) {
        siginfo_t ended {};
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0)
            break;
        if (ended.si_pid == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (SessionOf(ended.si_pid) == ended.si_pid)
            deleter = ended.si_pid;
        waitpid(ended.si_pid, nullptr, 0);
    }
    EXPECT_NE(deleter, 0) << "no process in a session of its own outlived the viewer";
    EXPECT_TRUE(WaitForSessionFoldersDeleted(cache, {"Running"})) << SessionFolders(cache).size();
    EXPECT_EQ(ReadWhole(cache / "unrelated.txt"), "mine");
}

// A FIFO given as a saved session is refused at once, where reading it would wait for ever,
// and a quit signal ends the viewer as it does any other time.
TEST(ApplicationTest, AFifoAsASavedSessionIsRefusedAndTheViewerStillQuitsOnTerm) {
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    fs::path const fifo = home / "x.vtr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::ScopedEnvironment const noLeakCheck("ASAN_OPTIONS", WithoutLeakCheck().c_str());
    ViewerRun run(home, VESPANE_PATH, {"-t", fifo.string()});
    ASSERT_TRUE(run.WaitForLine("cannot be read, it is not a regular file.")) << run.Log();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitForExit(), 0) << run.Log();
}

// Every file and folder under the roots, itself included, that grants anything to group or others.
std::vector<std::string> OpenToOthers(std::vector<fs::path> const& roots) {
    std::vector<std::string> open;
    auto const check = [&](fs::path const& path) {
        std::error_code error;
        fs::perms const permissions = fs::symlink_status(path, error).permissions();
        if (!error && (permissions & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
            open.push_back(path.string());
    };
    for (fs::path const& root : roots) {
        check(root);
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
            check(it->path());
    }
    return open;
}

// What the viewer keeps for itself (settings, log, pipeline cache, session stores with the
// names of sampled functions) is its user's alone, even where the user's umask lets others read.
TEST(ApplicationTest, WithAnOpenUmaskTheViewersOwnFilesAreStillItsUsersAlone) {
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    File const archive = folder.Child("Saved.vtr");
    SaveRecordedSession(folder, archive);
    fs::path const data = home / "data" / "keshsoft";
    fs::path const cache = home / "cache" / "keshsoft";

    test::ScopedEnvironment const noLeakCheck("ASAN_OPTIONS", WithoutLeakCheck().c_str());
    mode_t const previous = umask(022);
    ViewerRun run(home, VESPANE_PATH, {"--open_trace", archive.GetSTDPath()});
    umask(previous);
    ASSERT_TRUE(run.WaitForLine("Showing the loaded trace")) << run.Log();
    // The open session's store is there, and private.
    ASSERT_EQ(SessionFolders(cache / "Vespane").size(), 1u);
    std::vector<std::string> open = OpenToOthers({data, cache});
    EXPECT_TRUE(open.empty()) << open.front();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitForExit(), 0) << run.Log();
    for (char const* kept : {"log.log", "AppConfig.xml"})
        EXPECT_TRUE(fs::exists(data / "Vespane" / kept)) << kept;
    open = OpenToOthers({data, cache});
    EXPECT_TRUE(open.empty()) << open.front();
}

// The About box points to "licenses/" and names the third-party parts: each part's licence
// text is beside the program, with every common licence text it points to, and the folder
// holds no text of a part the box does not name.
TEST(ApplicationTest, TheLicenceTextsOfEveryNamedPartAreBesideTheProgram) {
    fs::path const beside = fs::path(VESPANE_PATH).parent_path() / "licenses";
    std::set<std::string> expected;
    for (AboutComponent::ThirdPartyPart const& part : AboutComponent::GetThirdPartyParts()) {
        SCOPED_TRACE(part.name);
        std::string const text = ReadWhole(beside / part.licenceFile);
        ASSERT_FALSE(text.empty());
        expected.insert(part.licenceFile);
        // Debian's copyright files point to the long texts: "/usr/share/common-licenses/GPL-3".
        std::string const common = "/usr/share/common-licenses/";
        for (size_t at = text.find(common); at != std::string::npos; at = text.find(common, at + 1)) {
            size_t end = at + common.size();
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 ||
                                         text[end] == '-' || (text[end] == '.' && end + 1 < text.size() &&
                                                              std::isdigit(static_cast<unsigned char>(text[end + 1])) != 0)))
                ++end;
            if (end == at + common.size())
                continue;  // the folder itself, named in our own first lines
            std::string const name = text.substr(at + common.size(), end - at - common.size()) + ".txt";
            EXPECT_TRUE(fs::is_regular_file(beside / name)) << name;
            expected.insert(name);
        }
    }
    std::set<std::string> found;
    for (auto const& entry : fs::directory_iterator(KESH_LICENSES_FOLDER)) {
        std::string const name = entry.path().filename().string();
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadWhole(beside / name), ReadWhole(entry.path()));
        found.insert(name);
    }
    EXPECT_EQ(found, expected);
}

// Presses Return on the window of that title, as the user does, and lets go of the key. xdotool
// types a key through the X server's test extension only while the window it was given has the
// focus, and sends it to the window itself otherwise: a box that closes at the press leaves the
// release sent to a window that is gone, and the server holds Return down, repeating it into
// whatever window takes the focus next. The release goes through the extension again.
void PressReturnOn(std::string const& title) {
    std::system(("timeout 5 xdotool search --limit 1 --name '" + title + "' windowfocus --sync key Return >/dev/null 2>&1")
                    .c_str());
    std::system("timeout 5 xdotool keyup Return >/dev/null 2>&1");
}

// The start-up failure box is modal and synchronous: Return presses its one button, "Quit".
// True once the viewer has ended.
bool QuitThroughTheStartupFailureBox(ViewerRun& run) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        PressReturnOn("Vespane Startup Failed");
        run.WaitForExit(std::chrono::milliseconds(200));
        if (run.GetProcessID() == 0)
            return true;
    }
    return false;
}

TEST(ApplicationTest, WithoutTheLibraryShowsTheFailureBoxAndQuits) {
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    fs::path const program = home / "bin" / "Vespane";
    fs::create_directories(program.parent_path());
    fs::copy_file(VESPANE_PATH, program);
    fs::permissions(program, fs::perms::owner_all);

    ViewerRun run(home, program, {});
    ASSERT_TRUE(run.WaitForLine("Initialization failed, VeApi initialization failed.")) << run.Log();
    EXPECT_TRUE(QuitThroughTheStartupFailureBox(run)) << run.Log();
    EXPECT_EQ(run.Log().find("Application initialization succeeded."), std::string::npos);
}

// Without a Vulkan driver the start-up box and its error line say so and what to install,
// beside the words they always had.
TEST(ApplicationTest, WithoutAVulkanDriverTheFailureBoxSaysWhatToInstall) {
    test::TemporaryFolder folder;
    test::ScopedEnvironment const noDriver("VK_DRIVER_FILES", (HomeOf(folder) / "none_icd.json").c_str());
    ViewerRun run(HomeOf(folder), VESPANE_PATH, {});
    ASSERT_TRUE(run.WaitForLine("Initialization failed, graphics initialization failed.")) << run.Log();
    ASSERT_TRUE(run.WaitForLine("mesa-vulkan-drivers", std::chrono::seconds(5))) << run.Log();
    std::string const log = run.Log();
    size_t const line = log.find("Initialization failed, graphics initialization failed.");
    std::string const failure = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(failure.find("No Vulkan driver was found (ErrorIncompatibleDriver)."), std::string::npos) << failure;
    EXPECT_NE(failure.find("Install one: on Debian, the package mesa-vulkan-drivers"), std::string::npos) << failure;
    EXPECT_TRUE(QuitThroughTheStartupFailureBox(run)) << run.Log();
}

// On a read-only home (a read-only mount over it, in a mount namespace of the viewer's own) the
// viewer starts and says which of its folders can't be written and why, and so does the box of
// a session that can't start for it; the viewer still quits cleanly.
TEST(ApplicationTest, OnAReadOnlyHomeTheStartAndASessionNameTheFolderThatCantBeWritten) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a read-only mount needs root";
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    fs::path const saved = home / "Saved.vtr";
    std::ofstream(saved) << "never read";
    std::string const script = "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"";
    ViewerRun run(home, "/usr/bin/unshare",
                  {"-m", "sh", "-c", script, home.string(), VESPANE_PATH, "-t", saved.string()});
    std::string const cache = "'" + (home / "cache").string() + "/' can't be created: Read-only file system (EROFS).";
    ASSERT_TRUE(run.WaitForLine("Cannot start profiling, could not create data cache. " + cache)) << run.Log();
    for (std::string const& line :
         {"Settings and the log are not kept: '" + (home / "data").string() + "/' can't be created: Read-only file system (EROFS).",
          "Traces can't be imported nor sessions opened: " + cache})
        EXPECT_NE(run.Log().find(line), std::string::npos) << line << "\n" << run.Log();
    PressReturnOn("Starting Session Failed");
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitForExit(), 0) << run.Log();
}

// True once the process's main thread has been asleep at five looks in a row, 20 ms apart: it
// waits for its next event, in the system library, not painting its first frames.
bool WaitUntilAsleep(pid_t process, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (int asleep = 0; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        std::string state;
        StatFieldsOf(process) >> state;
        asleep = state == "S" ? asleep + 1 : 0;
        if (asleep == 5)
            return true;
    }
    return false;
}

// A crash of the viewer leaves one report on the machine with its log; the next start names
// it with its frames symbolised, and deletes reports older than three hours.
TEST(ApplicationTest, ACrashLeavesAReportWithTheLogThatTheNextStartNames) {
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    fs::path const data = home / "data" / "keshsoft" / "Vespane";
    fs::path const reports = data / "CrashReports";
    {
        ViewerRun run(home, VESPANE_PATH, {});
        ASSERT_TRUE(run.WaitForLine("Application initialization succeeded.")) << run.Log();
        // The signal comes while the viewer waits, so that its frames reach into the system library.
        ASSERT_TRUE(WaitUntilAsleep(run.GetProcessID())) << run.Log();
        run.Signal(SIGSEGV);
        run.WaitForExit();
        EXPECT_EQ(run.GetEndingSignal(), SIGSEGV) << run.Log();
        EXPECT_NE(run.Log().find("Crashing due to signal 11"), std::string::npos) << run.Log();
    }
    std::vector<fs::path> made;
    for (fs::directory_entry const& entry : fs::directory_iterator(reports))
        made.push_back(entry.path());
    ASSERT_EQ(made.size(), 1u);
    fs::path const report = made[0];
    std::string const text = ReadWhole(report / "report.txt");
    EXPECT_NE(text.find("version: 2.0.0\nsignal: 11 SIGSEGV\n"), std::string::npos) << text;
    EXPECT_NE(text.find("attachment: log.log text/plain\n"), std::string::npos) << text;
    std::string const log = ReadWhole(report / "attachments" / "log.log");
    EXPECT_EQ(log, ReadWhole(data / "log.log"));
    ExpectInOrder(log, {"Logging started for Vespane v2.0.0", "Application initialization succeeded.",
                        "Crashing due to signal 11"});

    fs::create_directories(reports / "20000101T000000Z-1");
    std::ofstream(reports / "20000101T000000Z-1" / "report.txt") << "frame: 0x1\n";
    ViewerRun run(home, VESPANE_PATH, {});
    ASSERT_TRUE(run.WaitForLine("A crash report of the last run is kept in '" + report.string() + "/'."))
        << run.Log();
    ASSERT_TRUE(run.WaitForLine("Application initialization succeeded.")) << run.Log();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitForExit(), 0) << run.Log();
    EXPECT_FALSE(fs::exists(reports / "20000101T000000Z-1"));
    // Frames named by the library's symbol reader: the signal came while the viewer waited in
    // the system library.
    std::string const backtrace = ReadWhole(report / "backtrace.txt");
    EXPECT_NE(backtrace.find(" (libc.so.6)\n"), std::string::npos) << backtrace;
}

TEST(ApplicationTest, SessionCacheDeletesOnlyMarkedFoldersAndNeverThroughLinks) {
    test::TemporaryFolder folder;
    fs::path const root = HomeOf(folder);
    fs::path const cache = root / "cache";
    fs::path const elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / SessionCache::kMarkerName) << "";
    std::ofstream(elsewhere / "keep.txt") << "keep";
    File const cacheFolder(String((cache.string() + "/").c_str()));
    File const marked = SessionCache::MakeSessionFolder(cacheFolder, "a");
    ASSERT_FALSE(marked.IsEmpty());
    EXPECT_TRUE(SessionCache::MakeSessionFolder(cacheFolder, "a").IsEmpty());
    fs::create_directories(cache / "plain");
    fs::create_directory_symlink(elsewhere, cache / "link");

    EXPECT_EQ(SessionCache::DeleteSessionFolders(cacheFolder), 1);
    EXPECT_FALSE(fs::exists(marked.GetSTDPath()));
    EXPECT_TRUE(fs::is_directory(cache / "plain"));
    EXPECT_EQ(ReadWhole(elsewhere / "keep.txt"), "keep");
    // A link as the cache folder itself: nothing is followed.
    EXPECT_EQ(SessionCache::DeleteSessionFolders(File(String((cache / "link").string().c_str()))), 0);
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

}  // namespace
}  // namespace kesh

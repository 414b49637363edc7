#include "viewer/app/SessionSaver.h"

#include "viewer/app/UnfinishedSaves.h"

#include "viewer/ui/DialogWindowSaveSession.h"
#include "viewer/ui/tests/TestApplication.h"

#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerOutputVTrace.h"
#include "viewer/data/tests/ReadSnapshotTestSupport.h"
#include "viewer/data/tests/SavedSessionTestSupport.h"
#include "viewer/data/tests/SmallDisk.h"

#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-core/tests/WaitUntil.h"
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include "tests/support/GuiTest.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

namespace fs = std::filesystem;

// The path without the "/" that ends a folder's.
std::string PathOf(File const& file) {
    std::string path = file.GetSTDPath();
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Everything below the folder, by path relative to it, links not followed.
std::vector<std::string> ListBelow(std::string const& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A save that a test kills mid-way, as a viewer killed while it saves: this test program,
// started again with these two variables set, runs only that save, before its main, and waits
// at the cache's FIFO until it is killed.
constexpr char const* kKilledSaveCache = "KESH_TEST_KILLED_SAVE_CACHE";
constexpr char const* kKilledSaveTarget = "KESH_TEST_KILLED_SAVE_TARGET";
[[maybe_unused]] bool const killedSave = [] {
    char const* cache = std::getenv(kKilledSaveCache);
    char const* target = std::getenv(kKilledSaveTarget);
    if (cache == nullptr || target == nullptr)
        return false;
    test::SetRunningVersion(test::StoreTestVersion());
    std::atomic<float> progress{0.01f};
    std::string const path(target);
    SessionSaver::SaveSessionFiles(File(String(cache)), File(String(path)), !path.ends_with("/"), progress);
    std::_Exit(1);
}();

// Waits until a save has written into its unfinished file or folder at `path`: it has made,
// locked and noted it (or failed to note it) by then.
void WaitUntilWrittenInto(std::string const& path) {
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0)
                return false;
            std::error_code error;
            return S_ISDIR(status.st_mode) ? !fs::is_empty(path, error) : status.st_size > 0;
        },
        std::chrono::seconds(120)))
        << path;
}

// Saves the session at `cache` to `target` in a process of its own (with this one's
// application data, and this thread's mounts) and kills it (SIGKILL) once it has written into
// its unfinished file or folder: it waits at a cache file that can't be read yet (a FIFO no one
// opens to write), so that it has not ended by then, and what it made stays as a killed viewer's
// save leaves it.
void SaveAndKill(File const& cache, File const& target) {
    std::string const fifo = cache.GetChildFile("Waiting.bin").GetSTDPath();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> variables = {std::string(kKilledSaveCache) + "=" + cache.GetSTDPath(),
                                          std::string(kKilledSaveTarget) + "=" + target.GetSTDPath()};
    for (char** variable = environ; *variable != nullptr; ++variable)
        variables.emplace_back(*variable);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    char* const argv[] = {program.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    WaitUntilWrittenInto(PathOf(SessionSaver::GetUnfinishedTarget(target)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::unlink(fifo.c_str());
}

// Runs the program and waits; true when it ended with 0.
bool RunProgram(std::vector<std::string> command) {
    std::vector<char*> argv;
    for (std::string& argument : command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the program as user nobody (its group too, no other groups) and waits; true when it
// ended with 0.
bool RunAsNobody(std::vector<std::string> arguments) {
    std::vector<std::string> command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(std::move(command));
}

// The disk that the entry and everything below it take, as `du` counts it, links not followed.
uint64_t DiskUsage(std::string const& path) {
    auto const blocks = [](std::string const& entry) {
        struct stat status {};
        return ::lstat(entry.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_blocks) * 512 : 0;
    };
    uint64_t bytes = blocks(path);
    std::error_code error;
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        bytes += blocks(it->path().string());
    return bytes;
}

ino_t InodeOf(std::string const& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The names directly in the folder; none when it is missing.
std::vector<std::string> ListIn(std::string const& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The application's part of a save, over the real save dialog: what it is told, in order.
class Host : public ISessionSaveHost {
public:
    Host(test::TestApplication& application, File cache) : app(application), cacheFolder(std::move(cache)) {}

    ComponentSaveSession& Dialog() { return app.GetSaveSessionDialog().GetContent(); }

    void DisconnectLiveSession() override { steps.push_back("disconnect"); }
    File GetSessionCacheFolder() const override { return cacheFolder; }
    File GetTracesFolder() const override { return app.GetTracesFolder(); }
    void ShowSaveProgress(float progress) override {
        Dialog().SetSaveProgress(progress);
        busyWhileSaving = busyWhileSaving && Dialog().IsBusy();
        if (steps.empty() || steps.back() != "progress")
            steps.push_back("progress");
    }
    void SaveEnded(bool succeeded, String const& failure) override {
        steps.push_back(succeeded ? "saved" : "failed");
        if (succeeded)
            Dialog().SetSaveProgress(1.0f);
        Dialog().FinishSave(failure);
        if (succeeded)
            app.GetSaveSessionDialog().setVisible(false);
    }
    void RunMessageLoop(int milliseconds) override {
        if (duringSave) {
            auto run = std::move(duringSave);
            duringSave = nullptr;
            run();
        }
        juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
    }

    test::TestApplication& app;
    File cacheFolder;
    std::vector<std::string> steps;
    bool busyWhileSaving = true;
    // Runs once from the message loop of the save, as an event handled meanwhile would.
    std::function<void()> duringSave;
};

class SessionSaverTest : public test::DataStoreTest {
protected:
    SessionSaverTest() {
        app.saveDialog = &dialog;
        test::RecordSession(Cache());
    }

    File Cache() const { return temporary.Child("Cache/Session/"); }

    // The user names the session and presses "Save"; the application hands the event on.
    void SaveThroughTheDialog(juce::String const& name, bool archive) {
        dialog.setVisible(true);
        dialog.GetContent().GetNameEditor().setText(name, true);
        dialog.GetContent().GetArchiveToggle().setToggleState(archive, juce::sendNotificationSync);
        dialog.GetContent().GetSaveButton().triggerClick();
        ASSERT_TRUE(test::PumpUntil([&] { return !app.sink.GetEvents().empty(); }));
        auto const saves = app.sink.EventsOfType<DialogWindowSaveSession::Save>();
        ASSERT_EQ(saves.size(), 1u);
        String const savedName = saves[0]->name;
        bool const savedArchive = saves[0]->archive;
        app.sink.Clear();
        saver.Save(savedName, savedArchive);
    }

    // The rows a store shows after the saved-session reader loaded `saved`.
    std::vector<std::string> ReadBack(File const& saved, char const* cacheFolder) {
        std::unique_ptr<ProfilerData> store = ProfilerData::CreateForLoading(temporary.Child(cacheFolder));
        EXPECT_NE(store, nullptr);
        if (!store)
            return {};
        store->uploadBudget = Time::Max();
        TransferManagerMemory transfers;
        ProfilerOutputVTrace source(transfers, *store, saved);
        // A load of a second on a quiet machine takes far longer on two loaded cores.
        constexpr std::chrono::seconds kLoadLimit(120);
        EXPECT_TRUE(test::WaitUntil([&] { return source.GetState() != ProfilerDataServer::State::FileReading; },
                                    kLoadLimit));
        EXPECT_EQ(source.GetState(), ProfilerDataServer::State::FileLoaded);
        source.SetVisibilityFilter(Everything());
        EXPECT_TRUE(test::WaitUntil([&] { return !source.GetDataReader().buckets.empty(); }, kLoadLimit));
        return test::Describe(source.GetDataReader());
    }

    static DataVisibilityFilter Everything() { return test::Filter(0, 6 * test::kSecond, {1, 2}, {3}, true); }

    // The notes of unfinished saves go into this test's own application data.
    test::ScopedEnvironment data{"XDG_DATA_HOME", temporary.Child("Data").GetSTDPath().c_str()};
    test::TestApplication app;
    DialogWindowSaveSession dialog{app};
    Host host{app, Cache()};
    SessionSaver saver{host};
};

TEST_F(SessionSaverTest, ArchiveAndFolderReadBackWithTheSessionsRows) {
    std::vector<std::string> const expected = ReadBack(Cache(), "Original/");
    ASSERT_GT(expected.size(), 20u);

    struct Case {
        char const* name;
        bool archive;
        char const* saved;
    };
    for (Case const& c : {Case{"Run A", true, "Run A.vtr"}, Case{"Run B", false, "Run B/"}}) {
        SCOPED_TRACE(c.name);
        host.steps.clear();
        SaveThroughTheDialog(c.name, c.archive);
        File const saved = app.GetTracesFolder().GetChildFile(c.saved);
        ASSERT_TRUE(saved.Exists());
        // A live session is disconnected before anything is copied; the dialog stays busy
        // through every sample, then goes.
        ASSERT_FALSE(host.steps.empty());
        EXPECT_EQ(host.steps.front(), "disconnect");
        EXPECT_EQ(host.steps.back(), "saved");
        EXPECT_TRUE(host.busyWhileSaving);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_FALSE(dialog.GetContent().IsBusy());
        EXPECT_EQ(ReadBack(saved, c.archive ? "FromArchive/" : "FromFolder/"), expected);
    }
    // Exactly the table files: the archive holds as many entries as the folder has files.
    std::unique_ptr<ZipReader> reader = ZipReader::Open(app.GetTracesFolder().GetChildFile("Run A.vtr").GetSTDPath());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->GetEntries().size(), test::SessionFiles(app.GetTracesFolder().GetChildFile("Run B/")).size());

    // The name is now taken: the dialog says so.
    dialog.GetContent().GetNameEditor().setText("Run A", true);
    dialog.GetContent().UpdateErrorState();
    EXPECT_EQ(dialog.GetContent().GetMessageLabel().getText(), "Tracefile already exists.\n");
}

// A live session's tables are sparse, most of their size never written: a folder save, and the
// cache of its reopened copy, keep the holes and read back the same bytes. One table larger than
// what a save reads whole, one smaller.
TEST_F(SessionSaverTest, AFolderSaveAndItsReopenKeepTheTablesHoles) {
    struct Table {
        char const* name;
        off_t size;
    };
    Table const tables[] = {{"Sparse.bin", off_t(16) << 20}, {"Global/Small.osbin", off_t(512) << 10}};
    for (Table const& table : tables) {
        int const file = ::open(Cache().GetChildFile(table.name).GetSTDPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::pwrite(file, "rows", 4, 0), 4);
        ASSERT_EQ(::ftruncate(file, table.size), 0);
        ::close(file);
    }
    auto const onDisk = [](File const& file) {
        struct stat status {};
        return ::stat(file.GetSTDPath().c_str(), &status) == 0 ? status.st_blocks * 512 : -1;
    };
    File const saved = SessionSaver::GetTarget(app.GetTracesFolder(), "Sparse", false);
    std::atomic<float> progress{0.01f};
    ASSERT_TRUE(SessionSaver::SaveSessionFiles(Cache(), saved, false, progress));
    EXPECT_EQ(ReadBack(saved, "Reopened/"), ReadBack(Cache(), "Original/"));
    for (Table const& table : tables) {
        SCOPED_TRACE(table.name);
        std::vector<uint8_t> const bytes = ReadBytes(Cache().GetChildFile(table.name));
        for (File const& copy : {saved.GetChildFile(table.name), temporary.Child("Reopened/").GetChildFile(table.name)}) {
            EXPECT_LT(onDisk(copy), 64 << 10) << copy.GetSTDPath() << " takes " << onDisk(copy) << " bytes of disk, "
                                              << "the original " << onDisk(Cache().GetChildFile(table.name));
            EXPECT_TRUE(ReadBytes(copy) == bytes) << copy.GetSTDPath();
        }
    }
}

TEST_F(SessionSaverTest, FailuresLogTheirCauseLeaveNoTargetAndReleaseTheDialog) {
    std::vector<File> const files = Cache().ScanForChildren("bin", true).value_or(std::vector<File>{});
    ASSERT_GE(files.size(), 2u);
    ASSERT_TRUE(files.back().ReplaceContents("", 0));
    for (bool const archive : {true, false}) {
        SCOPED_TRACE(archive);
        test::LogCapture log;
        SaveThroughTheDialog("Broken", archive);
        EXPECT_EQ(host.steps.back(), "failed");
        EXPECT_NE(std::find(log.texts.begin(), log.texts.end(), "Failed saving session. Failed reading source file."),
                  log.texts.end());
        EXPECT_FALSE(app.GetTracesFolder().GetChildFile("Broken.vtr").Exists());
        EXPECT_FALSE(app.GetTracesFolder().GetChildFile("Broken/").Exists());
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_FALSE(dialog.GetContent().IsBusy());
        EXPECT_TRUE(dialog.GetContent().GetSaveButton().isEnabled());
        // The dialog says why, in one line.
        EXPECT_TRUE(dialog.GetContent().GetMessageLabel().isVisible());
        EXPECT_EQ(dialog.GetContent().GetMessageLabel().getText(), "Saving failed: Failed reading source file.\n");
    }

    // No session open, or its folder gone: nothing to scan. The dialog says so; after a
    // cancel the line is gone.
    test::LogCapture log;
    host.cacheFolder = File();
    SaveThroughTheDialog("Nothing", true);
    EXPECT_NE(std::find(log.texts.begin(), log.texts.end(), "Failed saving session. Could not scan cache."),
              log.texts.end());
    EXPECT_FALSE(app.GetTracesFolder().GetChildFile("Nothing.vtr").Exists());
    EXPECT_EQ(dialog.GetContent().GetMessageLabel().getText(), "Saving failed: Could not scan cache.\n");
    dialog.GetContent().GetCancelButton().triggerClick();
    test::PumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(dialog.GetContent().GetMessageLabel().isVisible());
}

// A target that runs out of room (a full or read-only disk, stood in for by a file size limit)
// fails the save with the system's cause in the dialog's line, and leaves nothing behind.
TEST_F(SessionSaverTest, TheSystemsCauseOfAFailedWriteIsInTheDialogsLine) {
    for (bool const archive : {true, false}) {
        SCOPED_TRACE(archive);
        rlimit const previous = [] { rlimit limit{}; getrlimit(RLIMIT_FSIZE, &limit); return limit; }();
        auto const previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous;
        limited.rlim_cur = 1024;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        SaveThroughTheDialog("Full", archive);
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);

        EXPECT_EQ(host.steps.back(), "failed");
        std::string const line = dialog.GetContent().GetMessageLabel().getText().toStdString();
        EXPECT_EQ(line.rfind("Saving failed: ", 0), 0u) << line;
        EXPECT_NE(line.find("File too large (EFBIG)"), std::string::npos) << line;
        File const target = SessionSaver::GetTarget(app.GetTracesFolder(), "Full", archive);
        EXPECT_FALSE(target.Exists());
        EXPECT_FALSE(SessionSaver::GetUnfinishedTarget(target).Exists());
    }
}

TEST_F(SessionSaverTest, TargetsThatExistAreNeverWrittenIntoNorDeleted) {
    File const taken = app.GetTracesFolder().GetChildFile("Taken/");
    ASSERT_TRUE(taken.GetChildFile("Mine.bin").ReplaceContents("mine", 4));
    std::atomic<float> progress{0.01f};
    test::LogCapture log;
    EXPECT_FALSE(SessionSaver::SaveSessionFiles(Cache(), taken, false, progress));
    EXPECT_FALSE(SessionSaver::SaveSessionFiles(Cache(), taken.GetChildFile("Mine.bin"), true, progress));
    EXPECT_EQ(std::count(log.texts.begin(), log.texts.end(), "Failed saving session. Could not create target file system."),
              2);
    EXPECT_EQ(taken.GetChildFile("Mine.bin").ReadAsString().value_or(String()), String("mine"));
    EXPECT_EQ(test::SessionFiles(taken).size(), 1u);
}

TEST_F(SessionSaverTest, ASaveTakesItsNameOnlyOnceCompleteAndReplacesWhatACutShortSaveLeft) {
    for (bool const archive : {true, false}) {
        SCOPED_TRACE(archive);
        File const target = SessionSaver::GetTarget(app.GetTracesFolder(), archive ? "Cut" : "Cut folder", archive);
        File const unfinished = SessionSaver::GetUnfinishedTarget(target);
        EXPECT_TRUE(SessionSaver::IsUnfinishedSave(unfinished));
        EXPECT_FALSE(SessionSaver::IsUnfinishedSave(target));

        // The save stops at a cache file that can't be read yet, as a save the viewer is killed
        // in stops: nothing carries the session's name meanwhile.
        std::string const fifo = Cache().GetChildFile("Waiting.bin").GetSTDPath();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::atomic<float> progress{0.01f};
        bool saved = true;
        std::thread save([&] { saved = SessionSaver::SaveSessionFiles(Cache(), target, archive, progress); });
        bool const started = test::WaitUntil([&] { return target.Exists() || unfinished.Exists(); });
        bool const named = target.Exists();
        int const writer = ::open(fifo.c_str(), O_WRONLY);  // closed at once: the file reads as empty
        ::close(writer);
        save.join();
        ::unlink(fifo.c_str());
        EXPECT_TRUE(started);
        EXPECT_FALSE(named);
        EXPECT_FALSE(saved);
        EXPECT_FALSE(target.Exists());
        EXPECT_FALSE(unfinished.Exists());

        // What the user put at that name stays, and the save says what is in the way.
        if (archive)
            ASSERT_TRUE(unfinished.ReplaceContents("my own", 6));
        else
            ASSERT_TRUE(unfinished.GetChildFile("Mine.bin").ReplaceContents("my own", 6));
        String failure;
        EXPECT_FALSE(SessionSaver::SaveSessionFiles(Cache(), target, archive, progress, &failure));
        EXPECT_NE(failure.GetStdString().find("is in the way"), std::string::npos) << failure.GetStdString();
        EXPECT_TRUE(archive ? unfinished.ReadAsString().value_or(String()) == String("my own")
                            : unfinished.GetChildFile("Mine.bin").Exists());
        std::filesystem::remove_all(PathOf(unfinished));

        // What a killed save left is replaced by the next save of that name.
        SaveAndKill(Cache(), target);
        ASSERT_TRUE(unfinished.Exists());
        EXPECT_TRUE(SessionSaver::SaveSessionFiles(Cache(), target, archive, progress));
        EXPECT_TRUE(target.Exists());
        EXPECT_FALSE(unfinished.Exists());
        EXPECT_EQ(ReadBack(target, archive ? "Archive/" : "Folder/"), ReadBack(Cache(), archive ? "A/" : "F/"));
    }
    // Every note is gone with its save.
    EXPECT_TRUE(ListIn(UnfinishedSaves::GetNotesFolder().GetSTDPath()).empty());
}

// Another local user who can write into the folder that holds the traces folder (open to all,
// or sticky as /tmp) plants names at a save's unfinished name, or swaps it for a link while
// the save writes: the save never writes outside, and a planted name is named in its line.
TEST_F(SessionSaverTest, NamesPlantedOrSwappedInASharedFolderNeverRedirectASave) {
    std::string const outside = temporary.Child("Outside").GetSTDPath();
    std::string const secret = outside + "/secret";
    ASSERT_TRUE(File(String(secret)).ReplaceContents("root's own", 10));
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    auto const untouched = [&] {
        return ListBelow(outside) == std::vector<std::string>{"secret"} &&
               File(String(secret)).ReadAsString().value_or(String()) == String("root's own");
    };
    std::string const traces = PathOf(app.GetTracesFolder());
    ASSERT_TRUE(fs::create_directories(traces));
    uid_t const nobody = 65534;
    for (mode_t const mode : {mode_t(0777), mode_t(01777)}) {
        ASSERT_EQ(::chmod(traces.c_str(), mode), 0);
        for (bool const archive : {true, false}) {
            SCOPED_TRACE(std::to_string(mode) + (archive ? " archive" : " folder"));
            File const target = SessionSaver::GetTarget(app.GetTracesFolder(), "Shared", archive);
            std::string const unfinished = PathOf(SessionSaver::GetUnfinishedTarget(target));
            // Where a link leads: the file, or for a folder save the folder its tables would go into.
            std::string const lure = archive ? secret : outside;

            // 1. Planted before the save.
            struct Plant {
                char const* what;
                std::function<bool()> make;
            };
            Plant const plants[] = {
                {"a link", [&] { return ::symlink(lure.c_str(), unfinished.c_str()) == 0; }},
                {"a FIFO", [&] { return ::mkfifo(unfinished.c_str(), 0666) == 0; }},
                {"another user's folder holding a link",
                 [&] {
                     std::string const inner = unfinished + "/Strings.bin";
                     return ::mkdir(unfinished.c_str(), 0777) == 0 && ::symlink(secret.c_str(), inner.c_str()) == 0 &&
                            ::lchown(inner.c_str(), nobody, nobody) == 0 &&
                            ::chown(unfinished.c_str(), nobody, nobody) == 0;
                 }},
            };
            for (Plant const& plant : plants) {
                SCOPED_TRACE(plant.what);
                ASSERT_TRUE(plant.make());
                SaveThroughTheDialog("Shared", archive);
                EXPECT_EQ(host.steps.back(), "failed");
                std::string const line = dialog.GetContent().GetMessageLabel().getText().toStdString();
                EXPECT_NE(line.find("'" + unfinished + "'"), std::string::npos) << line;
                EXPECT_TRUE(untouched());
                EXPECT_FALSE(target.Exists());
                std::error_code error;
                EXPECT_TRUE(fs::exists(fs::symlink_status(unfinished, error)));
                fs::remove_all(unfinished, error);
            }

            // 2. Swapped between the claim and the rename: a second thread moves the unfinished
            // name aside and puts a link in its place, and back, over and over.
            for (int run = 0; run < 4; ++run) {
                File const swapped = SessionSaver::GetTarget(app.GetTracesFolder(), String("Swap" + std::to_string(run)), archive);
                std::string const name = PathOf(SessionSaver::GetUnfinishedTarget(swapped));
                std::string const aside = traces + "/aside";
                std::atomic<bool> stop{false};
                std::thread swapper([&] {
                    while (!stop.load()) {
                        if (::rename(name.c_str(), aside.c_str()) != 0)
                            continue;
                        ::symlink(lure.c_str(), name.c_str());
                        std::this_thread::yield();
                        ::unlink(name.c_str());
                        ::rename(aside.c_str(), name.c_str());
                    }
                });
                std::atomic<float> progress{0.01f};
                SessionSaver::SaveSessionFiles(Cache(), swapped, archive, progress);
                stop = true;
                swapper.join();
                EXPECT_TRUE(untouched());
                std::error_code error;
                for (std::string const& left : {PathOf(swapped), name, aside})
                    fs::remove_all(left, error);
            }
        }
    }
}

// What a save cut short (the viewer killed) left is removed, with a line that names it and its
// size, and nothing else: not what merely has such a name (links, a FIFO, another user's
// folder, the user's own file, folder and renamed archive, finished sessions that another
// user renamed into the pattern in a traces folder that all may write into), and nothing is
// followed.
TEST_F(SessionSaverTest, OnlyWhatSavesCutShortLeftIsRemoved) {
    std::string const outside = temporary.Child("Outside").GetSTDPath();
    std::string const secret = outside + "/secret";
    ASSERT_TRUE(File(String(secret)).ReplaceContents("root's own", 10));
    std::string const traces = PathOf(app.GetTracesFolder());
    File const killed = SessionSaver::GetTarget(app.GetTracesFolder(), "Killed", true);
    File const killedFolder = SessionSaver::GetTarget(app.GetTracesFolder(), "Killed folder", false);
    SaveAndKill(Cache(), killed);
    SaveAndKill(Cache(), killedFolder);
    ASSERT_TRUE(SessionSaver::GetUnfinishedTarget(killed).Exists());
    std::string const killedLeft = PathOf(SessionSaver::GetUnfinishedTarget(killedFolder));
    ASSERT_TRUE(fs::is_directory(killedLeft));
    // Links into what the killed save left are removed, never followed.
    ASSERT_TRUE(fs::create_directories(killedLeft + "/Sub"));
    ASSERT_EQ(::symlink(secret.c_str(), (killedLeft + "/Sub/Link.bin").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (killedLeft + "/Outside").c_str()), 0);
    // Each removal's line gives what it frees: a sparse table's blocks, not its size.
    int const sparse = ::open((killedLeft + "/Sub/Sparse.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(sparse, 0);
    ASSERT_EQ(::pwrite(sparse, "rows", 4, 0), 4);
    ASSERT_EQ(::ftruncate(sparse, off_t(16) << 20), 0);
    ::close(sparse);
    std::vector<std::pair<std::string, uint64_t>> const freed = {
        {PathOf(SessionSaver::GetUnfinishedTarget(killed)), DiskUsage(PathOf(SessionSaver::GetUnfinishedTarget(killed)))},
        {killedLeft, DiskUsage(killedLeft)}};

    std::atomic<float> progress{0.01f};
    for (auto const& [name, archive] : {std::pair{"kept", true}, std::pair{"kept-folder", false}, std::pair{"real", true}})
        ASSERT_TRUE(SessionSaver::SaveSessionFiles(Cache(), SessionSaver::GetTarget(app.GetTracesFolder(), name, archive),
                                                   archive, progress));
    std::vector<std::string> const keptFolder = ListBelow(traces + "/kept-folder");
    std::vector<uint8_t> const keptArchive = ReadBytes(File(String(traces + "/kept.vtr")));
    ASSERT_FALSE(keptFolder.empty());

    struct Plant {
        char const* what;
        std::function<bool()> make;
    };
    Plant const plants[] = {
        {"a link to a file", [&] { return ::symlink(secret.c_str(), (traces + "/.Link.vtr.saving").c_str()) == 0; }},
        {"a link to a folder", [&] { return ::symlink(outside.c_str(), (traces + "/.Link folder.saving").c_str()) == 0; }},
        {"a FIFO", [&] { return ::mkfifo((traces + "/.Fifo.vtr.saving").c_str(), 0600) == 0; }},
        {"another user's folder",
         [&] {
             return fs::create_directory(traces + "/.Theirs.saving") &&
                    ::chown((traces + "/.Theirs.saving").c_str(), 65534, 65534) == 0;
         }},
        {"the user's file", [&] { return File(String(traces + "/.notes.saving")).ReplaceContents("my notes", 8); }},
        {"the user's folder",
         [&] { return File(String(traces + "/.photos.saving/beach.jpg")).ReplaceContents("\xFF\xD8\xFF", 3); }},
        {"the user's renamed archive",
         [&] { return ::rename((traces + "/real.vtr").c_str(), (traces + "/.real.vtr.saving").c_str()) == 0; }},
        {"finished sessions renamed by another user",
         [&] {
             return ::chmod(PathOf(app.folder.GetFolder()).c_str(), 0711) == 0 && ::chmod(traces.c_str(), 0777) == 0 &&
                    RunAsNobody({"mv", traces + "/kept.vtr", traces + "/.kept.vtr.saving"}) &&
                    RunAsNobody({"mv", traces + "/kept-folder", traces + "/.kept-folder.saving"});
         }},
    };
    for (Plant const& plant : plants)
        ASSERT_TRUE(plant.make()) << plant.what;

    test::LogCapture log;
    EXPECT_EQ(UnfinishedSaves::RemoveLeftovers(), 2);
    std::vector<std::string> const left = {".Fifo.vtr.saving", ".Link folder.saving", ".Link.vtr.saving",
                                           ".Theirs.saving", ".kept-folder.saving", ".kept.vtr.saving",
                                           ".notes.saving", ".photos.saving", ".real.vtr.saving"};
    EXPECT_EQ(ListIn(traces), left);
    for (auto const& [path, bytes] : freed) {
        std::string const shown = "Removed what a save cut short left: '" + path + "', " + std::to_string(bytes) + " bytes.";
        EXPECT_NE(std::find(log.texts.begin(), log.texts.end(), shown), log.texts.end()) << shown;
    }
    EXPECT_EQ(ListBelow(outside), std::vector<std::string>{"secret"});
    EXPECT_EQ(File(String(secret)).ReadAsString().value_or(String()), String("root's own"));
    EXPECT_EQ(ListBelow(traces + "/.kept-folder.saving"), keptFolder);
    EXPECT_EQ(ReadBytes(File(String(traces + "/.kept.vtr.saving"))), keptArchive);
    EXPECT_EQ(File(String(traces + "/.notes.saving")).ReadAsString().value_or(String()), String("my notes"));
    EXPECT_TRUE(File(String(traces + "/.photos.saving/beach.jpg")).Exists());
    EXPECT_EQ(ReadBack(File(String(traces + "/.real.vtr.saving")), "Real/"), ReadBack(Cache(), "Original/"));
    // The notes of the removed leftovers are gone: a second look removes nothing.
    EXPECT_TRUE(ListIn(UnfinishedSaves::GetNotesFolder().GetSTDPath()).empty());
    EXPECT_EQ(UnfinishedSaves::RemoveLeftovers(), 0);
    EXPECT_EQ(ListIn(traces), left);

    // A running save holds its unfinished file: here one waits on a cache file that can't be
    // read yet.
    for (bool const archive : {true, false}) {
        SCOPED_TRACE(archive);
        File const target = SessionSaver::GetTarget(app.GetTracesFolder(), "Running", archive);
        File const unfinished = SessionSaver::GetUnfinishedTarget(target);
        std::string const fifo = Cache().GetChildFile("Waiting.bin").GetSTDPath();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::thread save([&] { SessionSaver::SaveSessionFiles(Cache(), target, archive, progress); });
        WaitUntilWrittenInto(PathOf(unfinished));
        int held = 0;
        EXPECT_EQ(UnfinishedSaves::RemoveLeftovers(&held), 0);
        EXPECT_EQ(held, 1);
        EXPECT_TRUE(unfinished.Exists());
        ::close(::open(fifo.c_str(), O_WRONLY));  // the file reads as empty: the save ends
        save.join();
        ::unlink(fifo.c_str());
    }
}

// Where the file system keeps no birth times (ext4 with inodes of 128 bytes), a file or folder
// that the user makes at the name of what a killed save left, once they removed that by hand,
// gets its inode again at once: it is the user's, and stays. What killed saves left there as
// they left it is removed.
TEST_F(SessionSaverTest, WithoutBirthTimesTheUsersEntryAtALeftoversInodeStays) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can mount a file system";
    std::string const traces = PathOf(app.GetTracesFolder());
    ASSERT_TRUE(fs::create_directories(traces));
    std::string const image = temporary.Child("No birth times.img").GetSTDPath();
    ASSERT_TRUE(File(String(image)).ReplaceContents("", 0));
    ASSERT_EQ(::truncate(image.c_str(), off_t(64) << 20), 0);
    ASSERT_TRUE(RunProgram({"mkfs.ext4", "-q", "-F", "-I", "128", "-b", "4096", image}));
    bool mounted = false;
    ASSERT_TRUE(test::InOwnMountNamespace([&] {
        mounted = RunProgram({"mount", "-o", "loop", image, traces});
        if (!mounted)
            return;
        struct statx status {};
        ASSERT_EQ(::statx(AT_FDCWD, traces.c_str(), 0, STATX_BTIME, &status), 0);
        ASSERT_EQ(status.stx_mask & STATX_BTIME, 0u) << "the file system keeps birth times";

        std::string const text = "my own notes, not a save";
        std::string const picture = "\xFF\xD8\xFF picture";
        for (bool const archive : {true, false}) {
            SCOPED_TRACE(archive);
            File const target = SessionSaver::GetTarget(app.GetTracesFolder(), archive ? "Cut" : "Cut folder", archive);
            std::string const left = PathOf(SessionSaver::GetUnfinishedTarget(target));
            SaveAndKill(Cache(), target);
            ino_t const inode = InodeOf(left);
            fs::remove_all(left);
            if (archive) {
                ASSERT_TRUE(File(String(left)).ReplaceContents(text.data(), text.size()));
            } else {
                ASSERT_TRUE(fs::create_directory(left));
                for (char const* name : {"/beach.jpg", "/hills.jpg"})
                    ASSERT_TRUE(File(String(left + name)).ReplaceContents(picture.data(), picture.size()));
            }
            ASSERT_EQ(InodeOf(left), inode) << "the user's entry got an inode of its own";
        }
        for (bool const archive : {true, false})
            SaveAndKill(Cache(), SessionSaver::GetTarget(app.GetTracesFolder(), archive ? "Left" : "Left folder", archive));

        EXPECT_EQ(UnfinishedSaves::RemoveLeftovers(), 2);
        std::vector<std::string> const kept = {".Cut folder.saving", ".Cut.vtr.saving", "lost+found"};
        EXPECT_EQ(ListIn(traces), kept);
        EXPECT_EQ(File(String(traces + "/.Cut.vtr.saving")).ReadAsString().value_or(String()), String(text.c_str()));
        EXPECT_EQ(ListIn(traces + "/.Cut folder.saving"), (std::vector<std::string>{"beach.jpg", "hills.jpg"}));
        EXPECT_TRUE(ListIn(UnfinishedSaves::GetNotesFolder().GetSTDPath()).empty());
        ::umount2(traces.c_str(), MNT_DETACH);
    }));
    EXPECT_TRUE(mounted) << "cannot mount the file system";
}

// Notes are kept only in a folder that is the user's alone, never through a link: a link to
// another folder of the user's holding a note that names a finished session, another user's
// folder, one that others may write into. Nothing is noted there nor removed by its notes, and
// the log says why.
TEST_F(SessionSaverTest, NotesAreKeptOnlyInAFolderOfTheUsersAlone) {
    File const kept = SessionSaver::GetTarget(app.GetTracesFolder(), "kept", true);
    std::atomic<float> progress{0.01f};
    ASSERT_TRUE(SessionSaver::SaveSessionFiles(Cache(), kept, true, progress));
    std::vector<uint8_t> const bytes = ReadBytes(kept);
    int const entry = ::open(PathOf(kept).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(entry, 0);
    std::string const notes = PathOf(UnfinishedSaves::GetNotesFolder());
    std::string const elsewhere = temporary.Child("Elsewhere").GetSTDPath();
    struct Case {
        char const* what;
        std::function<bool()> make;
        char const* cause;
    };
    Case const cases[] = {
        {"a link", [&] { return ::rename(notes.c_str(), elsewhere.c_str()) == 0 && ::symlink(elsewhere.c_str(), notes.c_str()) == 0; },
         "it is a link"},
        {"another user's", [&] { return ::chown(notes.c_str(), 65534, 65534) == 0; }, "it is another user's"},
        {"open to others", [&] { return ::chmod(notes.c_str(), 0777) == 0; }, "others may write into it"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(UnfinishedSaves::Note(entry, PathOf(kept)));
        ASSERT_TRUE(c.make());
        test::LogCapture log;
        EXPECT_FALSE(UnfinishedSaves::Note(entry, PathOf(kept)));
        EXPECT_EQ(UnfinishedSaves::RemoveLeftovers(), 0);
        EXPECT_EQ(ReadBytes(kept), bytes);
        std::string const noting = "Cannot note the unfinished save '" + PathOf(kept) + "' in '";
        std::string const ending = std::string(": ") + c.cause + ".";
        EXPECT_TRUE(std::any_of(log.texts.begin(), log.texts.end(), [&](std::string const& line) {
            return line.rfind(noting, 0) == 0 && line.ends_with(ending);
        })) << noting << "…" << ending;
        std::string const refusal = "Not using the notes of unfinished saves in '" + notes + "/'" + ending;
        EXPECT_NE(std::find(log.texts.begin(), log.texts.end(), refusal), log.texts.end()) << refusal;
        std::error_code error;
        fs::remove_all(notes, error);
        fs::remove_all(elsewhere, error);
    }
    ::close(entry);
}

// A note that can't be written whole (its folder full) is removed at once: the save goes on,
// the log says why, and what the save leaves when killed stays. The next save of the name says
// that this may be what a save of the user's cut short left, and how to clear it.
TEST_F(SessionSaverTest, ANoteThatCannotBeWrittenWholeIsRemovedAtOnce) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can mount a file system";
    std::string const notes = PathOf(UnfinishedSaves::GetNotesFolder());
    ASSERT_TRUE(fs::create_directories(notes));
    bool filled = false;
    ASSERT_TRUE(test::InOwnMountNamespace([&] {
        if (::mount("tmpfs", notes.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            return;
        std::vector<uint8_t> const filler(64 << 10, 'x');
        File(String(notes + "/Filler")).ReplaceContents(filler.data(), filler.size());
        filled = !File(String(notes + "/More")).ReplaceContents(filler.data(), 1);
        ::unlink((notes + "/More").c_str());
        std::vector<std::string> const onlyTheFiller = {"Filler"};
        for (bool const archive : {true, false}) {
            SCOPED_TRACE(archive);
            File const target = SessionSaver::GetTarget(app.GetTracesFolder(), archive ? "Cut" : "Cut folder", archive);
            std::string const left = PathOf(SessionSaver::GetUnfinishedTarget(target));
            SaveAndKill(Cache(), target);
            EXPECT_TRUE(fs::exists(left));
            EXPECT_EQ(ListIn(notes), onlyTheFiller);

            std::atomic<float> progress{0.01f};
            String failure;
            EXPECT_FALSE(SessionSaver::SaveSessionFiles(Cache(), target, archive, progress, &failure));
            std::string const expected = "'" + left + "' is in the way, maybe a save of yours cut short: if so, " +
                                         "delete that hidden " + (archive ? "file" : "folder") + " and save again";
            EXPECT_NE(failure.GetStdString().find(expected), std::string::npos) << failure.GetStdString();

            fs::remove_all(left);
            test::LogCapture log;
            EXPECT_TRUE(SessionSaver::SaveSessionFiles(Cache(), target, archive, progress));
            std::string const noting = "Cannot note the unfinished save '" + left + "' in '" + notes +
                                       "/': No space left on device (ENOSPC).";
            EXPECT_NE(std::find(log.texts.begin(), log.texts.end(), noting), log.texts.end()) << noting;
            EXPECT_EQ(ListIn(notes), onlyTheFiller);
        }
        ::umount2(notes.c_str(), MNT_DETACH);
    }));
    EXPECT_TRUE(filled) << "cannot fill the notes folder";
}

// The unfinished name is longer than the saved session's: for the longest names a file
// system takes, it is cut (never inside a character) and kept apart from other such names.
TEST_F(SessionSaverTest, NamesUpToTheLongestAFileSystemTakesSave) {
    std::string const accents = [] {
        std::string text;
        for (int i = 0; i < 125; ++i)
            text += "\xC3\xA9";
        return text;
    }();
    struct Case {
        std::string name;
        bool archive;
    };
    Case const cases[] = {{std::string(243, 'n'), true},  {std::string(244, 'n'), true}, {std::string(251, 'n'), true},
                          {accents + "x", true},          {std::string(244, 'n'), false}, {std::string(255, 'n'), false},
                          {accents + "xyzab", false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.name.size()) + (c.archive ? " archive" : " folder"));
        File const target = SessionSaver::GetTarget(app.GetTracesFolder(), String(c.name.c_str()), c.archive);
        File const unfinished = SessionSaver::GetUnfinishedTarget(target);
        EXPECT_TRUE(SessionSaver::IsUnfinishedSave(unfinished));
        EXPECT_LE(fs::path(PathOf(unfinished)).filename().string().size(), 255u);
        std::atomic<float> progress{0.01f};
        EXPECT_TRUE(SessionSaver::SaveSessionFiles(Cache(), target, c.archive, progress));
        EXPECT_TRUE(target.Exists());
        EXPECT_FALSE(unfinished.Exists());
    }
    // Two names that differ only past the cut have unfinished names of their own.
    File const one = SessionSaver::GetTarget(app.GetTracesFolder(), String(std::string(250, 'n') + "1"), true);
    File const two = SessionSaver::GetTarget(app.GetTracesFolder(), String(std::string(250, 'n') + "2"), true);
    EXPECT_NE(SessionSaver::GetUnfinishedTarget(one).GetPath(), SessionSaver::GetUnfinishedTarget(two).GetPath());
}

TEST_F(SessionSaverTest, CloseAndASecondSaveDuringASaveWaitForItsEnd) {
    bool closed = false;
    host.duringSave = [&] {
        // Handled from the save's message loop: both wait.
        saver.RunWhenIdle([&] {
            host.steps.push_back("close");
            closed = true;
        });
        saver.Save("Second", true);
        EXPECT_FALSE(closed);
        EXPECT_TRUE(saver.IsSaving());
    };
    SaveThroughTheDialog("First", true);

    std::vector<std::string> const expected = {"disconnect", "progress", "saved", "close", "disconnect", "progress",
                                               "saved"};
    EXPECT_EQ(host.steps, expected);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(saver.IsSaving());
    EXPECT_TRUE(app.GetTracesFolder().GetChildFile("First.vtr").Exists());
    EXPECT_TRUE(app.GetTracesFolder().GetChildFile("Second.vtr").Exists());

    // Idle: the work runs at once.
    bool ran = false;
    saver.RunWhenIdle([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kesh

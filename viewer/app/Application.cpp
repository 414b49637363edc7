#include "viewer/app/Application.h"

#include "viewer/app/CrashSymbols.h"
#include "viewer/app/DisplayLossHandler.h"
#include "viewer/app/ExampleProcess.h"
#include "viewer/app/FrameBuilder.h"
#include "viewer/app/RESTServer.h"
#include "viewer/app/SessionCache.h"
#include "viewer/app/SessionCloser.h"
#include "viewer/app/SessionMetricLists.h"
#include "viewer/app/SessionSaver.h"
#include "viewer/app/UnfinishedSaves.h"
#include "viewer/data/CTrace/ProfilerOutputCTraceClient.h"
#include "viewer/data/Discovery/ObserverDiscoveredServers.h"
#include "viewer/data/Discovery/SocketTableLinux.h"
#include "viewer/data/Discovery/TCPServerDiscoveryService.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerOutputVTrace.h"
#include "viewer/data/TCP/ProfilerOutputTCPClient.h"
#include "viewer/draw/FontManager.h"
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"
#include "viewer/draw/VulkanServiceLocator.h"
#include "viewer/state/EventSink.h"
#include "viewer/state/StateController.h"
#include "viewer/ui/AppConfig.h"
#include "viewer/ui/AutoUpdater.h"
#include "viewer/ui/AvailableDataSource.h"
#include "viewer/ui/ComponentTimeline.h"
#include "viewer/ui/CrashHandler.h"
#include "viewer/ui/CrashReports.h"
#include "viewer/ui/DialogWindowSaveSession.h"
#include "viewer/ui/JuceText.h"
#include "viewer/ui/MainWindow.h"
#include "viewer/ui/PreferencesWindow.h"
#include "viewer/ui/SourceSelectionView.h"
#include "viewer/ui/WebWindow.h"
#include "viewer/views/EngineStatsOverlay.h"
#include "viewer/views/Host/RenderThread.h"
#include "viewer/views/Input/InputEvent.h"
#include "viewer/views/Input/Mouse.h"
#include "viewer/views/ViewHotPath.h"
#include "viewer/views/ViewLoadProgress.h"
#include "viewer/views/ViewTimeline.h"
#include "viewer/views/WidgetViewPass.h"

#include "VeApi/IVeApiBackend.h"
#include "VeApi/IVeApiSamplingServer.h"
#include "VeApi/VeApi.h"
#include "kesh-core/DateTime.h"
#include "kesh-core/FileSystem/DirectoryWatcher.h"
#include "kesh-core/IO/OutputStreamFile.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/Logging/TextWriterCommandLine.h"
#include "kesh-core/Logging/TextWriterPlainTextFile.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-core/System/DynamicLibrary.h"
#include "kesh-core/Tasks/TaskManager.h"
#include "kesh-gui/LookAndFeel.h"
#include "kesh-gui/UITheme.h"
#include "kesh-core/Threading/AsyncCallable.h"
#include "kesh-core/Threading/MainThread.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanStartFailure.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include <cxxopts.hpp>

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kesh {
namespace {

constexpr uint32_t kVeApiInterfaceVersion = 0x02000000u;
constexpr uint16_t kInvalidOutput = 0xFFFF;

// The viewer's own folder, when it is one this user owns and no link, closed to everyone else.
void MakeOwnerOnly(File const& folder) {
    struct stat status {};
    std::string const path = folder.GetSTDPath();
    if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
        (status.st_mode & 077) != 0)
        chmod(path.c_str(), status.st_mode & 0700);
}

// Why the file given on the command line can't be opened, in the words that end "The trace
// file '...' ": empty when it exists and this user may read it. The file is not opened.
std::optional<std::string> DescribeUnreadableFile(File const& file) {
    std::string const path = file.GetSTDPath();
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? "does not exist" : "cannot be read";
    if (access(path.c_str(), R_OK) != 0)
        return "cannot be read";
    return std::nullopt;
}

// This machine's host name; empty when it can't be read.
String GetOwnHostName() {
    char name[512] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return String();
    return String(name);
}

// The start-up failures: the error line and the box's two lines.
struct StartupFailure {
    char const* logLine;
    char const* message;
};
constexpr StartupFailure kVeApiFailure{"Initialization failed, VeApi initialization failed.",
                                       "VeApi initialization Failed.\nPlease contact support."};
constexpr StartupFailure kGraphicsFailure{"Initialization failed, graphics initialization failed.",
                                          "Initializing Graphics Failed.\nPlease contact support."};
constexpr StartupFailure kDiscoveryFailure{"Initialization failed, failed starting server discovery.",
                                           "Failed starting server discovery.\nPlease contact support."};

// What the user can do about a renderer that could not start: the cause in the loader's or
// the driver's words, and what to install, as lines; empty without a known cause.
std::string DescribeGraphicsFailure(VulkanStartFailure const& failure) {
    std::string const detail = failure.detail.GetStdString();
    constexpr char const* kNewerDriver = "A newer driver may help: on Debian, the package mesa-vulkan-drivers.";
    switch (failure.cause) {
        case VulkanStartFailure::Cause::None:
            break;
        case VulkanStartFailure::Cause::NoLoader:
            return "The Vulkan loader '" + detail + "' could not be loaded.\nInstall it and a Vulkan driver: on "
                   "Debian, the packages libvulkan1 and mesa-vulkan-drivers.";
        case VulkanStartFailure::Cause::NoDriver:
            return "No Vulkan driver was found (" + detail + ").\nInstall one: on Debian, the package "
                   "mesa-vulkan-drivers (for any graphics card, or none), or your graphics card maker's driver.";
        case VulkanStartFailure::Cause::DriverError:
            return "The Vulkan driver failed: " + detail + ".\n" + kNewerDriver;
        case VulkanStartFailure::Cause::NoDevice:
            return std::string("The Vulkan drivers offer no graphics device.\nInstall one that does: on Debian, the "
                               "package mesa-vulkan-drivers.");
        case VulkanStartFailure::Cause::NoSuitableDevice:
            return "No graphics device has what Vespane needs (" + detail + ").\n" + kNewerDriver;
    }
    return std::string();
}

// Why a session could not start, as its box says it.
constexpr char const* kSessionCacheFailure = "Cannot start profiling, could not create data cache.";
constexpr char const* kSessionConnectFailure = "Cannot start profiling, failed to connect to remote application.";
constexpr char const* kSessionNotFoundFailure =
    "Cannot start profiling, selected application could no longer be found.";
constexpr char const* kSessionOwnerFailure =
    "Cannot start profiling, the selected application's port belongs to another user than listed now.";

// The name the session's status shows for the source.
String GetSessionName(AvailableDataSource const& source) {
    switch (source.kind) {
        case AvailableDataSource::Kind::SavedTrace:
            if (source.file.IsEmpty() || source.file.IsFolder())
                return source.file.GetFolderName();
            return source.file.GetFileNameWithExtension();
        case AvailableDataSource::Kind::ImportedTrace:
            return source.file.GetFileNameWithExtension();
        case AvailableDataSource::Kind::RemoteApplication:
            return source.name + " @ " + source.hostName;
        case AvailableDataSource::Kind::LocalApplication:
        case AvailableDataSource::Kind::SamplingSession:
            break;
    }
    return source.name;
}

// The owner of the other end of a connection to a program on this machine; empty when the
// system lists no such connection (any more).
std::optional<uid_t> FindPeerOwner(SocketTCP const& connection) {
    std::optional<HostAddress> const own = connection.GetLocalAddress();
    std::optional<HostAddress> const peer = connection.GetPeerAddress();
    if (!own || !peer)
        return std::nullopt;
    return SocketTableLinux::Read(SocketTableLinux::Protocol::TCP).FindConnectionOwner(*peer, *own);
}

// For a program on this machine: empty when it is the viewer's user's, else the name of the
// user whose socket listens on its port ("unknown" when no socket or several users' do).
// Programs elsewhere have no user that this machine knows of.
String GetOtherUserName(DiscoveredServer const& server) {
    if (!server.local)
        return String();
    if (!server.ownerID)
        return String("unknown");
    if (*server.ownerID == getuid())
        return String();
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(*server.ownerID, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
        return String::ToValidUTF8(found->pw_name);
    return String(std::to_string(*server.ownerID));
}

// Whether the device reads the vertex formats of the drawing tools' meshes (two 32-bit
// unsigned pairs and four normalised bytes) from vertex buffers.
bool HasVertexFormatSupport(VulkanLogicalDevice const& device) {
    VertexAttribute const attributes[] = {
        {0, VertexAttributeType::UINT2, 8}, {1, VertexAttributeType::UINT2, 8}, {2, VertexAttributeType::UBYTE4_NORM, 4}};
    for (VertexAttribute const& attribute : attributes) {
        vk::FormatProperties const properties =
            device.physicalDevice->handle.getFormatProperties(attribute.GetFormat(), device.GetDispatcher());
        if (!(properties.bufferFeatures & vk::FormatFeatureFlagBits::eVertexBuffer))
            return false;
    }
    return true;
}

}  // namespace

// The command line, handled on the message loop after start-up.
struct CLICommand : UIEvent {
    explicit CLICommand(juce::StringArray commandLine) : arguments(std::move(commandLine)) {}
    juce::StringArray arguments;
};

struct Application::Pimpl : public EventSink,
                            public juce::AsyncUpdater,
                            public ObserverDiscoveredServers,
                            public ObserverAppState,
                            public ISessionSaveHost {
    explicit Pimpl(Application& app)
        : owner(app),
          config(ProductInfo::GetCurrent().GetLocalUserAppDataFolder().GetChildFile("AppConfig.xml")),
          updater(ProductInfo::GetCurrent().GetLocalUserAppDataFolder().GetChildFile("UpdaterSettings.xml")),
          discovery(*this),
          saver(*this),
          loadProgressView(*this) {}

    ~Pimpl() override { cancelPendingUpdate(); }

    // EventSink: any thread.
    void EventProduced(std::unique_ptr<UIEvent> event) override {
        {
            std::lock_guard const hold(eventLock);
            eventQueue.push_back(std::move(event));
        }
        triggerAsyncUpdate();
    }
    // The main thread and the render thread: to the open session's state thread; dropped
    // unapplied without a session. The state controller is replaced or deleted only while the
    // render thread is stopped, so the render thread reads it without a lock.
    void ActionProduced(std::unique_ptr<Action> action) override {
        if (stateController != nullptr)
            stateController->QueueAction(std::move(action));
    }

    // Discovery's thread: the list changed; the start screen is refreshed on the message loop.
    void DiscoveredServersChanged() override { triggerAsyncUpdate(); }
    // The state thread published a state; the panels get it on the message loop.
    void AppStatePublished() override { triggerAsyncUpdate(); }

    void handleAsyncUpdate() override {
        // A handler that waits in a message loop of its own (a box, a save) is not interrupted
        // by the next event: the events posted meanwhile stay queued, in order, for this loop.
        bool const nested = handlingEvents;
        handlingEvents = true;
        while (!nested) {
            std::unique_ptr<UIEvent> event;
            {
                std::lock_guard const hold(eventLock);
                if (eventQueue.empty())
                    break;
                event = std::move(eventQueue.front());
                eventQueue.pop_front();
            }
            HandleEvent(std::move(event));
        }
        handlingEvents = nested;
        if (IsStartScreenShowing())
            RefreshDataSources();
        PropagateAppState();
    }

    bool IsStartScreenShowing() const {
        return mainWindow != nullptr && mainWindow->GetView() == MainWindow::View::SourceSelection;
    }

    bool IsProfilerViewShowing() const {
        return mainWindow != nullptr && mainWindow->GetView() == MainWindow::View::Profiler;
    }
    bool IsSessionOpen() const { return stateController != nullptr; }

    // ISessionSaveHost: main thread.
    void DisconnectLiveSession() override;
    File GetSessionCacheFolder() const override { return profilerData != nullptr ? profilerData->folder : File(); }
    File GetTracesFolder() const override { return owner.GetTracesFolder(); }
    void ShowSaveProgress(float progress) override;
    void SaveEnded(bool succeeded, String const& failure) override;
    void RunMessageLoop(int milliseconds) override;

    void HandleEvent(std::unique_ptr<UIEvent> event);
    void HandleCommandLine(CLICommand const& command);
    bool StartSession(AvailableDataSource const& source);
    void FailSession(std::string const& message);
    // The failure to make a session's store, with why its cache folder can't be written when
    // that is the cause.
    std::string DescribeCacheFailure() const;
    // Which of the viewer's folders (its settings and log, its cache) can't be written and
    // why, for the start screen; each problem is logged once when it appears.
    void CheckStorage();
    void CloseSession(bool endLibrarySampling);
    void DisconnectSession();
    void EndLibrarySampling();
    // Follows the sampled process of the open sampling session, to end the session when the
    // process ends; 0 follows none.
    void FollowSampledProcess(uint64_t processID);
    // Ends the library's sampling session once its process has ended: its stream then ends,
    // and the view shows the end of the connection as for any program that went away.
    void CheckSampledProcess();
    void SetMenuFlags(bool open, bool live, bool connected, bool savable);
    void PropagateAppState();
    void RemoveFailedLoadCache();
    // Once the open session's import has ended: a file that imported joins the recent imports.
    void RememberFinishedImport();
    // Render thread: the first frame of a file session after its load; how long the user
    // waited for the data, unless the load failed.
    void LogFirstLoadedFrame();
    void ToggleExampleRunning();
    // Collects an example that ended by itself and sets the start screen's button back.
    void FollowExample();
    // Turns "Disconnect" off once a live session's connection has ended.
    void FollowConnection();
    // The title says so while a closed session takes longer than a moment to end.
    void FollowClosing();
    void ApplyNetworkPreferences();
    // Starts discovery once the port that another program held is free.
    void RetryDiscovery();
    void RefreshDataSources();
    // The listing's part: what saves cut short (a viewer killed while saving) left in the
    // traces folder goes on the task pool once the folder changed, and again a while later
    // while a running save still held some, since a killed save's lock goes without a change.
    void RemoveUnfinishedSaves(File const& traces);
    bool CreateUserInterface();
    void CloseWindows();
    // At start: deletes the session folders that no running viewer holds, those that
    // earlier quits discarded included, on the cleaner's thread.
    void ClearCache();
    // Whether the settings let the cache folder be cleared, and it is a safe place to delete
    // from (logged when not).
    bool MayClearCache() const;
    // At quit, once the windows are gone: discards this viewer's session folders and those no
    // running viewer holds (SessionCache::DiscardSessionFolder), then has the deleter program
    // delete what it discarded (itself without one, or when it can't be started), so that the
    // cache is clean once the viewer has ended, without the quit waiting on it; the next start
    // deletes what a viewer killed meanwhile left.
    void DiscardCache();
    // The display is gone and the process ends once this returns: the settings, the pipeline
    // cache and the discarded session folders are saved as the quit would. Only the message
    // thread touches them; on another thread nothing is saved.
    void SaveOnDisplayLoss();
    // Deletes a session folder this viewer made; true when it was deleted.
    bool DeleteOwnSessionFolder(File const& folder);
    // The hold of a session folder this viewer made, no longer kept among its folders; empty
    // when it holds none of that path.
    SessionFolderHold TakeOwnSessionFolder(File const& folder);
    // The views let go of the session's data before the session's objects go; only while the
    // render thread is stopped.
    void ResetViewStates();
    // What a frame reads; empty before the views exist. Render thread.
    std::optional<FrameSources> GetFrameSources();

    Application& owner;
    AppConfig config;
    AutoUpdater updater;
    std::optional<DynamicLibrary> veApiLibrary;
    IVeApiBackend* backend = nullptr;
    TextWriterCommandLine consoleWriter;
    std::unique_ptr<TextWriter> logFileWriter;
    std::unique_ptr<CrashHandler> crashHandler;
    uint16_t selfTraceOutput = kInvalidOutput;
    std::unique_ptr<GraphicsEngine> graphicsEngine;
    std::unique_ptr<FontManager> fontManager;
    std::unique_ptr<EngineStatsOverlay> statsOverlay;
    // Made with the engine; the first session starts it.
    std::unique_ptr<RenderThread> renderThread;
    std::unique_ptr<RESTServer> restServer;
    // The default look and feel of every window, made before any and gone after them.
    LookAndFeel lookAndFeel;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<WebWindow> webWindow;
    String samplerAddress;
    // A process file descriptor of the sampled process, readable once it has ended; -1 for none.
    int sampledProcess = -1;
    uint64_t sampledProcessID = 0;
    std::unique_ptr<PreferencesWindow> preferencesWindow;
    std::unique_ptr<DialogWindowSaveSession> saveSessionDialog;
    TCPServerDiscoveryService discovery;
    // The open session: its store, its one data source and its state thread. The state
    // controller is replaced or deleted only while the render thread is stopped.
    std::unique_ptr<ProfilerData> profilerData;
    // The session folders this viewer made, held until they are deleted or the viewer ends,
    // so that another viewer's clean-up on the same cache folder leaves them alone.
    std::vector<SessionFolderHold> sessionFolders;
    // The program that deletes the folders a quit discarded once the viewer has ended; none
    // when the quit deletes them itself.
    File deleterProgram;
    // Deletes what earlier runs left in the cache folder, from the start on; stopped before
    // the quit discards this run's folders.
    std::unique_ptr<SessionCacheCleaner> cacheCleaner;
    std::unique_ptr<ProfilerOutputTCPClient> tcpClient;
    std::unique_ptr<ProfilerOutputCTraceClient> cTraceClient;
    std::unique_ptr<ProfilerOutputVTrace> vTraceServer;
    std::unique_ptr<StateController> stateController;
    // The viewer quits: the stores that end from now on leave their mappings to the process's
    // end. Set on the main thread, read on the closer's.
    std::atomic<bool> quitting{false};
    // Ends closed sessions' sources and stores while the window goes on; since when the
    // oldest close still ends, for the progress text in the title; empty while none.
    SessionCloser closer;
    std::optional<std::chrono::steady_clock::time_point> closingSince;
    // The state the panels were last given (owned by the controller's mailbox); null for none.
    AppState const* shownState = nullptr;
    // The open session's counters and channels as last listed in the panels.
    SessionMetricLists metricLists;
    // Which of the viewer's folders can't be written and why (CheckStorage); empty when all can.
    String storageProblem;
    // The cache folder of a saved session that failed to load has been removed.
    bool failedLoadRemoved = false;
    // The file of the open session's import until the import has ended.
    std::optional<File> pendingRecentImport;
    // When the open file session started, until its first frame of loaded data has been
    // logged. The render thread's while it runs; set only while it is stopped.
    std::optional<std::chrono::steady_clock::time_point> fileOpened;
    SessionSaver saver;
    // Main thread: reports the traces folder's changes to its listing; none while the folder
    // is missing. The clean-up of unfinished saves on the pool, while one runs; one more is
    // wanted (the folder changed meanwhile); when to look again at those running saves held.
    std::unique_ptr<DirectoryWatcher> tracesWatcher;
    std::optional<SharedFuture<int>> unfinishedSweep;
    bool unfinishedSweepWanted = false;
    std::optional<std::chrono::steady_clock::time_point> heldUnfinishedRetry;
    ExampleProcess exampleProcess;
    std::mutex eventLock;
    std::deque<std::unique_ptr<UIEvent>> eventQueue;
    // Main thread: an event is being handled.
    bool handlingEvents = false;
    // Mouse input for the GPU views: the main window fills it, frames drain it.
    InputEventQueue inputQueue;
    std::atomic<bool> dumpGraphRequested{false};
    // The configuration's "showStats" for the render thread, which reads it every frame.
    std::atomic<bool> showStats{false};
    WidgetViewPass widgetViewPass;
    // The render thread's; reset only while it is stopped.
    FrameChangeTracker frameChanges;
    ViewLoadProgress loadProgressView;
    std::unique_ptr<ViewTimeline> timelineView;
    std::unique_ptr<ViewHotPath> hotPathView;
    // Saves what can be saved should the X display go; from start-up on.
    std::optional<DisplayLossHandler> displayLoss;
};

void Application::Pimpl::HandleEvent(std::unique_ptr<UIEvent> event) {
    UIEvent* const e = event.get();
    if (auto const* command = dynamic_cast<CLICommand const*>(e)) {
        HandleCommandLine(*command);
    } else if (dynamic_cast<MainWindow::WantsRebuild const*>(e) != nullptr) {
        juce::Rectangle<int> const bounds = mainWindow != nullptr ? mainWindow->getBounds() : juce::Rectangle<int>();
        // The session's state thread and the render thread use the windows and the sources.
        if (IsSessionOpen())
            CloseSession(true);
        CloseWindows();
        CreateUserInterface();
        if (mainWindow != nullptr && !bounds.isEmpty())
            mainWindow->setBounds(bounds);
    } else if (dynamic_cast<SourceSelectionView::LaunchSampler const*>(e) != nullptr) {
        if (webWindow == nullptr) {
            webWindow = std::make_unique<WebWindow>("Vespane Sampler", false);
            webWindow->SetURL(ToJuce(samplerAddress));
        }
        // Without its server (which logged why) the page can't be shown: the window says so.
        if (samplerAddress.IsEmpty())
            webWindow->GetWebComponent().ShowMessage("The sampler is not available: its local server could not start.");
        else
            webWindow->Load();
        webWindow->setVisible(true);
        webWindow->toFront(true);
    } else if (dynamic_cast<SourceSelectionView::ToggleExampleRunning const*>(e) != nullptr) {
        ToggleExampleRunning();
    } else if (dynamic_cast<SourceSelectionView::TraceFileDeleted const*>(e) != nullptr) {
        RefreshDataSources();
    } else if (auto const* selection = dynamic_cast<SourceSelectionView::SelectionCompleted const*>(e)) {
        // An import joins the recent ones once it has succeeded: the start screen offers only
        // files that open.
        if (StartSession(selection->source) && selection->source.kind == AvailableDataSource::Kind::ImportedTrace)
            pendingRecentImport = selection->source.file;
    } else if (auto const* sampling = dynamic_cast<RESTServer::SamplingStarted const*>(e)) {
        if (webWindow != nullptr) {
            webWindow->Load();
            webWindow->setVisible(false);
        }
        if (StartSession(AvailableDataSource(sampling->address, sampling->text)))
            FollowSampledProcess(sampling->processID);
    } else if (dynamic_cast<Menu::DisconnectSession const*>(e) != nullptr) {
        DisconnectSession();
    } else if (dynamic_cast<Menu::CloseSession const*>(e) != nullptr) {
        CloseSession(true);
    } else if (dynamic_cast<Menu::DumpGraph const*>(e) != nullptr) {
        dumpGraphRequested.store(true, std::memory_order_release);
    } else if (auto const* changed = dynamic_cast<ComponentTimeline::VulkanViewChanged const*>(e)) {
        widgetViewPass.SetOutput(changed->output);
    } else if (dynamic_cast<PreferencesWindow::PreferencesChanged const*>(e) != nullptr) {
        ApplyNetworkPreferences();
        // The cache folder may be another now.
        CheckStorage();
    } else if (auto const* save = dynamic_cast<DialogWindowSaveSession::Save const*>(e)) {
        // Returns once the save has ended; the session stays open until then.
        saver.Save(save->name, save->archive);
    }
}

bool Application::Pimpl::StartSession(AvailableDataSource const& source) {
    using Kind = AvailableDataSource::Kind;
    if (source.kind < Kind::SavedTrace || source.kind > Kind::SamplingSession) {
        Logger::Instance().Print(LogLevel::Error, "Cannot start profiling, unsure what kind of profiling was selected.");
        return false;
    }
    // Sessions follow a successful start-up only.
    if (graphicsEngine == nullptr || renderThread == nullptr)
        return false;
    // One session at a time: the open one closes first, as Close does. A sampling session
    // arrives while the library's sampler runs it already, so that one is kept.
    if (IsSessionOpen())
        CloseSession(source.kind != Kind::SamplingSession);

    File const cacheFolder =
        SessionCache::NameSessionFolder(config.cacheFolder, File::MakeValidFilename(DateTime::UTCNow().ToString()));
    TransferManager& transfers = *graphicsEngine->GetTransferManager();

    // Made here and handed to the members only once the whole session stands; on failure the
    // sources go before the store, then the folder made for it.
    std::unique_ptr<ProfilerData> data;
    std::unique_ptr<ProfilerOutputTCPClient> tcp;
    std::unique_ptr<ProfilerOutputCTraceClient> cTrace;
    std::unique_ptr<ProfilerOutputVTrace> vTrace;
    auto const createStore = [&](bool forLoading) {
        data = forLoading ? ProfilerData::CreateForLoading(cacheFolder) : ProfilerData::Create(cacheFolder);
        // Marked as the viewer's own, so that the clean-up at exit may delete it, and held
        // while the viewer runs, so that no other viewer's clean-up does.
        if (data != nullptr) {
            if (SessionFolderHold hold = SessionCache::MarkSessionFolder(cacheFolder)) {
                sessionFolders.push_back(std::move(hold));
                return true;
            }
        }
        data.reset();
        if (!forLoading)
            Logger::Instance().Print(LogLevel::Error, "Failed creating profiler data cache in ", cacheFolder);
        return false;
    };
    auto const fail = [&](std::string const& message) {
        tcp.reset();
        cTrace.reset();
        vTrace.reset();
        data.reset();
        DeleteOwnSessionFolder(cacheFolder);
        FailSession(message);
        return false;
    };

    ProfilerDataServer* server = nullptr;
    switch (source.kind) {
        case Kind::SavedTrace:
            if (!createStore(true))
                return fail(DescribeCacheFailure());
            vTrace = std::make_unique<ProfilerOutputVTrace>(transfers, *data, source.file);
            server = vTrace.get();
            break;
        case Kind::ImportedTrace:
            if (!createStore(false))
                return fail(DescribeCacheFailure());
            cTrace = std::make_unique<ProfilerOutputCTraceClient>(transfers, *data, source.file);
            server = cTrace.get();
            break;
        case Kind::LocalApplication:
        case Kind::RemoteApplication: {
            // The program is looked up again: it may have gone since it was listed. Its address
            // tells it from others that announce the same name, of other users too.
            std::vector<DiscoveredServer> const servers = discovery.GetServers();
            auto const found = std::find_if(servers.begin(), servers.end(), [&](DiscoveredServer const& candidate) {
                return candidate.address.text == source.address.text && candidate.applicationName == source.name;
            });
            if (found == servers.end())
                return fail(kSessionNotFoundFailure);
            // A program on this machine opens only while it is the user's it was listed as:
            // its owner was read when it last announced itself, and another user may have
            // taken its port since. The port's owner is read again, and the connection's other
            // end must be that user's too; otherwise its row shows whose it is now.
            std::optional<uint32_t> const listedOwner = found->ownerID;
            std::optional<uint32_t> portOwner = listedOwner;
            auto const refuse = [&] {
                discovery.SetOwner(found->address, portOwner);
                return fail(kSessionOwnerFailure);
            };
            ProfilerOutputTCPClient::PeerCheck checkPeer;
            if (found->local) {
                portOwner = SocketTableLinux::Read(SocketTableLinux::Protocol::TCP)
                                .FindListenerOwner(found->address.ip.number, found->address.port);
                // Nothing listens there: the program has gone.
                if (!portOwner)
                    return fail(kSessionNotFoundFailure);
                if (portOwner != listedOwner)
                    return refuse();
                checkPeer = [&](SocketTCP const& connection) {
                    portOwner = FindPeerOwner(connection);
                    return portOwner == listedOwner;
                };
            }
            if (!createStore(false))
                return fail(DescribeCacheFailure());
            tcp = ProfilerOutputTCPClient::Create(transfers, *data, found->address, {}, checkPeer);
            if (tcp == nullptr && portOwner && portOwner != listedOwner)
                return refuse();
            if (tcp == nullptr)
                return fail(kSessionConnectFailure);
            server = tcp.get();
            break;
        }
        case Kind::SamplingSession:
            if (!createStore(false))
                return fail(DescribeCacheFailure());
            tcp = ProfilerOutputTCPClient::Create(transfers, *data, source.address);
            if (tcp == nullptr)
                return fail(kSessionConnectFailure);
            server = tcp.get();
            break;
    }

    profilerData = std::move(data);
    tcpClient = std::move(tcp);
    cTraceClient = std::move(cTrace);
    vTraceServer = std::move(vTrace);
    stateController = std::make_unique<StateController>(*profilerData, *server, *this, GetSessionName(source));
    // A new state ends the render thread's idle wait: its frame follows at once.
    stateController->GetRenderMailbox().SetPublishListener([thread = renderThread.get()] { thread->Wake(); });
    shownState = nullptr;
    metricLists.Reset();
    failedLoadRemoved = false;
    pendingRecentImport.reset();
    fileOpened.reset();
    if (vTraceServer != nullptr || cTraceClient != nullptr)
        fileOpened = std::chrono::steady_clock::now();
    stateController->Start();

    bool const live = tcpClient != nullptr;
    SetMenuFlags(true, live, live, source.kind != Kind::SavedTrace);
    if (mainWindow != nullptr)
        mainWindow->ChangeView(MainWindow::View::Profiler);
    // Frames are rendered from here on; nothing happens when the thread runs already.
    renderThread->Start();
    return true;
}

void Application::Pimpl::FailSession(std::string const& message) {
    Logger::Instance().Print(LogLevel::Error, message.c_str());
    juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::WarningIcon, "Starting Session Failed",
                                      juce::String::fromUTF8(message.c_str()), "OK");
}

std::string Application::Pimpl::DescribeCacheFailure() const {
    String const problem = config.cacheFolder.FindWriteProblem();
    if (problem.IsEmpty())
        return kSessionCacheFailure;
    return std::string(kSessionCacheFailure) + " " + problem.GetStdString() + ".";
}

void Application::Pimpl::CheckStorage() {
    std::pair<File, char const*> const uses[] = {
        {ProductInfo::GetCurrent().GetLocalUserAppDataFolder(), "Settings and the log are not kept: "},
        {config.cacheFolder, "Traces can't be imported nor sessions opened: "},
    };
    String problems;
    for (auto const& [folder, lost] : uses) {
        String const problem = folder.FindWriteProblem();
        if (problem.IsEmpty())
            continue;
        String const line = String(lost) + problem + ".";
        if (!storageProblem.Contains(line))
            Logger::Instance().Print(LogLevel::Warning, line);
        problems = problems.IsEmpty() ? line : problems + " " + line;
    }
    storageProblem = problems;
    if (mainWindow != nullptr)
        mainWindow->GetSourceSelectionView().ShowStorageProblem(ToJuce(storageProblem));
}

void Application::Pimpl::CloseSession(bool endLibrarySampling) {
    // The render thread reads the state controller: it stops before the controller goes.
    if (renderThread != nullptr)
        renderThread->Stop();
    SetMenuFlags(false, false, false, false);
    if (mainWindow != nullptr)
        mainWindow->ChangeView(MainWindow::View::SourceSelection);
    shownState = nullptr;
    metricLists.Reset();
    if (stateController != nullptr) {
        stateController->Stop(Thread::kWaitForever);
        stateController.reset();
    }
    // The views let go of the closed session's snapshot, its mappings and vertex buffers.
    ResetViewStates();
    // The sources and the store end on the closer's thread: a live source that lost its
    // program stores the activities still open first, which may take a while. Then its folder
    // goes, unless the settings keep the cache; a copy that was still loading is of no use
    // whatever they say. A folder kept stays until the clean-up at exit.
    struct ClosedSession : SessionCloser::Closing {
        explicit ClosedSession(std::atomic<bool> const& viewerQuitting) : quitting(viewerQuitting) {}
        std::unique_ptr<ProfilerOutputTCPClient> tcp;
        std::unique_ptr<ProfilerOutputCTraceClient> cTrace;
        std::unique_ptr<ProfilerOutputVTrace> vTrace;
        std::unique_ptr<ProfilerData> data;
        SessionFolderHold folder;  // held until deleted; empty when the folder stays
        std::atomic<bool> const& quitting;
        // The sources before the store they write, the store before its folder.
        ~ClosedSession() override {
            tcp.reset();
            cTrace.reset();
            vTrace.reset();
            if (data != nullptr && quitting.load())
                data->KeepMappingsUntilExit();
            data.reset();
            if (folder)
                SessionCache::DeleteSessionFolder(std::move(folder));
        }
    };
    auto closed = std::make_unique<ClosedSession>(quitting);
    bool const loading = (vTraceServer != nullptr && vTraceServer->GetState() == ProfilerDataServer::State::FileReading) ||
                         (cTraceClient != nullptr && cTraceClient->GetState() == ProfilerDataServer::State::FileReading);
    if (profilerData != nullptr && (loading || MayClearCache()))
        closed->folder = TakeOwnSessionFolder(profilerData->folder);
    closed->tcp = std::move(tcpClient);
    closed->cTrace = std::move(cTraceClient);
    closed->vTrace = std::move(vTraceServer);
    closed->data = std::move(profilerData);
    if (closed->tcp != nullptr || closed->cTrace != nullptr || closed->vTrace != nullptr || closed->data != nullptr) {
        if (!closer.IsBusy())
            closingSince = std::chrono::steady_clock::now();
        closer.HandOver(std::move(closed));
    }
    if (endLibrarySampling)
        EndLibrarySampling();
    pendingRecentImport.reset();
}

void Application::Pimpl::FollowClosing() {
    if (!closingSince)
        return;
    bool const busy = closer.IsBusy();
    bool const longer = std::chrono::steady_clock::now() - *closingSince >= std::chrono::seconds(1);
    if (!busy)
        closingSince.reset();
    if (mainWindow == nullptr)
        return;
    juce::String const title = owner.getApplicationName();
    mainWindow->setName(busy && longer ? title + " - Closing the last session..." : title);
}

void Application::Pimpl::FollowSampledProcess(uint64_t processID) {
    if (sampledProcess >= 0)
        close(sampledProcess);
    sampledProcess = -1;
    sampledProcessID = processID;
    if (processID == 0)
        return;
    long const handle = syscall(SYS_pidfd_open, static_cast<pid_t>(processID), 0u);
    if (handle >= 0) {
        sampledProcess = static_cast<int>(handle);
        return;
    }
    if (errno == ESRCH) {
        // Gone already, between the start of its session and here.
        Logger::Instance().Print(LogLevel::Info, "The sampled process ", processID, " has ended.");
        EndLibrarySampling();
        sampledProcessID = 0;
        return;
    }
    Logger::Instance().Print(LogLevel::Warning, "Cannot follow the sampled process ", processID,
                             "; its session will not end by itself: ", std::strerror(errno));
    sampledProcessID = 0;
}

void Application::Pimpl::CheckSampledProcess() {
    if (sampledProcess < 0)
        return;
    pollfd entry{sampledProcess, POLLIN, 0};
    if (poll(&entry, 1, 0) <= 0)
        return;
    Logger::Instance().Print(LogLevel::Info, "The sampled process ", sampledProcessID, " has ended.");
    FollowSampledProcess(0);
    EndLibrarySampling();
}

void Application::Pimpl::DisconnectSession() {
    if (tcpClient != nullptr) {
        tcpClient->Disconnect();
        SetMenuFlags(true, true, false, true);
    }
    EndLibrarySampling();
}

void Application::Pimpl::EndLibrarySampling() {
    if (sampledProcess >= 0)
        FollowSampledProcess(0);
    if (backend == nullptr)
        return;
    // The REST server talks with the sampling server on threads of its own, with which the
    // end of a session must not overlap; the window never waits for the sampler.
    if (restServer != nullptr)
        return restServer->EndSession();
    if (IVeApiSamplingServer* sampling = backend->GetSamplingServer())
        sampling->DeleteSession();
}

void Application::Pimpl::SetMenuFlags(bool open, bool live, bool connected, bool savable) {
    if (mainWindow == nullptr)
        return;
    Menu& menu = mainWindow->GetMenu();
    menu.sessionOpen = open;
    menu.sessionLive = live;
    menu.sessionConnected = connected;
    menu.sessionSavable = savable;
    menu.menuItemsChanged();
}

void Application::Pimpl::DisconnectLiveSession() {
    // A live session stops growing before its files are copied.
    if (tcpClient != nullptr && tcpClient->GetState() == ProfilerDataServer::State::Connected)
        DisconnectSession();
}

void Application::Pimpl::ShowSaveProgress(float progress) {
    if (saveSessionDialog != nullptr)
        saveSessionDialog->GetContent().SetSaveProgress(progress);
}

void Application::Pimpl::SaveEnded(bool succeeded, String const& failure) {
    if (saveSessionDialog != nullptr) {
        ComponentSaveSession& content = saveSessionDialog->GetContent();
        if (succeeded)
            content.SetSaveProgress(1.0f);
        // On failure the dialog stays open, says why and takes input again.
        content.FinishSave(failure);
        if (succeeded && saveSessionDialog->isVisible())
            saveSessionDialog->setVisible(false);
    }
    if (succeeded)
        RefreshDataSources();
}

void Application::Pimpl::RunMessageLoop(int milliseconds) {
    // After a quit request the loop returns at once; the save still ends before the quit.
    if (!juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds))
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Application::Pimpl::PropagateAppState() {
    RemoveFailedLoadCache();
    RememberFinishedImport();
    if (stateController == nullptr || !IsProfilerViewShowing())
        return;
    AppState const* const state = stateController->GetUIMailbox().Take();
    if (state == nullptr)
        return;
    ProfilerView& view = mainWindow->GetProfilerView();
    // A newer state is always made while the one shown still lives, so a new one never has
    // the shown one's address.
    if (state != shownState) {
        shownState = state;
        view.connectionStatus.StateChanged(*state);
        view.activeMetrics.StateChanged(*state);
        view.timeline.StateChanged(*state);
        view.hotPathSelection.StateChanged(*state);
        view.timelineSelection.StateChanged(*state);
    }
    // Sorted again only when the snapshot's counters or channels changed.
    if (metricLists.Update(state->reader)) {
        view.counters = metricLists.counters;
        view.availableMetrics.SetCounters(view.counters);
        view.channels = metricLists.channels;
        view.availableMetrics.SetActivityChannels(view.channels);
    }
}

void Application::Pimpl::RemoveFailedLoadCache() {
    ProfilerDataServer::State const state = vTraceServer != nullptr ? vTraceServer->GetState() : ProfilerDataServer::State::FileReading;
    if (profilerData == nullptr || failedLoadRemoved ||
        (state != ProfilerDataServer::State::FileReadingFailed && state != ProfilerDataServer::State::DiskFull))
        return;
    // Nothing reads the copied files any more (a load stopped by a full disk stops while it
    // copies, before it loads any): a partial copy of the saved session is of no use and may be
    // large, on a disk short of space.
    failedLoadRemoved = true;
    if (DeleteOwnSessionFolder(profilerData->folder))
        Logger::Instance().Print(LogLevel::Info, "Removed the cache of the trace that failed to load, '",
                                 profilerData->folder, "'.");
}

void Application::Pimpl::RememberFinishedImport() {
    if (!pendingRecentImport || cTraceClient == nullptr)
        return;
    ProfilerDataServer::State const state = cTraceClient->GetState();
    if (state == ProfilerDataServer::State::FileReading)
        return;
    // A file changed on disk since has imported all the same.
    if (state == ProfilerDataServer::State::FileLoaded || state == ProfilerDataServer::State::FileChanged)
        config.AddRecentTraceImport(*pendingRecentImport);
    pendingRecentImport.reset();
}

void Application::Pimpl::LogFirstLoadedFrame() {
    auto const waited = std::chrono::steady_clock::now() - *fileOpened;
    fileOpened.reset();
    ProfilerDataServer const* source = vTraceServer != nullptr ? static_cast<ProfilerDataServer const*>(vTraceServer.get())
                                                               : cTraceClient.get();
    if (source == nullptr || source->GetState() == ProfilerDataServer::State::FileReadingFailed)
        return;
    Logger::Instance().Print(LogLevel::Info, "Showing the loaded trace, ",
                             std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(),
                             " ms after opening it.");
}

void Application::Pimpl::HandleCommandLine(CLICommand const& command) {
    Logger& logger = Logger::Instance();
    ScopedLog scope(logger, LogLevel::Info, "Applying command line arguments: ");
    for (juce::String const& argument : command.arguments)
        logger.Print(LogLevel::Info, FromJuce(argument));

    cxxopts::Options options("Vespane", "Vespane is a UI based real-time profiler.");
    options.add_options()("t,open_trace", "Open a previously saved trace file.", cxxopts::value<std::string>());
    std::vector<std::string> storage;
    storage.push_back(File::GetSpecialLocation(SpecialFileLocation::CurrentExecutableFile).GetSTDPath());
    for (juce::String const& argument : command.arguments)
        storage.push_back(argument.toStdString());
    std::vector<char const*> argv;
    for (std::string const& argument : storage)
        argv.push_back(argument.c_str());

    std::optional<std::string> traceFile;
    try {
        cxxopts::ParseResult const result = options.parse(static_cast<int>(argv.size()), argv.data());
        if (result.count("open_trace") != 0)
            traceFile = result["open_trace"].as<std::string>();
    } catch (cxxopts::exceptions::exception const&) {
        logger.Print(LogLevel::Warning, "Ignoring malformed commandline arguments.");
        return;
    }
    if (!traceFile)
        return;
    File const file(File::ToAbsolutePath(String(traceFile->c_str())));
    std::optional<std::string> problem = DescribeUnreadableFile(file);
    // Any other file, a trace above all, is opened with "Import Trace": say so, not nothing.
    if (!problem && file.GetExtension() != String("vtr"))
        problem = "is not a saved session: -t opens saved sessions (.vtr); traces are opened with \"Import Trace\"";
    if (problem) {
        std::string const notice = "The trace file '" + file.GetSTDPath() + "' " + *problem + ".";
        logger.Print(LogLevel::Warning, notice.c_str());
        if (mainWindow != nullptr)
            mainWindow->GetSourceSelectionView().ShowNotice(juce::String::fromUTF8(notice.c_str()));
        return;
    }
    EventProduced(std::make_unique<SourceSelectionView::SelectionCompleted>(
        AvailableDataSource(AvailableDataSource::Kind::SavedTrace, file)));
}

void Application::Pimpl::ToggleExampleRunning() {
    if (exampleProcess.IsRunning()) {
        exampleProcess.Stop();
        return;
    }
    if (exampleProcess.Start())
        return;
    if (mainWindow != nullptr)
        mainWindow->GetSourceSelectionView().SetExampleRunning(false);
    juce::AlertWindow::showMessageBoxAsync(
        juce::MessageBoxIconType::WarningIcon, "Launching example failed!",
        "Launching the example application failed. Please report this issue if it keeps happening.");
}

void Application::Pimpl::FollowExample() {
    if (exampleProcess.ReapIfEnded() && mainWindow != nullptr)
        mainWindow->GetSourceSelectionView().SetExampleRunning(false);
}

void Application::Pimpl::FollowConnection() {
    // The program went away or the network failed: there is nothing left to disconnect.
    if (tcpClient == nullptr || mainWindow == nullptr || !mainWindow->GetMenu().sessionConnected ||
        tcpClient->GetState() == ProfilerDataServer::State::Connected)
        return;
    SetMenuFlags(true, true, false, true);
}

void Application::Pimpl::ApplyNetworkPreferences() {
    discovery.SetIgnoredAdapters(ArrayProxy<String const>(config.ignoredAdapters.data(), config.ignoredAdapters.size()));
    discovery.SetRunningState(config.networkingEnabled);
    discovery.ResetNextProbe();
    if (mainWindow != nullptr) {
        mainWindow->GetSourceSelectionView().networkingEnabled = config.networkingEnabled;
        mainWindow->GetSourceSelectionView().UpdateUIState();
    }
}

void Application::Pimpl::RetryDiscovery() {
    if (config.networkingEnabled && discovery.IsPortHeld() && discovery.SetRunningState(true))
        triggerAsyncUpdate();
}

void Application::Pimpl::RefreshDataSources() {
    if (mainWindow == nullptr)
        return;
    std::vector<AvailableDataSource> sources;
    // A name alone can be claimed by any host on the network: a program counts as local only
    // when it names this machine's host and its hello also came from this machine.
    String const hostName = GetOwnHostName();
    for (DiscoveredServer const& server : discovery.GetServers()) {
        AvailableDataSource& source =
            server.local && !hostName.IsEmpty() && server.hostName == hostName
                ? sources.emplace_back(AvailableDataSource::Kind::LocalApplication, File(), server.applicationName,
                                       String(), server.processID)
                : sources.emplace_back(AvailableDataSource::Kind::RemoteApplication, File(), server.applicationName,
                                       server.hostName, server.processID);
        source.address = server.address;
        source.userName = GetOtherUserName(server);
    }
    File const traces = owner.GetTracesFolder();
    RemoveUnfinishedSaves(traces);
    if (traces.Exists()) {
        for (char const* pattern : {"vtr", ""}) {
            if (std::optional<std::vector<File>> const children = traces.ScanForChildren(pattern, false)) {
                for (File const& child : *children) {
                    if (!SessionSaver::IsUnfinishedSave(child))
                        sources.emplace_back(AvailableDataSource::Kind::SavedTrace, child);
                }
            }
        }
    }
    for (File const& imported : config.recentTraceFiles)
        sources.emplace_back(AvailableDataSource::Kind::ImportedTrace, imported);
    mainWindow->GetSourceSelectionView().refusedPrograms = discovery.GetRefusedCount();
    mainWindow->GetSourceSelectionView().discoveryProblem =
        discovery.IsPortHeld() ? juce::String("Discovery Off: UDP port ") + TCPServerDiscoveryService::kListenPort +
                                     " is held by another program"
                               : juce::String();
    mainWindow->GetSourceSelectionView().SetDataSources(std::move(sources));
}

void Application::Pimpl::RemoveUnfinishedSaves(File const& traces) {
    if (!traces.Exists()) {
        tracesWatcher.reset();
        return;
    }
    // A folder made (again) is watched from now on; what it already holds is looked at once.
    if (tracesWatcher == nullptr) {
        tracesWatcher = std::make_unique<DirectoryWatcher>(traces.GetPath());
        unfinishedSweepWanted = true;
    }
    if (tracesWatcher->HasChanged())
        unfinishedSweepWanted = true;
    auto const now = std::chrono::steady_clock::now();
    if (unfinishedSweep && unfinishedSweep->IsReady()) {
        std::optional<int> const held = unfinishedSweep->Get();
        unfinishedSweep.reset();
        heldUnfinishedRetry.reset();
        if (held.value_or(0) > 0)
            heldUnfinishedRetry = now + std::chrono::seconds(2);
    }
    if (heldUnfinishedRetry && now >= *heldUnfinishedRetry) {
        heldUnfinishedRetry.reset();
        unfinishedSweepWanted = true;
    }
    if (!unfinishedSweepWanted || unfinishedSweep)
        return;
    unfinishedSweepWanted = false;
    unfinishedSweep = TaskManager::Instance().Submit([] {
        int held = 0;
        UnfinishedSaves::RemoveLeftovers(&held);
        return held;
    });
}

bool Application::Pimpl::CreateUserInterface() {
    restServer.reset();
    if (backend != nullptr)
        restServer = RESTServer::Create(*backend, *this);

    mainWindow = std::make_unique<MainWindow>(owner, *graphicsEngine->GetOutputManager(), *renderThread, inputQueue,
                                              owner.getApplicationName());
    mainWindow->RestoreBounds(config.windowBounds);
    mainWindow->setVisible(true);
    if (config.windowMaximized)
        mainWindow->setFullScreen(true);
    mainWindow->GetSourceSelectionView().tracesFolder = owner.GetTracesFolder();

    preferencesWindow = std::make_unique<PreferencesWindow>(owner);
    saveSessionDialog = std::make_unique<DialogWindowSaveSession>(owner);
    updater.ApplicationFinishedLaunching(config.autoUpdateChannel);

    // The sampler window is made when it is first asked for: JUCE's web view on X11 maps its
    // browser's own X window at once, over the main window, even while its window is hidden.
    webWindow.reset();
    samplerAddress = restServer != nullptr ? restServer->GetPageAddress() : String();
    mainWindow->GetSourceSelectionView().networkingEnabled = config.networkingEnabled;
    mainWindow->GetSourceSelectionView().ShowStorageProblem(ToJuce(storageProblem));
    mainWindow->GetSourceSelectionView().UpdateUIState();
    RefreshDataSources();
    return true;
}

void Application::Pimpl::CloseWindows() {
    webWindow.reset();
    saveSessionDialog.reset();
    preferencesWindow.reset();
    if (mainWindow != nullptr) {
        bool const fullScreen = mainWindow->isFullScreen();
        if (fullScreen)
            mainWindow->setFullScreen(false);
        config.windowBounds = mainWindow->getBounds();
        config.windowMaximized = fullScreen;
        mainWindow.reset();
    }
    restServer.reset();
}

void Application::Pimpl::ResetViewStates() {
    frameChanges.Reset();
    loadProgressView.SetAppState(AppState());
    if (timelineView != nullptr)
        timelineView->SetAppState(AppState());
    if (hotPathView != nullptr)
        hotPathView->SetAppState(AppState());
}

bool Application::Pimpl::MayClearCache() const {
    if (!config.clearCacheOnShutdown)
        return false;
    if (!AppConfig::IsSafeCacheFolder(config.cacheFolder)) {
        Logger::Instance().Print(LogLevel::Warning, "Not clearing the cache folder '", config.cacheFolder,
                                 "': it is not a safe place to delete from.");
        return false;
    }
    return true;
}

void Application::Pimpl::ClearCache() {
    if (!MayClearCache())
        return;
    // Those of viewers that ended without clearing theirs, and those quits discarded; folders
    // that running viewers hold stay. A start does not wait for it: the folders of a session
    // of many channels hold tens of thousands of files.
    cacheCleaner = std::make_unique<SessionCacheCleaner>(config.cacheFolder);
}

void Application::Pimpl::DiscardCache() {
    if (!MayClearCache())
        return;
    // Renamed, not deleted: a session of many channels has tens of thousands of files, and
    // the quit would wait on every one. They stay marked, so the next start deletes them.
    for (SessionFolderHold& hold : sessionFolders)
        SessionCache::DiscardSessionFolder(std::move(hold), config.cacheFolder);
    sessionFolders.clear();
    SessionCache::DiscardSessionFolders(config.cacheFolder);
    // Their files may take minutes to delete: a process of its own deletes them, and goes on
    // after the viewer has ended. Else no window waits on it any more.
    if (!deleterProgram.IsEmpty() &&
        SessionCache::StartDiscardedFoldersDeleter(deleterProgram, config.cacheFolder) > 0)
        return;
    int const deleted = SessionCache::DeleteSessionFolders(config.cacheFolder);
    if (deleted > 0)
        Logger::Instance().Print(LogLevel::Info, "Session folders deleted from the cache at exit: ", deleted, ".");
}

void Application::Pimpl::SaveOnDisplayLoss() {
    juce::MessageManager const* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages == nullptr || !messages->isThisTheMessageThread())
        return;
    config.Save();
    if (graphicsEngine != nullptr && graphicsEngine->GetPipelineManager() != nullptr)
        graphicsEngine->GetPipelineManager()->SaveCache();
    DiscardCache();
}

SessionFolderHold Application::Pimpl::TakeOwnSessionFolder(File const& folder) {
    auto const own = std::find_if(sessionFolders.begin(), sessionFolders.end(),
                                  [&](SessionFolderHold const& hold) { return hold.GetFolder() == folder; });
    if (own == sessionFolders.end())
        return SessionFolderHold();
    SessionFolderHold hold = std::move(*own);
    sessionFolders.erase(own);
    return hold;
}

bool Application::Pimpl::DeleteOwnSessionFolder(File const& folder) {
    SessionFolderHold hold = TakeOwnSessionFolder(folder);
    if (!hold)
        return SessionCache::DeleteSessionFolder(folder);
    return SessionCache::DeleteSessionFolder(std::move(hold));
}

Application::Application(File deleterProgram) : pimpl(std::make_unique<Pimpl>(*this)) {
    pimpl->deleterProgram = std::move(deleterProgram);
    MainThread::Instance();
    Logger& logger = Logger::Instance();
    logger.AddTextWriter(pimpl->consoleWriter);
    if (std::unique_ptr<OutputStreamFile> logFile = OutputStreamFile::Create(GetLogFile(), true)) {
        pimpl->logFileWriter = std::make_unique<TextWriterPlainTextFile>(std::move(logFile));
        logger.AddTextWriter(*pimpl->logFileWriter);
    }
    logger.SetEnabledMask(static_cast<uint8_t>(logger.GetEnabledMask() | 1u | 2u | 4u));
    ProductInfo const& product = ProductInfo::GetCurrent();
    logger.Print(LogLevel::Info, "Logging started for ", product.productName, " v", product.version.ToString());
    pimpl->crashHandler = std::make_unique<CrashHandler>();
    pimpl->crashHandler->AddAttachment(GetLogFile());
    pimpl->crashHandler->WriteReportsTo(GetCrashReportsFolder(), product.version.ToString());
}

Application::~Application() {
    Logger& logger = Logger::Instance();
    logger.RemoveTextWriter(pimpl->consoleWriter);
    std::unique_ptr<TextWriter> logFileWriter = std::move(pimpl->logFileWriter);
    // The sources go before their store (shutdown deleted them already, unless it never ran).
    pimpl->stateController.reset();
    pimpl->tcpClient.reset();
    pimpl->cTraceClient.reset();
    pimpl->vTraceServer.reset();
    pimpl->cacheCleaner.reset();
    // The process ends: the mappings go with it, rather than one by one (every row is in the
    // files already, and a saved session was copied out of them in full).
    if (pimpl->profilerData != nullptr)
        pimpl->profilerData->KeepMappingsUntilExit();
    pimpl->profilerData.reset();
    pimpl->DiscardCache();
    pimpl->crashHandler.reset();
    pimpl.reset();
    // The theme is a static that outlives JUCE's leak check; no window is left to draw its icons.
    UITheme::Instance().ReleaseDrawables();
    if (logFileWriter != nullptr)
        logger.RemoveTextWriter(*logFileWriter);
}

juce::String const Application::getApplicationName() {
    return ToJuce(ProductInfo::GetCurrent().productName);
}

juce::String const Application::getApplicationVersion() {
    return ToJuce(ProductInfo::GetCurrent().version.ToString());
}

void Application::initialise(juce::String const& commandLine) {
    Pimpl& p = *pimpl;
    Logger& logger = Logger::Instance();
    ScopedLog scope(logger, LogLevel::Info, "Initializing Application");
    // The cause, where it is known, joins the failure's own words: after the error line's, and
    // between the box's two lines.
    auto const fail = [&](StartupFailure const& failure, std::string const& cause = std::string()) {
        std::string logLine = failure.logLine;
        std::string message = failure.message;
        if (!cause.empty()) {
            std::string oneLine = cause;
            std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
            logLine += " " + oneLine;
            message.insert(message.find('\n') + 1, cause + "\n");
        }
        scope.Close(LogLevel::Error, logLine.c_str());
        juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::WarningIcon, "Vespane Startup Failed",
                                          juce::String::fromUTF8(message.c_str()), "Quit");
        systemRequestedQuit();
    };

    logger.Print(LogLevel::Info, "Running deployment build.");
    AppConfig const defaults(p.config.file);
    // A first start writes the file in full, every value shown for the user to edit. It has no
    // file to read yet, which is no error; a file that can't be read or parsed is one (logged).
    if (!p.config.file.Exists() || !DeserializeFromFile(p.config, p.config.file, defaults))
        p.config.Save();
    p.showStats.store(p.config.showStats, std::memory_order_relaxed);
    // Told on the start screen: a read-only home leaves the viewer without settings or sessions.
    p.CheckStorage();
    // Folders made by an earlier version with the user's umask are closed to others now.
    for (File const& own : {ProductInfo::GetCurrent().GetLocalUserAppDataFolder(), ProductInfo::GetCurrent().GetTempFolder()})
        MakeOwnerOnly(own);
    // The session folders of viewers that ended without their clean-up (killed, crashed):
    // no running viewer holds them any more.
    p.ClearCache();
    // What saves cut short (the viewer killed while saving) left, beside the start: an
    // unfinished folder holds a session's tables.
    TaskManager::Instance().Queue([] { return UnfinishedSaves::RemoveLeftovers(); });

    // The library sits beside the executable; a bare name would follow the loader's search path.
    File const programFolder = File::GetSpecialLocation(SpecialFileLocation::CurrentExecutableFile).GetFolder();
    p.veApiLibrary.reset();
    p.veApiLibrary = DynamicLibrary::CreateFromFile(programFolder.GetChildFile("libVeApi.so"));
    if (p.veApiLibrary) {
        auto const initialize = reinterpret_cast<decltype(veInitialize)*>(p.veApiLibrary->GetSymbol("veInitialize"));
        if (initialize != nullptr)
            p.backend = initialize(kVeApiInterfaceVersion, &Logger::VELogHook);
    }
    // The reports of earlier runs, their addresses named by the library's symbol reader.
    IVeApiBackend* const backend = p.backend;
    CrashReports::ReviewAtStart(
        GetCrashReportsFolder(),
        [backend](String const& maps, std::vector<uint64_t> const& addresses) {
            IVeApiSamplingServer* server = backend != nullptr ? backend->GetSamplingServer() : nullptr;
            return server != nullptr ? NameCrashAddresses(*server, maps, addresses) : std::vector<String>();
        },
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (p.backend == nullptr)
        return fail(kVeApiFailure);

    if (p.config.instrumentSelf) {
        p.selfTraceOutput = kInvalidOutput;
        logger.Print(LogLevel::Warning, "Failed enabling self instrumentaion, continuing without it.");
    }

    VulkanInstanceRequirements instanceRequirements;
    VulkanDeviceRequirements deviceRequirements;
    VulkanPlatformProfile::GetCurrent().RequirePresentation(instanceRequirements);
    VulkanPlatformProfile::GetCurrent().RequirePresentation(deviceRequirements);
    vk::PhysicalDeviceFeatures2 features;
    features.features.shaderInt64 = VK_TRUE;
    deviceRequirements.RequireFeatures(features);
    VulkanStartFailure graphicsFailure;
    p.graphicsEngine = GraphicsEngine::Create(ProductInfo::GetCurrent(), instanceRequirements, deviceRequirements,
                                              nullptr, &graphicsFailure);
    if (p.graphicsEngine == nullptr)
        return fail(kGraphicsFailure, DescribeGraphicsFailure(graphicsFailure));

    VulkanLogicalDevice const* device = p.graphicsEngine->GetLogicalDevice();
    if (!HasVertexFormatSupport(*device)) {
        logger.Print(LogLevel::Error, "Incapable vertex attribute hardware encountered.");
        std::string const name(device->physicalDevice->properties.properties.deviceName.data());
        return fail(kGraphicsFailure, DescribeGraphicsFailure({VulkanStartFailure::Cause::NoSuitableDevice,
                                                               String(("'" + name + "'").c_str())}));
    }
    if (p.fontManager != nullptr)
        VulkanServiceLocator<FontManager>::Instance().Set(device, nullptr);
    p.fontManager = std::make_unique<FontManager>(*p.graphicsEngine->GetTransferManager());
    VulkanServiceLocator<FontManager>::Instance().Set(device, p.fontManager.get());
    p.graphicsEngine->GetOutputManager()->RegisterOutputType(std::make_unique<GfxOutputTypeDisplay>());
    ShaderManager& shaders = *p.graphicsEngine->GetShaderManager();
    shaders.AddShaderBin(std::make_unique<ShaderBinEmbeddedVkTools>());
    shaders.AddShaderBin(std::make_unique<ShaderBinDirectory>(
        File::GetSpecialLocation(SpecialFileLocation::BundleResources).GetChildFile("Shaders/")));
    if (!shaders.PreloadAllPrograms())
        return fail(kGraphicsFailure);

    p.statsOverlay = std::make_unique<EngineStatsOverlay>(*p.graphicsEngine, *p.fontManager, Vector4f{0, 0, 0, 0}, 11);
    p.timelineView = ViewTimeline::Create(*p.graphicsEngine, p);
    if (p.timelineView == nullptr)
        return fail(kGraphicsFailure);
    p.hotPathView = std::make_unique<ViewHotPath>(p);

    p.renderThread = std::make_unique<RenderThread>(*p.graphicsEngine, *this);
    // Input ends the render thread's idle wait. The main thread pushes it and is the one that
    // destroys the render thread.
    p.inputQueue.SetPushListener([&p] {
        if (p.renderThread != nullptr)
            p.renderThread->Wake();
    });
    if (!p.CreateUserInterface())
        return fail(kGraphicsFailure);
    // JUCE's handler of a broken display connection is in place once its windows exist.
    p.displayLoss.emplace([&p] { p.SaveOnDisplayLoss(); });

    p.discovery.SetIgnoredAdapters(
        ArrayProxy<String const>(p.config.ignoredAdapters.data(), p.config.ignoredAdapters.size()));
    // A port that another program holds leaves the viewer without discovery until the port is
    // free (the timer tries again); the start screen says why.
    if (!p.discovery.SetRunningState(p.config.networkingEnabled) && !p.discovery.IsPortHeld())
        return fail(kDiscoveryFailure);

    startTimer(500);
    juce::StringArray const arguments = getCommandLineParameterArray();
    if (!arguments.isEmpty())
        p.EventProduced(std::make_unique<CLICommand>(arguments));
    (void)commandLine;
    scope.Close(LogLevel::Info, "Application initialization succeeded.");
}

void Application::shutdown() {
    Pimpl& p = *pimpl;
    stopTimer();
    // A clean-up cut short goes on at the next start.
    p.cacheCleaner.reset();
    if (p.exampleProcess.IsRunning())
        p.exampleProcess.Stop();
    p.discovery.SetRunningState(false);
    if (p.renderThread != nullptr)
        p.renderThread->Stop();
    if (p.stateController != nullptr)
        p.stateController->Stop(Thread::kWaitForever);
    p.ResetViewStates();
    p.stateController.reset();
    p.tcpClient.reset();
    p.EndLibrarySampling();
    p.cTraceClient.reset();
    p.vTraceServer.reset();
    // Closed sessions hold vertex buffers and uploads of the engine.
    p.quitting.store(true);
    p.closer.WaitUntilIdle();
    p.CloseWindows();
    p.renderThread.reset();
    p.hotPathView.reset();
    p.timelineView.reset();
    p.statsOverlay.reset();
    if (p.fontManager != nullptr && p.graphicsEngine != nullptr)
        VulkanServiceLocator<FontManager>::Instance().Set(p.graphicsEngine->GetLogicalDevice(), nullptr);
    p.fontManager.reset();
    p.graphicsEngine.reset();
    p.config.Save();
}

void Application::systemRequestedQuit() {
    quit();
}

std::optional<FrameSources> Application::Pimpl::GetFrameSources() {
    if (timelineView == nullptr || hotPathView == nullptr || statsOverlay == nullptr)
        return std::nullopt;
    // The main window is replaced only while the render thread is stopped; its scale is
    // written on the main thread, hence atomic.
    float const displayScale = mainWindow != nullptr ? mainWindow->displayScale.load(std::memory_order_relaxed) : 1.0f;
    return FrameSources{
        .renderMailbox = stateController != nullptr ? &stateController->GetRenderMailbox() : nullptr,
        .timelineView = *timelineView,
        .hotPathView = *hotPathView,
        .loadProgressView = loadProgressView,
        .viewPass = widgetViewPass,
        .inputQueue = inputQueue,
        .statsOverlay = *statsOverlay,
        .dumpGraphRequested = dumpGraphRequested,
        .showStats = showStats.load(std::memory_order_relaxed),
        .displayScale = displayScale,
    };
}

bool Application::IsFrameNeeded() {
    std::optional<FrameSources> const sources = pimpl->GetFrameSources();
    return sources && pimpl->frameChanges.IsFrameNeeded(*sources);
}

void Application::BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) {
    Pimpl& p = *pimpl;
    std::optional<FrameSources> const sources = p.GetFrameSources();
    if (!sources)
        return;
    if (BuildSessionFrame(builder, blackboard, *sources) == FrameContent::View && p.fileOpened)
        p.LogFirstLoadedFrame();
}

void Application::timerCallback() {
    MainThread& mainThread = MainThread::Instance();
    mainThread.GetTimerManager().Update();
    mainThread.GetAsyncManager().Notify(&ObserverAsyncManager::HandleAsyncUpdate);
    pimpl->FollowExample();
    pimpl->FollowConnection();
    pimpl->FollowClosing();
    pimpl->RetryDiscovery();
    if (pimpl->IsStartScreenShowing())
        pimpl->RefreshDataSources();
    pimpl->CheckSampledProcess();
    pimpl->PropagateAppState();
    if (pimpl->graphicsEngine != nullptr) {
        // Frames are built only when something changed, which a new program is.
        if (pimpl->graphicsEngine->GetShaderManager()->ReloadChangedShaders() && pimpl->renderThread != nullptr)
            pimpl->renderThread->RequestFrame();
        // A session on this machine streams fast: its GPU garbage is collected as it goes.
        if (pimpl->tcpClient != nullptr && pimpl->tcpClient->GetAddress().ip.text == String("127.0.0.1"))
            pimpl->graphicsEngine->GetGroundsKeeper().ReclaimMemory();
    }
}

MainWindow* Application::GetMainWindow() const {
    return pimpl->mainWindow.get();
}

String Application::GetSamplerAddress() const {
    return pimpl->samplerAddress;
}

WebWindow* Application::GetSamplerWindow() const {
    return pimpl->webWindow.get();
}

GraphicsEngine* Application::GetGraphicsEngine() const {
    return pimpl->graphicsEngine.get();
}

bool Application::IsSessionOpen() const {
    return pimpl->IsSessionOpen();
}

bool Application::IsClosingSession() const {
    return pimpl->closer.IsBusy();
}

bool Application::IsRendering() const {
    return pimpl->renderThread != nullptr && pimpl->renderThread->IsRunning();
}

EventSink& Application::GetEventSink() {
    return *pimpl;
}

AppConfig& Application::GetConfig() {
    return pimpl->config;
}

AutoUpdater& Application::GetAutoUpdater() {
    return pimpl->updater;
}

File Application::GetTracesFolder() const {
    return ProductInfo::GetCurrent().GetDocumentsFolder().GetChildFile("Traces/");
}

File Application::GetCrashReportsFolder() const {
    return ProductInfo::GetCurrent().GetLocalUserAppDataFolder().GetChildFile("CrashReports/");
}

File Application::GetLogFile() const {
    return ProductInfo::GetCurrent().GetLocalUserAppDataFolder().GetChildFile("log.log");
}

PreferencesWindow& Application::GetPreferencesWindow() {
    return *pimpl->preferencesWindow;
}

DialogWindowSaveSession& Application::GetSaveSessionDialog() {
    return *pimpl->saveSessionDialog;
}

}  // namespace kesh

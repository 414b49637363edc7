#include "viewer/app/Application.h"

#include "viewer/app/ExampleProcess.h"
#include "viewer/app/FrameBuilder.h"
#include "viewer/app/RESTServer.h"
#include "viewer/app/SessionCache.h"
#include "viewer/data/Discovery/ObserverDiscoveredServers.h"
#include "viewer/data/Discovery/TCPServerDiscoveryService.h"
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
#include "kesh-core/IO/OutputStreamFile.h"
#include "kesh-network/NetworkAdapter.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/Logging/TextWriterCommandLine.h"
#include "kesh-core/Logging/TextWriterPlainTextFile.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-core/System/DynamicLibrary.h"
#include "kesh-gui/UITheme.h"
#include "kesh-core/Threading/AsyncCallable.h"
#include "kesh-core/Threading/MainThread.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include <cxxopts.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace kesh {
namespace {

constexpr uint32_t kVeApiInterfaceVersion = 0x02000000u;
constexpr uint16_t kInvalidOutput = 0xFFFF;

// This machine's host name; empty when it can't be read.
String GetOwnHostName() {
    char name[256] = {};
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

struct Application::Pimpl : public EventSink, public juce::AsyncUpdater, public ObserverDiscoveredServers {
    explicit Pimpl(Application& app)
        : owner(app),
          config(ProductInfo::GetCurrent().GetLocalUserAppDataFolder().GetChildFile("AppConfig.xml")),
          updater(ProductInfo::GetCurrent().GetLocalUserAppDataFolder().GetChildFile("UpdaterSettings.xml")),
          discovery(*this),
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
    // No session state thread runs yet: every action is dropped unapplied.
    void ActionProduced(std::unique_ptr<Action> action) override { action.reset(); }

    // Discovery's thread: the list changed; the start screen is refreshed on the message loop.
    void DiscoveredServersChanged() override { triggerAsyncUpdate(); }

    void handleAsyncUpdate() override {
        for (;;) {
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
        if (IsStartScreenShowing())
            RefreshDataSources();
    }

    bool IsStartScreenShowing() const {
        return mainWindow != nullptr && mainWindow->getContentComponent() == &mainWindow->GetSourceSelectionView();
    }

    void HandleEvent(std::unique_ptr<UIEvent> event);
    void HandleCommandLine(CLICommand const& command);
    void ToggleExampleRunning();
    void ApplyNetworkPreferences();
    void RefreshDataSources();
    bool CreateUserInterface();
    void CloseWindows();
    void ClearCache();
    // The views let go of the session's data before the session's objects go; only while the
    // render thread is stopped.
    void ResetViewStates();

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
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<WebWindow> webWindow;
    String samplerAddress;
    std::unique_ptr<PreferencesWindow> preferencesWindow;
    std::unique_ptr<DialogWindowSaveSession> saveSessionDialog;
    TCPServerDiscoveryService discovery;
    // The open session's state thread; replaced or deleted only while the render thread is stopped.
    std::unique_ptr<StateController> stateController;
    ExampleProcess exampleProcess;
    std::mutex eventLock;
    std::deque<std::unique_ptr<UIEvent>> eventQueue;
    // Mouse input for the GPU views: the main window fills it, frames drain it.
    InputEventQueue inputQueue;
    std::atomic<bool> dumpGraphRequested{false};
    // The configuration's "showStats" for the render thread, which reads it every frame.
    std::atomic<bool> showStats{false};
    WidgetViewPass widgetViewPass;
    ViewLoadProgress loadProgressView;
    std::unique_ptr<ViewTimeline> timelineView;
    std::unique_ptr<ViewHotPath> hotPathView;
};

void Application::Pimpl::HandleEvent(std::unique_ptr<UIEvent> event) {
    UIEvent* const e = event.get();
    if (auto const* command = dynamic_cast<CLICommand const*>(e)) {
        HandleCommandLine(*command);
    } else if (dynamic_cast<MainWindow::WantsRebuild const*>(e) != nullptr) {
        juce::Rectangle<int> const bounds = mainWindow != nullptr ? mainWindow->getBounds() : juce::Rectangle<int>();
        CloseWindows();
        CreateUserInterface();
        if (mainWindow != nullptr && !bounds.isEmpty())
            mainWindow->setBounds(bounds);
    } else if (dynamic_cast<SourceSelectionView::LaunchSampler const*>(e) != nullptr) {
        if (webWindow == nullptr) {
            webWindow = std::make_unique<WebWindow>("Vespane Sampler", false);
            webWindow->SetURL(ToJuce(samplerAddress));
        }
        {
            webWindow->Load();
            webWindow->setVisible(true);
            webWindow->toFront(true);
        }
    } else if (dynamic_cast<SourceSelectionView::ToggleExampleRunning const*>(e) != nullptr) {
        ToggleExampleRunning();
    } else if (dynamic_cast<SourceSelectionView::TraceFileDeleted const*>(e) != nullptr) {
        RefreshDataSources();
    } else if (dynamic_cast<Menu::DumpGraph const*>(e) != nullptr) {
        dumpGraphRequested.store(true, std::memory_order_release);
    } else if (auto const* changed = dynamic_cast<ComponentTimeline::VulkanViewChanged const*>(e)) {
        widgetViewPass.SetOutput(changed->output);
    } else if (dynamic_cast<PreferencesWindow::PreferencesChanged const*>(e) != nullptr) {
        ApplyNetworkPreferences();
    }
    // Sessions (SelectionCompleted, SamplingStarted, Disconnect, Close, Save) open once the
    // profiler view is in the main window; until then they are dropped like unknown events.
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
    if (!file.Exists() || file.GetExtension() != String("vtr"))
        return;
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
    juce::AlertWindow::showMessageBoxAsync(
        juce::MessageBoxIconType::WarningIcon, "Launching example failed!",
        "Launching the example application failed. Please report this issue if it keeps happening.");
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

void Application::Pimpl::RefreshDataSources() {
    if (mainWindow == nullptr)
        return;
    std::vector<AvailableDataSource> sources;
    String const hostName = GetOwnHostName();
    std::vector<DiscoveredServer> const servers = discovery.GetServers();
    // A name alone can be claimed by any host on the network: a program counts as local only
    // when its hello also came from one of this machine's addresses.
    std::vector<uint32_t> ownAddresses;
    if (!servers.empty()) {
        for (NetworkAdapter const& adapter : NetworkAdapter::EnumerateAdapters(true)) {
            for (AdapterAddress const& entry : adapter.addresses)
                ownAddresses.push_back(entry.address.number);
        }
    }
    auto const isOwnAddress = [&](DiscoveredServer const& server) {
        return std::find(ownAddresses.begin(), ownAddresses.end(), server.address.ip.number) != ownAddresses.end();
    };
    for (DiscoveredServer const& server : servers) {
        if (!hostName.IsEmpty() && server.hostName == hostName && isOwnAddress(server))
            sources.emplace_back(AvailableDataSource::Kind::LocalApplication, File(), server.applicationName, String(),
                                 server.processID);
        else
            sources.emplace_back(AvailableDataSource::Kind::RemoteApplication, File(), server.applicationName,
                                 server.hostName, server.processID);
    }
    File const traces = owner.GetTracesFolder();
    if (traces.Exists()) {
        for (char const* pattern : {"vtr", ""}) {
            if (std::optional<std::vector<File>> const children = traces.ScanForChildren(pattern, false)) {
                for (File const& child : *children)
                    sources.emplace_back(AvailableDataSource::Kind::SavedTrace, child);
            }
        }
    }
    for (File const& imported : config.recentTraceFiles)
        sources.emplace_back(AvailableDataSource::Kind::ImportedTrace, imported);
    mainWindow->GetSourceSelectionView().SetDataSources(std::move(sources));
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
    loadProgressView.SetAppState(AppState());
    if (timelineView != nullptr)
        timelineView->SetAppState(AppState());
    if (hotPathView != nullptr)
        hotPathView->SetAppState(AppState());
}

void Application::Pimpl::ClearCache() {
    if (!config.clearCacheOnShutdown)
        return;
    if (!AppConfig::IsSafeCacheFolder(config.cacheFolder)) {
        Logger::Instance().Print(LogLevel::Warning, "Not clearing the cache folder '", config.cacheFolder,
                                 "': it is not a safe place to delete from.");
        return;
    }
    SessionCache::DeleteSessionFolders(config.cacheFolder);
}

Application::Application() : pimpl(std::make_unique<Pimpl>(*this)) {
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
}

Application::~Application() {
    Logger& logger = Logger::Instance();
    logger.RemoveTextWriter(pimpl->consoleWriter);
    std::unique_ptr<TextWriter> logFileWriter = std::move(pimpl->logFileWriter);
    pimpl->ClearCache();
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
    auto const fail = [&](StartupFailure const& failure) {
        scope.Close(LogLevel::Error, failure.logLine);
        juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::WarningIcon, "Vespane Startup Failed",
                                          failure.message, "Quit");
        systemRequestedQuit();
    };

    logger.Print(LogLevel::Info, "Running deployment build.");
    AppConfig const defaults(p.config.file);
    if (!DeserializeFromFile(p.config, p.config.file, defaults))
        SerializeToFile(p.config, p.config.file, "AppConfig", true, defaults);
    p.showStats.store(p.config.showStats, std::memory_order_relaxed);

    // The library sits beside the executable; a bare name would follow the loader's search path.
    File const programFolder = File::GetSpecialLocation(SpecialFileLocation::CurrentExecutableFile).GetFolder();
    p.veApiLibrary.reset();
    p.veApiLibrary = DynamicLibrary::CreateFromFile(programFolder.GetChildFile("libVeApi.so"));
    if (p.veApiLibrary) {
        auto const initialize = reinterpret_cast<decltype(veInitialize)*>(p.veApiLibrary->GetSymbol("veInitialize"));
        if (initialize != nullptr)
            p.backend = initialize(kVeApiInterfaceVersion, &Logger::VELogHook);
    }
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
    p.graphicsEngine = GraphicsEngine::Create(ProductInfo::GetCurrent(), instanceRequirements, deviceRequirements, nullptr);
    if (p.graphicsEngine == nullptr)
        return fail(kGraphicsFailure);

    VulkanLogicalDevice const* device = p.graphicsEngine->GetLogicalDevice();
    if (!HasVertexFormatSupport(*device)) {
        logger.Print(LogLevel::Error, "Incapable vertex attribute hardware encountered.");
        return fail(kGraphicsFailure);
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
    if (!p.CreateUserInterface())
        return fail(kGraphicsFailure);

    p.discovery.SetIgnoredAdapters(
        ArrayProxy<String const>(p.config.ignoredAdapters.data(), p.config.ignoredAdapters.size()));
    if (!p.discovery.SetRunningState(p.config.networkingEnabled))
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
    if (p.exampleProcess.IsRunning())
        p.exampleProcess.Stop();
    p.discovery.SetRunningState(false);
    if (p.renderThread != nullptr)
        p.renderThread->Stop();
    if (p.backend != nullptr) {
        if (IVeApiSamplingServer* sampling = p.backend->GetSamplingServer())
            sampling->DeleteSession();
    }
    p.ResetViewStates();
    p.CloseWindows();
    p.renderThread.reset();
    p.hotPathView.reset();
    p.timelineView.reset();
    p.statsOverlay.reset();
    if (p.fontManager != nullptr && p.graphicsEngine != nullptr)
        VulkanServiceLocator<FontManager>::Instance().Set(p.graphicsEngine->GetLogicalDevice(), nullptr);
    p.fontManager.reset();
    p.graphicsEngine.reset();
    SerializeToFile(p.config, p.config.file, "AppConfig", true, AppConfig(p.config.file));
}

void Application::systemRequestedQuit() {
    quit();
}

void Application::BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) {
    Pimpl& p = *pimpl;
    if (p.timelineView == nullptr || p.hotPathView == nullptr || p.statsOverlay == nullptr)
        return;
    // The main window is replaced only while the render thread is stopped; its scale is
    // written on the main thread, hence atomic.
    float const displayScale =
        p.mainWindow != nullptr ? p.mainWindow->displayScale.load(std::memory_order_relaxed) : 1.0f;
    FrameSources const sources{
        .renderMailbox = p.stateController != nullptr ? &p.stateController->GetRenderMailbox() : nullptr,
        .timelineView = *p.timelineView,
        .hotPathView = *p.hotPathView,
        .loadProgressView = p.loadProgressView,
        .viewPass = p.widgetViewPass,
        .inputQueue = p.inputQueue,
        .statsOverlay = *p.statsOverlay,
        .dumpGraphRequested = p.dumpGraphRequested,
        .showStats = p.showStats.load(std::memory_order_relaxed),
        .displayScale = displayScale,
    };
    BuildSessionFrame(builder, blackboard, sources);
}

void Application::timerCallback() {
    MainThread& mainThread = MainThread::Instance();
    mainThread.GetTimerManager().Update();
    mainThread.GetAsyncManager().Notify(&ObserverAsyncManager::HandleAsyncUpdate);
    if (pimpl->IsStartScreenShowing())
        pimpl->RefreshDataSources();
    if (pimpl->graphicsEngine != nullptr)
        pimpl->graphicsEngine->GetShaderManager()->ReloadChangedShaders();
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

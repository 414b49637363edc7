#pragma once

#include "viewer/ui/IApplication.h"

#include "kesh-core/IO/File.h"

#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace kesh {

class GraphicsEngine;
class MainWindow;
class String;
class TCPServerDiscoveryService;
class WebWindow;

// The viewer's JUCE application: owns every long-lived object of the viewer in its Pimpl
// (settings, the instrumentation library, logging, the renderer, the windows, discovery, the
// open session), starts them in `initialise`, ticks the timers every 500 ms and tears them
// down in `shutdown` and the destructor. It is the windows' IApplication and the renderer's
// RenderStrategy. Main thread, but for IsFrameNeeded and BuildFrameGraph (render thread).
class Application : public juce::JUCEApplication, public RenderStrategy, public juce::Timer, public IApplication {
public:
    // `deleterProgram`, when given, is the program that deletes the session folders a quit
    // discards, after the viewer ended (SessionCache::RunDeleterIfAsked in its main): the
    // viewer's own. Without it, the quit deletes them itself before the viewer ends.
    explicit Application(File deleterProgram = File());
    // Clears the cache folder (only what this viewer made) and ends logging to the file.
    ~Application() override;

    juce::String const getApplicationName() override;
    juce::String const getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(juce::String const& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(juce::String const&) override {}
    // Quits at once, without asking.
    void systemRequestedQuit() override;

    bool IsFrameNeeded() override;
    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override;
    void timerCallback() override;

    EventSink& GetEventSink() override;
    AppConfig& GetConfig() override;
    AutoUpdater& GetAutoUpdater() override;
    // "Traces/" in the product's documents folder.
    File GetTracesFolder() const override;
    File GetLogFile() const override;
    // "CrashReports/" in the product's application-data folder.
    File GetCrashReportsFolder() const;
    PreferencesWindow& GetPreferencesWindow() override;
    DialogWindowSaveSession& GetSaveSessionDialog() override;
    void RequestQuit() override { systemRequestedQuit(); }

    // Main thread, for tests: the main window (null before the user interface exists and after
    // it closed), the renderer (null outside a successful start-up), the sampler's page and
    // window, whether a session is open, and whether the render thread runs.
    MainWindow* GetMainWindow() const;
    GraphicsEngine* GetGraphicsEngine() const;
    // The sampler page's address with its server's key (empty without a server), and the
    // sampler's window (null until the sampler was first opened).
    String GetSamplerAddress() const;
    WebWindow* GetSamplerWindow() const;
    bool IsSessionOpen() const;
    // A closed session's sources and store are still ending on their own thread.
    bool IsClosingSession() const;
    bool IsRendering() const;
    // Tests: runs on the closer's side just before a closed session's folder is deleted, as a
    // slow deletion would take its time. Set before any session closes.
    void SetBeforeFolderDeletion(std::function<void()> hook);
    TCPServerDiscoveryService const& GetDiscovery() const;

    struct Pimpl;

private:
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh

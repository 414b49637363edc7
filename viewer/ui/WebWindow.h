#pragma once

#include "viewer/ui/DeferredDesktopWindow.h"
#include "viewer/ui/WebComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

// A document window around one web page: 640 x 360, centred, resizable, native title bar,
// hidden until shown, and without an X window until then. The application keeps one for the
// sampler page, made with `quitOnClose` false, so that closing it only hides it and the page
// runs on. Main thread.
class WebWindow : public DeferredDesktopWindow {
public:
    WebWindow(juce::String const& title, bool quitOnClose);
    ~WebWindow() override;

    // The page's address, kept for the next Load.
    void SetURL(juce::String newURL) { url = std::move(newURL); }
    juce::String const& GetURL() const { return url; }
    // Loads (again) the stored address.
    void Load() { component.GoToURL(url); }

    WebComponent& GetWebComponent() { return component; }

    // With `quitOnClose`, asks the application to quit unless a modal window blocks this
    // one; otherwise hides the window.
    void closeButtonPressed() override;

private:
    WebComponent component;
    bool const quitOnClose;
    juce::String url;
};

}  // namespace kesh

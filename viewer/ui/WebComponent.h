#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace kesh {

// The embedded browser of the web window: on Linux JUCE's web view, WebKit in a child
// process that re-runs the program (its main hands "--juce-gtkwebkitfork-child" to JUCE).
// A view that cannot start (WebKit or GTK missing) shows nothing, after one error line.
// Main thread.
class WebComponent : public juce::Component {
public:
    // Loads nothing until told where to go.
    WebComponent();
    ~WebComponent() override;

    void GoToURL(juce::String const& url);
    // Called on the main thread for every page that finished loading, with its address
    // (the first is "about:blank").
    std::function<void(juce::String const& url)> onPageFinished;

    void paint(juce::Graphics&) override {}
    void resized() override;

private:
    class Browser;
    std::unique_ptr<Browser> browser;
};

}  // namespace kesh

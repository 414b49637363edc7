#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace kesh {

// The embedded browser of the web window: on Linux JUCE's web view, WebKit in a child
// process that re-runs the program (its main hands "--juce-gtkwebkitfork-child" to JUCE).
// A view that cannot start (WebKit or GTK missing, or not loadable) says why in its place,
// after one error line; a page that can't be loaded is logged with its cause.
// Main thread.
class WebComponent : public juce::Component {
public:
    // Loads nothing until told where to go.
    WebComponent();
    ~WebComponent() override;

    void GoToURL(juce::String const& url);
    // Shows a short text in the page's place instead of the browser (a page that can't be
    // shown); an empty text shows the browser again.
    void ShowMessage(juce::String const& text);
    juce::String const& GetMessage() const { return message; }
    // Called on the main thread for every page that finished loading, with its address
    // (the first is "about:blank").
    std::function<void(juce::String const& url)> onPageFinished;

    // Draws the message, if any; otherwise nothing (the browser covers the component).
    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    class Browser;
    std::unique_ptr<Browser> browser;
    juce::String message;
};

}  // namespace kesh

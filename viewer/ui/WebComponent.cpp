#include "viewer/ui/WebComponent.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gui/UITheme.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <dlfcn.h>

namespace kesh {

namespace {

// JUCE opens the libraries by these names, which only their development packages provide,
// and otherwise shows an empty view without a word. They stay loaded to the end of the
// process: GTK's start-up keeps memory that no unloading gives back.
bool IsWebViewAvailable() {
    static bool const available = [] {
        for (char const* name : {"libgtk-3.so", "libwebkit2gtk-4.0.so"}) {
            void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
            if (library == nullptr) {
                Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": The web view cannot start: '", name,
                                         "' is missing.");
                return false;
            }
            dlclose(library);
        }
        return true;
    }();
    return available;
}

}  // namespace

class WebComponent::Browser : public juce::WebBrowserComponent {
public:
    Browser(WebComponent& owningComponent, Options const& options)
        : juce::WebBrowserComponent(options), owner(owningComponent) {}

    void pageFinishedLoading(juce::String const& url) override {
        if (owner.onPageFinished)
            owner.onPageFinished(url);
    }

private:
    WebComponent& owner;
};

WebComponent::WebComponent() {
    // The WebView2 settings matter only where that backend exists; elsewhere JUCE takes its
    // default view.
    auto const options =
        juce::WebBrowserComponent::Options()
            .withBackend(juce::WebBrowserComponent::Options::Backend::webview2)
            .withWinWebView2Options(juce::WebBrowserComponent::Options::WinWebView2().withUserDataFolder(
                juce::File::getSpecialLocation(juce::File::tempDirectory)));
    browser = std::make_unique<Browser>(*this, options);
    // After the browser, which has loaded the libraries when they are there.
    IsWebViewAvailable();
    addAndMakeVisible(*browser);
    setOpaque(true);
}

WebComponent::~WebComponent() = default;

void WebComponent::GoToURL(juce::String const& url) {
    browser->goToURL(url);
}

void WebComponent::ShowMessage(juce::String const& text) {
    message = text;
    browser->setVisible(message.isEmpty());
    repaint();
}

void WebComponent::paint(juce::Graphics& g) {
    if (message.isEmpty())
        return;
    UITheme const& theme = UITheme::Instance();
    g.fillAll(juce::Colour(theme.layerColors[0]));
    g.setColour(juce::Colour(theme.primaryColor));
    g.setFont(15.0f);
    g.drawFittedText(message, getLocalBounds().reduced(16), juce::Justification::centred, 3);
}

void WebComponent::resized() {
    browser->setBounds(getLocalBounds());
}

}  // namespace kesh

#include "viewer/ui/WebComponent.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gui/UITheme.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <dlfcn.h>

namespace kesh {

namespace {

// Why the web view can't start, or empty when it can. JUCE opens the libraries by these
// names, which only their development packages provide, and otherwise shows an empty view
// without a word; the loader's own text says why one didn't load (missing, or no descriptor
// left, ...). They stay loaded to the end of the process: GTK's start-up keeps memory that no
// unloading gives back. Logged once, as JUCE tries once.
juce::String const& GetWebViewStartError() {
    static juce::String const error = [] {
        for (char const* name : {"libgtk-3.so", "libwebkit2gtk-4.0.so"}) {
            void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
            if (library == nullptr) {
                char const* reason = dlerror();
                juce::String const text = juce::String("'") + name + "' could not be loaded: " +
                                          (reason != nullptr ? reason : "unknown error");
                Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "The web view cannot start: ",
                                         text.toRawUTF8());
                return text;
            }
            dlclose(library);
        }
        return juce::String();
    }();
    return error;
}

// The text without the value of a "key" in an address's fragment: an error may name the
// page's address, whose key the log must never hold.
juce::String WithoutKey(juce::String text) {
    for (int at = text.indexOf("#key="); at >= 0; at = text.indexOf(at + 1, "#key=")) {
        int end = at + 5;
        while (end < text.length() && juce::CharacterFunctions::isLetterOrDigit(text[end]))
            ++end;
        text = text.replaceSection(at + 5, end - (at + 5), "...");
    }
    return text;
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

    // WebKit shows its error page; the log says why.
    bool pageLoadHadNetworkError(juce::String const& errorInfo) override {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "The web view could not load its page: ",
                                 WithoutKey(errorInfo).toRawUTF8());
        return true;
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
    addAndMakeVisible(*browser);
    setOpaque(true);
    // After the browser, which has loaded the libraries when they are there.
    if (juce::String const& error = GetWebViewStartError(); error.isNotEmpty())
        ShowMessage("The web view cannot start: " + error);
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

#include "viewer/ui/ComponentConnectionStatus.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/AppState.h"

#include <algorithm>

namespace kesh {
namespace {

struct StatusText {
    char const* text;  // null: no text
    bool connected;
};

StatusText DescribeState(ProfilerDataServer::State state) {
    using State = ProfilerDataServer::State;
    switch (state) {
        case State::Connected: return {"Connected", true};
        case State::ConnectionFailed: return {"Connection Failed", false};
        case State::ApplicationUnavailable: return {"Application Unavailable", false};
        case State::NetworkError: return {"Network Error", false};
        case State::DiskFull: return {"Disk Full", false};
        case State::ProfilingStopped: return {"Profiling Stopped", false};
        case State::FileReading: return {"File reading in progress...", true};
        case State::FileReadingFailed: return {"File reading failed", false};
        case State::FileLoaded: return {nullptr, true};
        case State::FileChanged: return {"File Changed", false};
    }
    // A value from beyond the known states.
    return {nullptr, false};
}

juce::Colour Layer(int index) {
    return juce::Colour(UITheme::Instance().layerColors[static_cast<size_t>(index)]);
}

// The text as one line of at most `width` pixels: whole when it fits, else its longest start
// that fits with "..." after it. Unchanged for a width of none (not laid out yet).
juce::String FitOneLine(juce::String const& text, juce::Font const& font, float width) {
    juce::String const line = text.replaceCharacters("\r\n", "  ");
    if (width <= 0.0f || font.getStringWidthFloat(line) <= width)
        return line;
    juce::String const ellipsis = juce::String::fromUTF8("\xe2\x80\xa6");
    int kept = 0;
    for (int low = 0, high = line.length(); low <= high;) {
        int const middle = (low + high) / 2;
        if (font.getStringWidthFloat(line.substring(0, middle).trimEnd() + ellipsis) <= width) {
            kept = middle;
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    return line.substring(0, kept).trimEnd() + ellipsis;
}

// The cause first: a failure's line "Failed loading trace. Entry ... cannot be read." as
// "Entry ... cannot be read. Failed loading trace.", so that the part a narrow line shows says
// why, not what the state above it says already; and before that the system's cause that ends
// a line ("..., No space left on device (ENOSPC)."), which says it shortest. Other texts
// unchanged.
juce::String CauseFirst(juce::String const& text) {
    if (!text.startsWith("Failed "))
        return text;
    if (text.endsWith(").")) {
        int const open = text.lastIndexOf(" (");
        juce::String const code = text.substring(open + 2, text.length() - 2);
        int const comma = open < 0 ? -1 : text.substring(0, open).lastIndexOf(", ");
        if (comma > 0 && code.length() > 1 && code.startsWithChar('E') &&
            code.containsOnly("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"))
            return text.substring(comma + 2, text.length() - 1) + ". " + CauseFirst(text.substring(0, comma) + ".");
    }
    int const end = text.indexOf(". ");
    juce::String const cause = end < 0 ? juce::String() : text.substring(end + 2).trim();
    if (cause.isEmpty())
        return text;
    return cause + " " + text.substring(0, end + 1);
}

}  // namespace

ComponentConnectionStatus::ComponentConnectionStatus() : shownState(std::make_shared<DataServerState>()) {
    UITheme& theme = UITheme::Instance();
    statusButton.setImages(theme.FindDrawable("disconnected"), nullptr, nullptr, nullptr,
                           theme.FindDrawable("connected"));
    statusButton.setColour(juce::DrawableButton::backgroundOnColourId, juce::Colours::transparentBlack);
    statusButton.setInterceptsMouseClicks(false, false);
    statusButton.addListener(this);
    label.setText("Connecting", juce::dontSendNotification);
    label.setColour(juce::Label::textColourId, juce::Colour(theme.primaryColor));
    label.setInterceptsMouseClicks(false, false);
    addAndMakeVisible(statusButton);
    addAndMakeVisible(label);
    setOpaque(true);
}

ComponentConnectionStatus::~ComponentConnectionStatus() {
    statusButton.removeListener(this);
}

void ComponentConnectionStatus::StateChanged(AppState const& state) {
    if (state.dataServer == shownState)
        return;
    shownState = state.dataServer;
    StatusText const status = DescribeState(shownState->state);
    juce::String const name = juce::String::fromUTF8(shownState->sessionName.GetCString(),
                                                     static_cast<int>(shownState->sessionName.GetNumBytes()));
    heading = name.replace(" @ ", "\n") + "\n";
    if (status.text != nullptr)
        heading += juce::translate(status.text);
    // A live source's note beside its state (a file's progress has a view of its own), and
    // why a file failed to load: the first error line the load logged.
    bool const liveState = shownState->state >= ProfilerDataServer::State::Connected &&
                           shownState->state <= ProfilerDataServer::State::ProfilingStopped;
    bool const failedFile = shownState->state == ProfilerDataServer::State::FileReadingFailed;
    detail = (liveState || failedFile) ? juce::String::fromUTF8(shownState->detailedState.GetCString(),
                                                                static_cast<int>(shownState->detailedState.GetNumBytes()))
                                       : juce::String();
    statusButton.setToggleState(status.connected, juce::dontSendNotification);
    ShowText();
}

void ComponentConnectionStatus::ShowText() {
    juce::String text = heading;
    if (detail.isNotEmpty()) {
        float const width = static_cast<float>(label.getWidth() - label.getBorderSize().getLeftAndRight());
        text += "\n" + FitOneLine(CauseFirst(detail), label.getFont(), width);
    }
    label.setText(text, juce::dontSendNotification);
    setTooltip(detail);
}

void ComponentConnectionStatus::ResetUI() {
    shownState = std::make_shared<DataServerState>();
    statusButton.setToggleState(false, juce::dontSendNotification);
    heading = {};
    detail = {};
    ShowText();
}

void ComponentConnectionStatus::resized() {
    int const w = getWidth();
    int const h = getHeight();
    int const m = std::min(w, h);
    int const i = m / 4;
    statusButton.setBounds(i, i, std::max(m - 2 * i, 0), std::max(h - 2 * i, 0));
    label.setBounds(m, 0, w - m, h);
    // The detail is cut to the new width.
    if (detail.isNotEmpty())
        ShowText();
}

void ComponentConnectionStatus::paint(juce::Graphics& g) {
    g.fillAll(Layer(4));
    if (getWidth() >= 1) {
        g.setColour(Layer(6));
        g.fillRect(0, getHeight() - 1, getWidth(), 1);
    }
}

void ComponentConnectionStatus::buttonClicked(juce::Button*) {}

}  // namespace kesh

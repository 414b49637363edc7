#include "viewer/ui/AboutComponent.h"

#include "viewer/ui/JuceText.h"
#include "viewer/ui/WindowStyle.h"

#include "kesh-core/ProductInfo.h"

#include <ctime>

namespace kesh {
namespace {

constexpr char const* kMakerDomain = "www.keshsoft.com";

int CurrentLocalYear() {
    std::time_t const now = std::time(nullptr);
    std::tm fields{};
    localtime_r(&now, &fields);
    return fields.tm_year + 1900;
}

// Multi-line text whose lines are each centred in the width, the first baseline at `baseline`.
void DrawCentredLines(juce::Graphics& g, juce::String const& text, int baseline, int width) {
    g.drawMultiLineText(text, 0, baseline, width, juce::Justification::centred);
}

}  // namespace

void AboutComponent::Show(juce::Component& window) {
    AboutComponent about;
    about.addToDesktop(0);
    juce::Point<int> const centre = window.localPointToGlobal(juce::Point<int>(window.getWidth() / 2, window.getHeight() / 2));
    about.setBounds(centre.x - 125, centre.y - 145, 250, 290);
    about.setVisible(true);
    about.runModalLoop();
}

AboutComponent::AboutComponent() {
    setName("aboutComponent");
    setWantsKeyboardFocus(true);
    juce::Desktop::getInstance().addGlobalMouseListener(this);
}

AboutComponent::~AboutComponent() {
    juce::Desktop::getInstance().removeGlobalMouseListener(this);
}

void AboutComponent::paint(juce::Graphics& g) {
    int const width = getWidth();
    g.fillAll(LayerColour(0));
    g.setColour(ThemeColour(&UITheme::secondaryColor));
    g.drawRect(getLocalBounds(), 2);

    if (juce::Drawable* icon = UITheme::Instance().FindDrawable("icon"))
        icon->drawWithin(g, juce::Rectangle<float>(width / 2.0f - 60.0f, 36.0f, 120.0f, 80.0f),
                         juce::RectanglePlacement::centred, 1.0f);

    g.setColour(ThemeColour(&UITheme::primaryColor));
    g.setFont(22.0f);
    String const version = ProductInfo::HasCurrent() ? ProductInfo::GetCurrent().version.ToString() : String();
    DrawCentredLines(g, "Vespane v" + ToJuce(version) + "\n" + kMakerDomain, 145, width);

    g.setColour(NoteGrey());
    g.setFont(14.0f);
    g.drawText("Build No. " + juce::String(kBuildNumber), 0, 170, width, 20, juce::Justification::centred, true);
    g.drawText("See licenses/ for component licenses", 0, 200, width, 20, juce::Justification::centred, true);

    g.setColour(ThemeColour(&UITheme::secondaryColor));
    g.setFont(22.0f);
    DrawCentredLines(g, "Copyright 2020-" + juce::String(CurrentLocalYear()) + " keshsoft.\nAll rights reserved.", 255,
                     width);
}

void AboutComponent::mouseDown(juce::MouseEvent const&) {
    exitModalState(0);
}

bool AboutComponent::keyPressed(juce::KeyPress const& key) {
    if (key.getKeyCode() != juce::KeyPress::escapeKey)
        return false;
    exitModalState(0);
    return true;
}

}  // namespace kesh

/*
 * Builds the preferences dialog and switches between its pages. All three pages exist from the
 * start and share one area; selecting a row in the list reaches selectedRowsChanged, which sets
 * the title and makes that row's page the visible one. The window owns this content as a member
 * and only lends it to the JUCE dialog, so closing hides the window and the pages keep their
 * state.
 */
#include "viewer/ui/PreferencesWindow.h"

#include "viewer/ui/WindowStyle.h"

#include <algorithm>
#include <array>

namespace kesh {
namespace {

// The row number indexes both arrays and the switch in GetPage, so the three must keep the same
// order and length: the loops over getNumRows() use GetPage's result without a null check.
constexpr std::array<char const*, 3> kPageNames = {"General", "Network", "Feedback"};
constexpr std::array<char const*, 3> kPageTitles = {"General Preferences", "Network Preferences", "Feedback"};

}  // namespace

ComponentMainPreferences::ComponentMainPreferences(IApplication& app)
    : pageList(juce::String(), this), general(app), network(app), feedback(app) {
    pageList.setRowHeight(24);
    pageList.setColour(juce::ListBox::backgroundColourId, LayerColour(2));
    title.setFont(juce::Font(24.0f, juce::Font::bold));
    title.setColour(juce::Label::textColourId, ThemeColour(&UITheme::primaryColor));
    title.setJustificationType(juce::Justification::centredLeft);
    addAndMakeVisible(pageList);
    addAndMakeVisible(title);
    for (juce::Component* page : std::initializer_list<juce::Component*>{&general, &network, &feedback})
        addChildComponent(page);
    // An opaque component must cover its whole area: paint() fills all but the part below the
    // header on the left, which the list covers.
    setOpaque(true);
    pageList.selectRow(0);
    // The list tells of a selection asynchronously; the first page shows at once.
    selectedRowsChanged(0);
}

ComponentMainPreferences::~ComponentMainPreferences() {
    // The list is a member and outlives this body, so it lets go of its model, this object, before
    // destruction goes on.
    pageList.setModel(nullptr);
}

int ComponentMainPreferences::getNumRows() {
    return static_cast<int>(kPageNames.size());
}

juce::Component* ComponentMainPreferences::GetPage(int row) {
    switch (row) {
        case 0: return &general;
        case 1: return &network;
        case 2: return &feedback;
        default: return nullptr;
    }
}

void ComponentMainPreferences::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) {
    if (row < 0 || row >= getNumRows())
        return;
    if (selected)
        g.fillAll(LayerColour(5));
    g.setColour(ThemeColour(&UITheme::primaryColor));
    g.setFont(juce::Font(18.0f, juce::Font::bold));
    g.drawText(kPageNames[static_cast<size_t>(row)], 0, 0, width - 12, height, juce::Justification::centredRight, true);
}

void ComponentMainPreferences::selectedRowsChanged(int row) {
    juce::Component* const shown = GetPage(row);
    if (!shown)
        return;
    title.setText(kPageTitles[static_cast<size_t>(row)], juce::dontSendNotification);
    // Hiding every page first means the previous selection need not be remembered.
    for (int i = 0; i < getNumRows(); ++i)
        GetPage(i)->setVisible(false);
    shown->setVisible(true);
}

void ComponentMainPreferences::resized() {
    int const width = getWidth();
    int const height = getHeight();
    int const header = std::min(height, 42);
    int const column = std::min(width, 160);
    pageList.setBounds(0, header, column, height - header);
    // The clamps keep the title's width from going negative: at width 165 the list takes 160, the
    // gap 5 and the title 0.
    int const list = std::min(width, pageList.getWidth());
    int const gap = std::min(width - list, 12);
    title.setBounds(list + gap, 0, width - list - gap, header);
    // At 560 x 380 the page gets x = 172, y = 66 and a size of 376 x 290: margins of 12 at the
    // sides and 24 above and below.
    juce::Rectangle<int> const pageArea(column + 12, header + 24, std::max(0, width - column - 24),
                                        std::max(0, height - header - 48));
    for (int i = 0; i < getNumRows(); ++i)
        GetPage(i)->setBounds(pageArea);
}

void ComponentMainPreferences::paint(juce::Graphics& g) {
    int const width = getWidth();
    int const height = getHeight();
    int const header = std::min(height, 42);
    int const list = std::min(width, pageList.getWidth());
    g.setColour(LayerColour(2));
    g.fillRect(0, 0, list, header);
    g.setColour(ThemeColour(&UITheme::secondaryColor));
    g.fillRect(list, 0, width - list, header);
    g.setColour(LayerColour(0));
    g.fillRect(list, header, width - list, height - header);
}

PreferencesWindow::PreferencesWindow(IApplication& app)
    : juce::DialogWindow("Preferences", LayerColour(0), true, true, 1.0f), content(app) {
    setUsingNativeTitleBar(true);
    content.setSize(560, 380);
    setContentNonOwned(&content, true);
    // Fitting the window to its content may have changed its size, so the size is set again here
    // with the position kept.
    setBounds(getX(), getY(), 560, 380);
    setAlwaysOnTop(true);
    setVisible(false);
}

PreferencesWindow::~PreferencesWindow() {
    // The content member is destroyed before the DialogWindow base, so the base must drop its
    // pointer to it first.
    clearContentComponent();
}

void PreferencesWindow::closeButtonPressed() {
    if (isVisible())
        setVisible(false);
}

}  // namespace kesh

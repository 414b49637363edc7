/*
 * Draws one row of the source list, with a name on the left and its origin on the right, and
 * passes clicks and selection changes to the listener. GetTexts supplies both texts for painting,
 * and GetDesiredWidth tells the list how wide its column should be, using the same font and the
 * same margins as paintItem.
 */
#include "viewer/ui/TreeViewItemDataSource.h"

#include "kesh-gui/UITheme.h"

#include <algorithm>
#include <cmath>

namespace kesh {
namespace {

juce::String ToJuce(String const& text) {
    return juce::String::fromUTF8(text.GetCString(), static_cast<int>(text.GetNumBytes()));
}

int TextWidth(juce::Font const& font, juce::String const& text) {
    // Rounded up, so that a text of 52.1 gets 53 pixels and isn't shortened for want of a
    // fraction.
    return static_cast<int>(std::ceil(font.getStringWidthFloat(text)));
}

}  // namespace

TreeViewItemDataSource::TreeViewItemDataSource(Listener& rowListener, AvailableDataSource const& rowSource)
    : listener(rowListener), source(rowSource) {}

std::pair<juce::String, juce::String> TreeViewItemDataSource::GetTexts() const {
    using Kind = AvailableDataSource::Kind;
    switch (source.kind) {
    case Kind::SavedTrace: {
        File const& file = source.file;
        String const name = file.IsFolder() || file.IsEmpty() ? file.GetFolderName() : file.GetFileName();
        return {ToJuce(name), "(local)"};
    }
    case Kind::LocalApplication:
        if (!source.userName.IsEmpty())
            return {ToJuce(source.name), "(local, user " + ToJuce(source.userName) + ")"};
        return {ToJuce(source.name), "(local)"};
    case Kind::RemoteApplication:
        if (!source.userName.IsEmpty())
            return {ToJuce(source.name), ToJuce(source.hostName) + " (user " + ToJuce(source.userName) + ")"};
        return {ToJuce(source.name), ToJuce(source.hostName)};
    case Kind::ImportedTrace:
    case Kind::SamplingSession:
        break;
    }
    return {};
}

int TreeViewItemDataSource::GetDesiredWidth() const {
    using Kind = AvailableDataSource::Kind;
    switch (source.kind) {
    case Kind::SavedTrace:
        // Measures the full path although the row shows just a name. The 24 is what paintItem
        // leaves free: 8 at each edge and 8 between the texts.
        return TextWidth(font, "(local)") + TextWidth(font, ToJuce(source.file.GetPath())) + 24;
    case Kind::LocalApplication:
    case Kind::RemoteApplication: {
        auto const [left, right] = GetTexts();
        return TextWidth(font, right) + TextWidth(font, left) + 24;
    }
    case Kind::ImportedTrace:
    case Kind::SamplingSession:
        break;
    }
    return 24;
}

void TreeViewItemDataSource::paintItem(juce::Graphics& g, int width, int height) {
    UITheme const& theme = UITheme::Instance();
    if (isSelected())
        g.fillAll(juce::Colour(theme.layerColors[5]));
    g.setFont(font);
    // The lower limit of 8 keeps room from going negative in a very narrow row.
    int const right = std::max(width - 8, 8);
    int const room = right - 8;
    auto const [left, rightText] = GetTexts();
    bool const saved = source.kind == AvailableDataSource::Kind::SavedTrace;
    g.setColour(juce::Colour(saved ? theme.secondaryColor : theme.primaryColor));
    // The right text is served first and the name gets the rest. At width 200 with a right text of
    // 60, room is 184: the right text starts at 132 and the name has 116 from x 8, ending 8 before
    // it.
    int const rightWidth = std::min(TextWidth(font, rightText), room);
    g.drawText(rightText, right - rightWidth, 0, rightWidth, height, juce::Justification::centredRight, true);
    g.drawText(left, 8, 0, std::max(room - rightWidth, 8) - 8, height, juce::Justification::centredLeft, true);
    if (width >= 1) {
        g.setColour(juce::Colour(theme.layerColors[6]));
        g.fillRect(0, height - 1, width, 1);
    }
}

void TreeViewItemDataSource::itemClicked(juce::MouseEvent const& event) {
    // Selects this row and deselects the others before the menu is requested, because the listener
    // finds the menu's row through the selection.
    setSelected(true, true, juce::sendNotification);
    if (event.mods.isPopupMenu() || event.mods.isCtrlDown())
        listener.ItemMenuRequested();
}

void TreeViewItemDataSource::itemDoubleClicked(juce::MouseEvent const&) {
    listener.ItemDoubleClicked();
}

// The new state isn't passed on; the listener asks the tree what is selected.
void TreeViewItemDataSource::itemSelectionChanged(bool) {
    listener.ItemSelectionChanged();
}

}  // namespace kesh

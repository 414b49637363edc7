#pragma once

#include "viewer/ui/AvailableDataSource.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

// One row of the start screen's list: a saved trace, or a program found on this host or
// another. It shows the source's name on the left and "(local)" or the host on the right,
// and reports clicks to its listener. Message thread.
class TreeViewItemDataSource : public juce::TreeViewItem {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void ItemSelectionChanged() = 0;
        virtual void ItemDoubleClicked() = 0;
        virtual void ItemMenuRequested() = 0;
    };

    TreeViewItemDataSource(Listener& rowListener, AvailableDataSource const& rowSource);

    AvailableDataSource const& GetSource() const { return source; }
    // The texts the row shows: the name on the left (a saved trace's file or folder name),
    // "(local)" or the host name on the right.
    std::pair<juce::String, juce::String> GetTexts() const;
    // Room for both texts (a saved trace's whole path) and 24 pixels.
    int GetDesiredWidth() const;

    bool mightContainSubItems() override { return false; }
    int getItemHeight() const override { return 24; }
    void paintItem(juce::Graphics& g, int width, int height) override;
    // Selects the row alone; a popup-menu click (right button, or control held) then asks
    // for the row's menu.
    void itemClicked(juce::MouseEvent const& event) override;
    void itemDoubleClicked(juce::MouseEvent const& event) override;
    void itemSelectionChanged(bool isNowSelected) override;

private:
    Listener& listener;
    AvailableDataSource source;
    juce::Font font{14.0f};
};

}  // namespace kesh

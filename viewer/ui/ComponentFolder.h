#pragma once

#include "kesh-gui/ComponentFolderHeader.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

// A collapsible folder: a 42-point header and below it the content, shown while the folder
// is open. The folder keeps its own height at the header's plus, while open, the content's,
// whenever the content changes size or the header is clicked; owners size the content, the
// folder gives it its width. Main thread.
template <typename Content>
class ComponentFolder : public juce::Component, public juce::ComponentListener {
public:
    ComponentFolder() {
        header.setSize(0, kHeaderHeight);
        header.onToggle = [this] {
            FitContent();
            repaint();
        };
        addAndMakeVisible(header);
        content.addComponentListener(this);
        addAndMakeVisible(content);
        setSize(0, kHeaderHeight);
    }
    ~ComponentFolder() override { content.removeComponentListener(this); }
    ComponentFolder(ComponentFolder const&) = delete;
    ComponentFolder& operator=(ComponentFolder const&) = delete;

    void componentMovedOrResized(juce::Component&, bool, bool wasResized) override {
        if (wasResized)
            FitContent();
    }
    void resized() override {
        header.setBounds(0, 0, getWidth(), header.getHeight());
        content.setBounds(0, header.getHeight(), getWidth(), content.getHeight());
    }
    void paint(juce::Graphics& g) override { g.fillAll(backgroundColor); }

    static constexpr int kHeaderHeight = 42;

    juce::Colour backgroundColor;
    ComponentFolderHeader header;
    Content content;

private:
    // Keeps the folder's position and width.
    void FitContent() {
        content.setVisible(!header.collapsed);
        setSize(getWidth(), header.collapsed ? header.getHeight() : header.getHeight() + content.getHeight());
    }
};

}  // namespace kesh

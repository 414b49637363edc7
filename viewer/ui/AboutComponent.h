#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <span>

namespace kesh {

// The borderless box that "Help" > "About" shows over the main window: the product's icon,
// name and version, build number, where the component licences are with the names of the
// components, and the notice of rights. Modal; any mouse click anywhere in the viewer, or
// Escape, closes it. Message thread.
class AboutComponent : public juce::Component {
public:
    // A constant of each build.
    static constexpr int kBuildNumber = 1763;
    static constexpr int kWidth = 250;
    static constexpr int kHeight = 390;

    // A third-party part that the program holds or links, and the file of its licence text in
    // "licenses/" beside the program.
    struct ThirdPartyPart {
        char const* name;
        char const* licenceFile;
    };
    // Every such part, in the order the box names them.
    static std::span<ThirdPartyPart const> GetThirdPartyParts();

    // Shows the box centred over `window`, kWidth by kHeight (not kept on screen), and returns
    // once it is closed.
    static void Show(juce::Component& window);

    AboutComponent();
    ~AboutComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void mouseDown(juce::MouseEvent const& event) override;
    bool keyPressed(juce::KeyPress const& key) override;

private:
    // The name with its version and the maker's address, and the notice of rights, each with
    // the text height at which its widest line fits the box; laid out by resized.
    juce::StringArray titleLines;
    juce::StringArray noticeLines;
    juce::String partNames;
    float titleHeight = 22.0f;
    float noticeHeight = 22.0f;
    float noticeBaseline = 345.0f;
};

}  // namespace kesh

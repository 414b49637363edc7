#include "viewer/ui/AboutComponent.h"

#include "viewer/ui/JuceText.h"
#include "viewer/ui/WindowStyle.h"

#include "kesh-core/ProductInfo.h"

#include <algorithm>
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

constexpr float kTextHeight = 22.0f;
// Between a line of text and the outline, on every side.
constexpr int kTextInset = 8;
// The first baselines of the name block and of the notice of rights.
constexpr float kTitleBaseline = 145.0f;
constexpr float kNoticeBaseline = 345.0f;
// The names of the third-party parts, below the line that points to their licences.
constexpr int kPartsTop = 222;
constexpr int kPartsHeight = 96;
constexpr float kPartsTextHeight = 12.0f;

// Each licence text comes from Debian's copyright file of the package the part was built from;
// texts that a file points to in /usr/share/common-licenses/ lie beside it under their names.
constexpr AboutComponent::ThirdPartyPart kThirdPartyParts[] = {
    {"JUCE", "JUCE.txt"},
    {"Noto fonts", "Noto-fonts.txt"},
    {"FreeType", "FreeType.txt"},
    {"FXAA", "FXAA-3.11.txt"},
    {"CGAL", "CGAL.txt"},
    {"GMP", "GMP.txt"},
    {"MPFR", "MPFR.txt"},
    {"Boost", "Boost.txt"},
    {"cpp-httplib", "cpp-httplib.txt"},
    {"OpenSSL", "OpenSSL.txt"},
    {"Brotli", "Brotli.txt"},
    {"RapidJSON", "RapidJSON.txt"},
    {"TinyXML-2", "TinyXML-2.txt"},
    {"cxxopts", "cxxopts.txt"},
    {"concurrentqueue", "concurrentqueue.txt"},
    {"minizip", "minizip.txt"},
    {"zlib", "zlib.txt"},
    {"Vulkan headers and loader", "Vulkan.txt"},
    {"glslang", "glslang.txt"},
    {"SPIRV-Tools", "SPIRV-Tools.txt"},
    {"SPIRV-Cross", "SPIRV-Cross.txt"},
    {"elfutils", "elfutils.txt"},
    {"curl", "curl.txt"},
    {"libpng", "libpng.txt"},
    {"libjpeg-turbo", "libjpeg-turbo.txt"},
    {"libX11", "libX11.txt"},
    {"libXrandr", "libXrandr.txt"},
    {"libXext", "libXext.txt"},
};

juce::String GetPartNames() {
    juce::StringArray names;
    for (AboutComponent::ThirdPartyPart const& part : kThirdPartyParts)
        names.add(part.name);
    return names.joinIntoString(", ");
}

juce::StringArray GetTitleLines() {
    String const version = ProductInfo::HasCurrent() ? ProductInfo::GetCurrent().version.ToString() : String();
    return {"Vespane v" + ToJuce(version), kMakerDomain};
}

juce::StringArray GetNoticeLines() {
    return {"Copyright 2020-" + juce::String(CurrentLocalYear()) + " keshsoft.", "All rights reserved."};
}

// The text height, at most kTextHeight, at which the widest of the lines fits the width.
float GetFittingHeight(juce::StringArray const& lines, float width) {
    juce::Font const font(kTextHeight);
    float widest = 0.0f;
    for (juce::String const& line : lines)
        widest = std::max(widest, font.getStringWidthFloat(line));
    // Widths grow a little faster than the height at small sizes: a margin keeps it inside.
    return widest <= width ? kTextHeight : kTextHeight * width / widest * 0.95f;
}

// The lines, each centred in the width, one below the other, the first baseline at `baseline`.
void DrawCentredLines(juce::Graphics& g, juce::StringArray const& lines, float height, float baseline, int width) {
    juce::Font const font(height);
    g.setFont(font);
    float top = baseline - font.getAscent();
    for (juce::String const& line : lines) {
        g.drawText(line, juce::Rectangle<float>(0.0f, top, static_cast<float>(width), font.getHeight()),
                   juce::Justification::centred, false);
        top += font.getHeight();
    }
}

}  // namespace

std::span<AboutComponent::ThirdPartyPart const> AboutComponent::GetThirdPartyParts() {
    return kThirdPartyParts;
}

void AboutComponent::Show(juce::Component& window) {
    AboutComponent about;
    // Placed before it gets its X window, which is made where the box already is: a window
    // manager that placed the window at its first place kept it in the screen's corner.
    juce::Point<int> const centre = window.localPointToGlobal(juce::Point<int>(window.getWidth() / 2, window.getHeight() / 2));
    about.setBounds(InsideVisibleArea({centre.x - kWidth / 2, centre.y - kHeight / 2, kWidth, kHeight}));
    about.addToDesktop(0);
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
    DrawCentredLines(g, titleLines, titleHeight, kTitleBaseline, width);

    g.setColour(NoteGrey());
    g.setFont(14.0f);
    g.drawText("Build No. " + juce::String(kBuildNumber), 0, 170, width, 20, juce::Justification::centred, true);
    g.drawText("See licenses/ for component licenses", 0, 200, width, 20, juce::Justification::centred, true);
    g.setFont(kPartsTextHeight);
    g.drawFittedText(partNames, kTextInset, kPartsTop, std::max(width - 2 * kTextInset, 0), kPartsHeight,
                     juce::Justification::centredTop, kPartsHeight / static_cast<int>(kPartsTextHeight), 1.0f);

    g.setColour(ThemeColour(&UITheme::secondaryColor));
    DrawCentredLines(g, noticeLines, noticeHeight, noticeBaseline, width);
}

void AboutComponent::resized() {
    // Each line on a line of its own, as large as fits inside the outline, up to 22: at 22 the
    // notice's first line is wider than the box.
    float const room = static_cast<float>(std::max(getWidth() - 2 * kTextInset, 1));
    titleLines = GetTitleLines();
    noticeLines = GetNoticeLines();
    partNames = GetPartNames();
    titleHeight = GetFittingHeight(titleLines, room);
    noticeHeight = GetFittingHeight(noticeLines, room);
    // The notice's last line ends inside the outline.
    juce::Font const font(noticeHeight);
    float const lowest = static_cast<float>(getHeight() - kTextInset) - font.getHeight() * noticeLines.size() +
                         font.getAscent();
    noticeBaseline = std::min(kNoticeBaseline, lowest);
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

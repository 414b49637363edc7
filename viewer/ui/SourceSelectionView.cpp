/*
 * Shows the start screen and turns clicks, keys and drops into events for the nearest parent that
 * is an EventSink. The sources are held twice: dataSources has them all in sorted order, while
 * root has tree rows for the kinds that HasRow admits, and SetDataSources brings the rows in line
 * with the list. Rows report back through the listener methods, which clear a notice, update "GO!"
 * or post the choice. A half-second timer rewrites the status line unless a notice holds it.
 */
#include "viewer/ui/SourceSelectionView.h"

#include "viewer/ui/AppConfig.h"

#include "kesh-gui/LookAndFeel.h"
#include "kesh-gui/UITheme.h"

#include "kesh-core/Logging/Logger.h"

#include "viewer/state/EventSink.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

namespace kesh {
namespace {

using Kind = AvailableDataSource::Kind;

constexpr char const* kScanningText = "Scanning For More Applications";

juce::Colour Layer(size_t index) {
    return juce::Colour(UITheme::Instance().layerColors[index]);
}

// Sources of other kinds stay in dataSources without a row; imported traces are offered in the
// import button's menu instead.
bool HasRow(Kind kind) {
    return kind == Kind::SavedTrace || kind == Kind::LocalApplication || kind == Kind::RemoteApplication;
}

AvailableDataSource MakeImport(juce::File const& file) {
    return {Kind::ImportedTrace, File(String(file.getFullPathName().toStdString()))};
}

// Each of red, green and blue over 1.9, truncated; alpha kept.
juce::Colour Darkened(juce::Colour colour) {
    // For example, 255 becomes 134 and 100 becomes 52.
    auto const darken = [](juce::uint8 c) { return static_cast<juce::uint8>(c / 1.9); };
    return juce::Colour(darken(colour.getRed()), darken(colour.getGreen()), darken(colour.getBlue()),
                        colour.getAlpha());
}

}  // namespace

SourceSelectionView::SourceSelectionView()
    : ComponentFileDropTarget(juce::Colour(UITheme::Instance().fileAcceptColor),
                              juce::Colour(UITheme::Instance().fileDeclineColor),
                              2 * UITheme::Instance().fileDropBorder),
      tracesFolder(AppConfig::GetTracesFolder()) {
    UITheme const& theme = UITheme::Instance();
    // The menu is modal: messages still run while it is open, so a caller must not use row
    // pointers or references into dataSources after it returns.
    showMenu = [](juce::PopupMenu& menu, juce::Rectangle<int> screenArea) {
        return menu.showMenu(juce::PopupMenu::Options().withTargetScreenArea(screenArea));
    };
    chooseTraceFile = []() -> std::optional<juce::File> {
        juce::FileChooser chooser("Import Trace File",
                                  juce::File::getSpecialLocation(juce::File::userDocumentsDirectory), "*.json", true);
        if (!chooser.browseForFileToOpen())
            return std::nullopt;
        return chooser.getResult();
    };

    tree.setColour(juce::TreeView::backgroundColourId, Layer(1));
    // The root is a mere container: hidden and without indent, it makes its children look like a
    // flat list.
    tree.setRootItemVisible(false);
    tree.setIndentSize(0);
    tree.setRootItem(&root);
    addAndMakeVisible(tree);

    scanningLabel.setText(juce::String(kScanningText) + "...", juce::dontSendNotification);
    scanningLabel.setJustificationType(juce::Justification::centred);
    scanningLabel.setColour(juce::Label::textColourId, Darkened(juce::Colour(theme.primaryColor)));
    scanningLabel.setColour(juce::Label::backgroundColourId, Layer(1));
    addAndMakeVisible(scanningLabel);

    // Three lines of the warning between the title and the list.
    storageLabel.setFont(juce::Font(13.0f));
    storageLabel.setJustificationType(juce::Justification::centred);
    storageLabel.setMinimumHorizontalScale(0.8f);
    storageLabel.setColour(juce::Label::textColourId, juce::Colour(theme.warningColor));
    // Added without being made visible; ShowStorageProblem shows it once there is a text.
    addChildComponent(storageLabel);

    for (juce::TextButton* button : {&samplerButton, &exampleButton, &importButton}) {
        button->setColour(juce::TextButton::buttonColourId, Layer(6));
        button->setColour(juce::TextButton::textColourOffId,
                          juce::Colour(button == &importButton ? theme.secondaryColor : theme.primaryColor));
    }
    for (juce::TextButton* button : {&samplerButton, &exampleButton, &importButton, &goButton}) {
        // A default Colour is fully transparent, which hides the buttons' outline.
        button->setColour(juce::ComboBox::outlineColourId, juce::Colour());
        button->addListener(this);
        addAndMakeVisible(*button);
    }
    // Read before UpdateUIState first replaces the colour, so that the idle look can come back
    // when nothing is selected.
    openButtonIdleColour = goButton.findColour(juce::TextButton::buttonColourId);
    goButton.setEnabled(false);
    startTimer(500);
}

SourceSelectionView::~SourceSelectionView() {
    stopTimer();
    // The tree points at root without owning it. It is detached first, so the rows are deleted
    // while no view refers to them.
    tree.setRootItem(nullptr);
    root.clearSubItems();
}

void SourceSelectionView::Post(std::unique_ptr<UIEvent> event) {
    // The search starts at the parent, so the view itself is never the sink. The event is moved
    // into the first sink found, so the walk has to end there. The sink runs before Post returns.
    for (juce::Component* parent = getParentComponent(); parent != nullptr; parent = parent->getParentComponent()) {
        if (auto* sink = dynamic_cast<EventSink*>(parent)) {
            sink->EventProduced(std::move(event));
            return;
        }
    }
}

TreeViewItemDataSource* SourceSelectionView::GetFirstSelectedRow() const {
    for (int i = 0; i < root.getNumSubItems(); ++i) {
        if (root.getSubItem(i)->isSelected())
            return dynamic_cast<TreeViewItemDataSource*>(root.getSubItem(i));
    }
    return nullptr;
}

void SourceSelectionView::UpdateUIState() {
    bool const selected = tree.getNumSelectedItems() > 0;
    goButton.setEnabled(selected);
    goButton.setColour(juce::TextButton::buttonColourId,
                       selected ? juce::Colour(UITheme::Instance().goodColor) : openButtonIdleColour);
}

void SourceSelectionView::SetDataSources(std::vector<AvailableDataSource> sources) {
    // Sorting has to come before the comparison, which pairs entries by position: the same sources
    // in another order then count as unchanged.
    SortSources(sources);
    if (sources.size() == dataSources.size() &&
        std::equal(sources.begin(), sources.end(), dataSources.begin(),
                   [](AvailableDataSource const& a, AvailableDataSource const& b) { return a.IsSameSource(b); }))
        return;
    dataSources = std::move(sources);

    auto const isListed = [this](AvailableDataSource const& source) {
        return std::any_of(dataSources.begin(), dataSources.end(),
                           [&](AvailableDataSource const& entry) { return entry.IsSameSource(source); });
    };
    // Runs from the last row to the first, because a removal shifts the rows after it: three rows
    // are visited as 2, 1, 0. Rows that stay listed keep their object and with it their selection.
    for (int i = root.getNumSubItems(); i-- > 0;) {
        auto const* row = dynamic_cast<TreeViewItemDataSource const*>(root.getSubItem(i));
        if (row == nullptr || !isListed(row->GetSource()))
            root.removeSubItem(i, true);
    }

    auto const hasRow = [this](AvailableDataSource const& source) {
        for (int i = 0; i < root.getNumSubItems(); ++i) {
            auto const* row = dynamic_cast<TreeViewItemDataSource const*>(root.getSubItem(i));
            if (row != nullptr && row->GetSource().IsSameSource(source))
                return true;
        }
        return false;
    };
    for (size_t i = 0; i < dataSources.size(); ++i) {
        AvailableDataSource const& source = dataSources[i];
        if (!HasRow(source.kind) || hasRow(source))
            continue;
        // The root takes ownership of the row. The index counts sources without a row too, so it
        // need not be the row's position; JUCE appends when it is past the end, and the lookup
        // below is capped at the last row for the same reason.
        root.addSubItem(new TreeViewItemDataSource(*this, source), static_cast<int>(i));
        // A newly found local program is scrolled into view only while nothing is selected, so the
        // list doesn't move away from the user's choice.
        if (source.kind == Kind::LocalApplication && tree.getNumSelectedItems() == 0) {
            if (juce::TreeViewItem* item = root.getSubItem(std::min(static_cast<int>(i), root.getNumSubItems() - 1)))
                tree.scrollToKeepItemVisible(item);
        }
    }
    // Rows added or removed above the selected one may have pushed it out of view.
    if (TreeViewItemDataSource* selected = GetFirstSelectedRow())
        tree.scrollToKeepItemVisible(selected);
    // The column's width follows the widest row, so a changed set of rows needs a new layout.
    resized();
    // The selected row may be among those removed, in which case "GO!" must be disabled again.
    UpdateUIState();
}

void SourceSelectionView::paint(juce::Graphics& g) {
    g.fillAll(Layer(0));
    g.setColour(juce::Colour(UITheme::Instance().primaryColor));
    g.setFont(40.0f);
    g.drawText("Select Source", juce::Rectangle<int>(0, 50, getWidth(), std::max(getHeight() - 50, 0)),
               juce::Justification::centredTop, true);
}

void SourceSelectionView::paintOverChildren(juce::Graphics& g) {
    if (scanningLabel.getWidth() > 0) {
        // Separates the list from the status line. It lies on the tree's last pixel row, so it has
        // to be drawn after the children, or the tree would cover it.
        g.setColour(Layer(6));
        g.fillRect(scanningLabel.getX(), scanningLabel.getY() - 1, scanningLabel.getWidth(), 1);
    }
    ComponentFileDropTarget::paintOverChildren(g);
}

// Stacks the list, status line and buttons in a centred column at least 400 wide, or as wide as
// the view when that is narrower. At 1000 by 700 with short rows the margin is 300, the tree spans
// y 143 to 310, the status line follows to 360, the small buttons start at 370 and 414, and "GO!"
// is 350 by 100 at (325, 545). The clamps keep each size from going below zero in a tiny window.
void SourceSelectionView::resized() {
    int const width = getWidth();
    int const height = getHeight();
    int rowWidth = 0;
    for (int i = 0; i < root.getNumSubItems(); ++i) {
        if (auto const* row = dynamic_cast<TreeViewItemDataSource const*>(root.getSubItem(i)))
            rowWidth = std::max(rowWidth, row->GetDesiredWidth());
    }
    int const listWidth = std::max(rowWidth + getLookAndFeel().getDefaultScrollbarWidth(), 400);
    int const top = std::min(height, 143);
    int const rest = std::max(height - top - 30, 0);
    int const margin = (std::max(width, listWidth) - listWidth) / 2;
    int const column = std::max(width - 2 * margin, 0);
    // "GO!" takes its 150 first and the tree gets what is left, up to 167. At a height of 400,
    // rest is 227 and the tree shrinks to 77.
    int const goHeight = std::min(rest, 150);
    int const spare = std::max(column, 400) - 400;

    // Below the title's 40 points from 50 down.
    storageLabel.setBounds(10, 95, std::max(width - 20, 0), std::max(top - 95, 0));
    // What the column has beyond 400 is left free on both sides, so a column of 500 still gives a
    // centred button 350 wide.
    goButton.setBounds(margin + spare / 2 + 25, top + rest - goHeight + 25,
                       std::max(column - 2 * (spare / 2), 50) - 50, std::max(goHeight - 50, 0));
    tree.setBounds(margin, top, column, std::min(rest - goHeight, 167));
    int const y1 = top + tree.getHeight();
    scanningLabel.setBounds(margin, y1, column, 50);
    int const half = column / 2;
    int const buttonWidth = std::max(half - 20, 0);
    samplerButton.setBounds(margin + 10, y1 + 60, buttonWidth, 24);
    importButton.setBounds(margin + 10 + half, y1 + 60, std::max(column - half - 20, 0), 24);
    exampleButton.setBounds(margin + 10, y1 + 104, buttonWidth, 24);
}

bool SourceSelectionView::WantsFiles(juce::StringArray const& files) {
    // The comparison is case-sensitive: "a.json" is taken, "a.JSON" is not.
    return files.size() == 1 && (files[0].endsWith(".json") || files[0].endsWith(".vtr"));
}

void SourceSelectionView::filesDropped(juce::StringArray const& files, int x, int y) {
    ComponentFileDropTarget::filesDropped(files, x, y);
    if (!WantsFiles(files))
        return;
    // WantsFiles has left exactly one path with one of two endings, so whatever isn't ".json" here
    // is ".vtr".
    if (files[0].endsWith(".json")) {
        ImportTrace(juce::File(files[0]));
        return;
    }
    // A saved session opens as when it is chosen in the list.
    Post(std::make_unique<SelectionCompleted>(
        AvailableDataSource(Kind::SavedTrace, File(String(files[0].toStdString())))));
}

void SourceSelectionView::ImportTrace(juce::File const& file) {
    AvailableDataSource const import = MakeImport(file);
    dataSources.push_back(import);
    // Passes a copy of the list that already holds the import. If sorting leaves the order as it
    // was, the call returns early, which loses nothing because an import has no row.
    SetDataSources(dataSources);
    Post(std::make_unique<SelectionCompleted>(import));
}

void SourceSelectionView::SetExampleRunning(bool running) {
    exampleRunning = running;
    juce::String const text = exampleRunning ? "Stop Example" : "Launch Example";
    if (exampleButton.getButtonText() != text)
        exampleButton.setButtonText(text);
}

void SourceSelectionView::ShowNotice(juce::String text) {
    // While this is not empty, timerCallback returns at once and can't overwrite the notice.
    notice = std::move(text);
    // The scanning text leaves a left border on the label, which would push a centred notice to
    // the right.
    scanningLabel.setBorderSize(juce::BorderSize<int>(0));
    scanningLabel.setJustificationType(juce::Justification::centred);
    scanningLabel.setColour(juce::Label::textColourId, juce::Colour(UITheme::Instance().warningColor));
    scanningLabel.setText(notice, juce::dontSendNotification);
}

void SourceSelectionView::ShowStorageProblem(juce::String text) {
    storageLabel.setText(text, juce::dontSendNotification);
    storageLabel.setVisible(text.isNotEmpty());
}

void SourceSelectionView::ClearNotice() {
    if (notice.isEmpty())
        return;
    notice.clear();
    // timerCallback sets the text, border and justification but not the colour, so the normal
    // colour is restored here.
    scanningLabel.setColour(juce::Label::textColourId, Darkened(juce::Colour(UITheme::Instance().primaryColor)));
    // Called directly so that the discovery's status is back at once, not at the next tick.
    timerCallback();
}

void SourceSelectionView::buttonClicked(juce::Button* button) {
    // Comes before any Post: the sink runs inside Post, and a notice it shows in answer to this
    // click must not be cleared.
    ClearNotice();
    if (button == &samplerButton) {
        Post(std::make_unique<LaunchSampler>());
    } else if (button == &exampleButton) {
        Post(std::make_unique<ToggleExampleRunning>());
        SetExampleRunning(!exampleRunning);
    } else if (button == &importButton) {
        // Copies: a refresh may replace the list while the menu is open.
        std::vector<AvailableDataSource> recent;
        std::copy_if(dataSources.begin(), dataSources.end(), std::back_inserter(recent),
                     [](AvailableDataSource const& source) { return source.kind == Kind::ImportedTrace; });
        if (!recent.empty()) {
            juce::PopupMenu menu;
            menu.addItem(1, "Browse");
            menu.addSeparator();
            // Item ids start at 2, since 0 means dismissed and 1 is "Browse". With three imports
            // the ids are 2 to 4, and a choice of 3 opens recent[1].
            for (size_t i = 0; i < recent.size(); ++i)
                menu.addItem(static_cast<int>(i) + 2, juce::String::fromUTF8(recent[i].file.GetPath().GetCString()));
            juce::Rectangle<int> const buttonArea = importButton.getScreenBounds();
            int const chosen = showMenu(menu, buttonArea.withHeight(1));
            if (chosen == 0)
                return;
            if (chosen >= 2 && static_cast<size_t>(chosen - 2) < recent.size()) {
                Post(std::make_unique<SelectionCompleted>(recent[static_cast<size_t>(chosen - 2)]));
                return;
            }
        }
        // Reached when there are no imports yet or "Browse" was chosen. A cancelled file dialog
        // gives no value, and nothing is posted.
        if (std::optional<juce::File> const chosen = chooseTraceFile())
            ImportTrace(*chosen);
    } else if (button == &goButton) {
        if (TreeViewItemDataSource const* row = GetFirstSelectedRow())
            Post(std::make_unique<SelectionCompleted>(row->GetSource()));
    }
}

void SourceSelectionView::timerCallback() {
    // The first case that applies wins: a notice, then a discovery problem, then refused programs,
    // then the scanning text. With networking off, problems and refusals aren't shown.
    if (notice.isNotEmpty())
        return;
    if (networkingEnabled && discoveryProblem.isNotEmpty()) {
        scanningLabel.setBorderSize(juce::BorderSize<int>(0));
        scanningLabel.setJustificationType(juce::Justification::centred);
        scanningLabel.setText(discoveryProblem, juce::dontSendNotification);
    } else if (networkingEnabled && refusedPrograms > 0) {
        scanningLabel.setBorderSize(juce::BorderSize<int>(0));
        scanningLabel.setJustificationType(juce::Justification::centred);
        scanningLabel.setText("Discovery list full: " + juce::String(refusedPrograms) +
                                  (refusedPrograms == 1 ? " more program is not listed" : " more programs are not listed"),
                              juce::dontSendNotification);
    } else if (networkingEnabled) {
        // The words stay where the text with three full stops would put them.
        int const fullWidth = static_cast<int>(
            std::ceil(scanningLabel.getFont().getStringWidthFloat(juce::String(kScanningText) + "...")));
        // The left border centres the full text and stays fixed while the dots grow to the right:
        // a label 400 wide and a text of 240 give a border of 80.
        scanningLabel.setBorderSize(juce::BorderSize<int>(0, (scanningLabel.getWidth() - fullWidth) / 2, 0, 0));
        scanningLabel.setJustificationType(juce::Justification::centredLeft);
        // Shows 0, 1, 2, 3 dots and starts again, a cycle of two seconds at the timer's 500 ms.
        scanningLabel.setText(juce::String(kScanningText) + juce::String::repeatedString(".", scanStep % 4),
                              juce::dontSendNotification);
        ++scanStep;
    } else {
        scanningLabel.setBorderSize(juce::BorderSize<int>(0));
        scanningLabel.setJustificationType(juce::Justification::centred);
        scanningLabel.setText("Networking Disabled", juce::dontSendNotification);
    }
}

void SourceSelectionView::ItemSelectionChanged() {
    ClearNotice();
    UpdateUIState();
}

bool SourceSelectionView::keyPressed(juce::KeyPress const& key) {
    // Return counts only while the list has the focus and a row is selected; otherwise false
    // leaves the key to other handlers.
    if (key != juce::KeyPress::returnKey || !tree.hasKeyboardFocus(true) || GetFirstSelectedRow() == nullptr)
        return false;
    ItemDoubleClicked();
    return true;
}

void SourceSelectionView::TreeViewNoFileDrag::paintOverChildren(juce::Graphics& g) {
    // The argument true includes the tree's child components, which may hold the focus in its
    // place.
    if (hasKeyboardFocus(true))
        LookAndFeel::DrawFocusRing(g, getLocalBounds());
}

void SourceSelectionView::ItemDoubleClicked() {
    // Also the path of the Return key. "GO!" is enabled by UpdateUIState while a row is selected,
    // so this follows the same rule as a click on it.
    if (!goButton.isEnabled())
        return;
    if (TreeViewItemDataSource const* row = GetFirstSelectedRow())
        Post(std::make_unique<SelectionCompleted>(row->GetSource()));
}

void SourceSelectionView::ItemMenuRequested() {
    TreeViewItemDataSource const* row = GetFirstSelectedRow();
    if (row == nullptr || row->GetSource().kind != Kind::SavedTrace)
        return;
    // The row may go in a refresh while the menu is open: only the copy is used after it.
    File const trace = row->GetSource().file;
    juce::PopupMenu menu;
    menu.addItem(1, "Delete");
    // A one-pixel target at the pointer makes the menu open where the user clicked.
    juce::Point<int> const mouse = juce::Desktop::getMousePosition();
    if (showMenu(menu, juce::Rectangle<int>(mouse.x, mouse.y, 1, 1)) != 1)
        return;
    DeleteSavedTrace(trace);
    Post(std::make_unique<TraceFileDeleted>(trace.GetPath()));
}

bool SourceSelectionView::DeleteSavedTrace(File const& trace) const {
    namespace fs = std::filesystem;
    // Normalising works on the text alone and folds inner "..": "/t/a/../../x" becomes "/x", so a
    // path can't leave the folder halfway through.
    fs::path const folder = fs::path(tracesFolder.GetSTDPath()).lexically_normal();
    fs::path const target = fs::path(trace.GetSTDPath()).lexically_normal();
    fs::path const relative = target.lexically_relative(folder);
    // For the folder "/t", "/t/a/b.vtr" gives "a/b.vtr" and passes; "/x" gives "../x" and "/t"
    // itself gives ".", and both are refused. Checking the first part is enough, since a
    // normalised relative path has its ".." at the front. An absolute path against a relative one
    // gives an empty result, also refused.
    bool inside = !tracesFolder.IsEmpty() && !relative.empty() && *relative.begin() != ".." &&
                  relative != "." && !relative.is_absolute();
    // No link below the traces folder: deleting through one would delete elsewhere.
    fs::path walked = folder;
    // Checks each step down to the target itself: "/t/a", then "/t/a/b.vtr". The traces folder is
    // not checked, so it may be a link.
    for (fs::path const& part : relative) {
        if (!inside || part.empty())
            break;
        walked /= part;
        std::error_code error;
        // symlink_status looks at the link itself and doesn't follow it. A part that doesn't exist
        // is no link, so it passes here and is left to DeleteFile.
        if (fs::is_symlink(fs::symlink_status(walked, error)))
            inside = false;
    }
    if (!inside) {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, ": Not deleting '", trace.GetPath(),
                                 "', which is not a saved trace in '", tracesFolder.GetPath(), "'.");
        return false;
    }
    return trace.DeleteFile();
}

}  // namespace kesh

/*
 * Keeps the viewer's settings and turns them into XML attributes and child elements and back. The
 * constructor sets defaults without reading the file; Deserialize fills the object from an
 * element, and Save writes all of it to the file the object was made with. Changes to the ignored
 * adapters and the recent traces go through methods that save at once. A separate check refuses
 * cache folders that are, or contain, folders holding the user's own files, or that are reached
 * through a link.
 */
#include "viewer/ui/AppConfig.h"

#include "kesh-gui/XMLValues.h"

#include "kesh-core/ProductInfo.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>

namespace kesh {
namespace {

// These names are the stored form of each channel, so renaming one would break the match with
// configuration files already written.
constexpr std::array<EnumName<AutoUpdateChannel>, 4> kChannelNames{{
    {AutoUpdateChannel::NIGHTLY, "NIGHTLY"},
    {AutoUpdateChannel::ALPHA, "ALPHA"},
    {AutoUpdateChannel::BETA, "BETA"},
    {AutoUpdateChannel::RELEASE, "RELEASE"},
}};

// Falls back to the viewer's own product data when no current product is set, so that the default
// paths and the version have a source either way.
ProductInfo const& GetProduct() {
    return ProductInfo::HasCurrent() ? ProductInfo::GetCurrent() : ProductInfo::GetViewer();
}

// Insets the primary display's user area by a tenth on each side: 1920 by 1080 at the origin gives
// 1536 by 864 at (192, 108). Without a display the bounds are empty.
juce::Rectangle<int> GetDefaultWindowBounds() {
    juce::Displays::Display const* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    if (display == nullptr)
        return {};
    juce::Rectangle<int> const area = display->userArea;
    auto const insetX = static_cast<int>(static_cast<float>(area.getWidth()) * 0.1f);
    auto const insetY = static_cast<int>(static_cast<float>(area.getHeight()) * 0.1f);
    return {area.getX() + insetX, area.getY() + insetY, std::max(area.getWidth() - 2 * insetX, 0),
            std::max(area.getHeight() - 2 * insetY, 0)};
}

void WriteBool(tinyxml2::XMLElement& element, char const* name, bool value, bool onlyIfDifferent, bool defaultValue) {
    if (!onlyIfDifferent || value != defaultValue)
        element.SetAttribute(name, value);
}

// The default goes in first because QueryBoolAttribute leaves the value alone when the attribute
// is missing or is no boolean; its error result can then be ignored.
void ReadBool(tinyxml2::XMLElement const& element, char const* name, bool& value, bool defaultValue) {
    value = defaultValue;
    element.QueryBoolAttribute(name, &value);
}

}  // namespace

// The unnamed argument just selects this overload by its type.
std::span<EnumName<AutoUpdateChannel> const> GetEnumNames(AutoUpdateChannel) {
    return kChannelNames;
}

AppConfig::AppConfig(File configFile)
    : file(std::move(configFile)),
      windowBounds(GetDefaultWindowBounds()),
      cacheFolder(File::GetSpecialLocation(SpecialFileLocation::UserCaches)
                      .GetChildFile(GetProduct().companyName + "/" + GetProduct().productName + "/")) {}

// Writes into `element`, whose document owns the new child elements. With onlyIfDifferent, values
// equal to those in `defaults` are left out, so reading them back needs the same defaults.
void AppConfig::Serialize(tinyxml2::XMLElement& element, bool onlyIfDifferent, AppConfig const& defaults) const {
    tinyxml2::XMLDocument& document = *element.GetDocument();
    // The version written is that of the running program, not the `version` member, which holds
    // what was last read.
    Version const& running = GetProduct().version;
    if (!onlyIfDifferent || !(running == defaults.version)) {
        tinyxml2::XMLElement* versionElement = document.NewElement("Version");
        WriteTo(*versionElement, running, onlyIfDifferent, defaults.version);
        element.InsertEndChild(versionElement);
    }
    WriteTo(element, "WindowBounds", windowBounds, onlyIfDifferent, defaults.windowBounds);
    WriteBool(element, "windowMaximized", windowMaximized, onlyIfDifferent, defaults.windowMaximized);
    WriteBool(element, "clearCacheOnShutdown", clearCacheOnShutdown, onlyIfDifferent, defaults.clearCacheOnShutdown);
    WriteTo(element, "cacheFolder", cacheFolder, onlyIfDifferent, defaults.cacheFolder);
    WriteBool(element, "networkingEnabled", networkingEnabled, onlyIfDifferent, defaults.networkingEnabled);
    for (String const& adapter : ignoredAdapters) {
        tinyxml2::XMLElement* entry = document.NewElement("IgnoredAdapter");
        WriteTo(*entry, "id", adapter, onlyIfDifferent, String());
        element.InsertEndChild(entry);
    }
    WriteTo(element, "feedbackUserName", feedbackUserName, onlyIfDifferent, defaults.feedbackUserName);
    WriteTo(element, "feedbackEmail", feedbackEmail, onlyIfDifferent, defaults.feedbackEmail);
    // Written whenever it is set, even if it equals the default; when empty it is left out, and
    // reading then yields the default endpoint.
    if (!feedbackEndpoint.IsEmpty())
        element.SetAttribute("feedbackEndpoint", feedbackEndpoint.GetCString());
    // Traces that are gone from disk are left out of the file but stay in the list in memory.
    for (File const& trace : recentTraceFiles) {
        if (!trace.Exists())
            continue;
        tinyxml2::XMLElement* entry = document.NewElement("RecentTraceFile");
        WriteTo(*entry, "path", trace.GetPath(), onlyIfDifferent, String());
        element.InsertEndChild(entry);
    }
    if (!onlyIfDifferent || autoUpdateChannel != defaults.autoUpdateChannel)
        element.SetAttribute("autoUpdateChannel", GetEnumName(autoUpdateChannel));
    // This switch and the next are written when on, whatever onlyIfDifferent says. Their absence
    // means off, which is why Deserialize reads them with false and not with the defaults.
    if (instrumentSelf)
        element.SetAttribute("instrumentSelf", true);
    if (showStats)
        element.SetAttribute("showStats", true);
}

// Takes each setting from the element, or from `defaults` where the element lacks it. The object
// changes in one step at the end.
void AppConfig::Deserialize(tinyxml2::XMLElement const& element, AppConfig const& defaults) {
    // Read into a copy first: `defaults` may be this very object.
    AppConfig read = defaults;
    if (tinyxml2::XMLElement const* versionElement = element.FirstChildElement("Version")) {
        ReadFrom(*versionElement, "major", read.version.major, defaults.version.major);
        ReadFrom(*versionElement, "minor", read.version.minor, defaults.version.minor);
        ReadFrom(*versionElement, "micro", read.version.micro, defaults.version.micro);
        ReadFrom(*versionElement, "releaseType", read.version.releaseType, defaults.version.releaseType);
    }
    ReadFrom(element, "WindowBounds", read.windowBounds, defaults.windowBounds);
    ReadBool(element, "windowMaximized", read.windowMaximized, defaults.windowMaximized);
    ReadBool(element, "clearCacheOnShutdown", read.clearCacheOnShutdown, defaults.clearCacheOnShutdown);
    // The folder is read as text, with the default's path as fallback, and then made into a File.
    String cacheFolderText;
    ReadFrom(element, "cacheFolder", cacheFolderText, defaults.cacheFolder.GetPath());
    read.cacheFolder = File(cacheFolderText);
    ReadBool(element, "networkingEnabled", read.networkingEnabled, defaults.networkingEnabled);
    // The copy starts with the entries of `defaults`; without clearing, the entries read here
    // would be added to them. A file without any entries therefore gives an empty list.
    read.ignoredAdapters.clear();
    for (tinyxml2::XMLElement const* entry : GetChildElements(element, "IgnoredAdapter")) {
        String id;
        ReadFrom(*entry, "id", id, String());
        // An entry without an id reads as empty and is dropped.
        if (!id.IsEmpty())
            read.ignoredAdapters.push_back(std::move(id));
    }
    ReadFrom(element, "feedbackUserName", read.feedbackUserName, defaults.feedbackUserName);
    ReadFrom(element, "feedbackEmail", read.feedbackEmail, defaults.feedbackEmail);
    ReadFrom(element, "feedbackEndpoint", read.feedbackEndpoint, defaults.feedbackEndpoint);
    read.recentTraceFiles.clear();
    for (tinyxml2::XMLElement const* entry : GetChildElements(element, "RecentTraceFile")) {
        String path;
        ReadFrom(*entry, "path", path, String());
        File const trace(path);
        // Checked again on reading, since a trace may have been deleted after the file was
        // written. The stored order, newest first, is kept.
        if (!path.IsEmpty() && trace.Exists())
            read.recentTraceFiles.push_back(trace);
    }
    ReadFrom(element, "autoUpdateChannel", read.autoUpdateChannel, defaults.autoUpdateChannel);
    ReadBool(element, "instrumentSelf", read.instrumentSelf, false);
    ReadBool(element, "showStats", read.showStats, false);
    // The copy took over the file of `defaults`. Putting this object's own file back keeps a later
    // Save from writing to the other one.
    read.file = file;
    *this = std::move(read);
}

File AppConfig::GetTracesFolder() {
    return GetProduct().GetDocumentsFolder().GetChildFile("Traces/");
}

// Compares paths as normalised text, so "/data/x/../cache/" is treated as "/data/cache". An empty
// path and the root are refused.
bool AppConfig::IsSafeCacheFolder(File const& folder) {
    if (folder.IsEmpty())
        return false;
    std::filesystem::path const path = std::filesystem::path(folder.GetSTDPath()).lexically_normal();
    std::string text = path.string();
    // Trailing slashes go, so that equal folders have equal text; the length test keeps "/" itself
    // for the check below.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    if (text == "/" || text.empty())
        return false;
    // Neither the folder nor an ancestor of it may be the home or the traces folder.
    auto const isSameOrAncestorOf = [&](File const& other) {
        std::string otherText = std::filesystem::path(other.GetSTDPath()).lexically_normal().string();
        while (otherText.size() > 1 && otherText.back() == '/')
            otherText.pop_back();
        // The added slash limits the match to whole folder names: "/home/me" is an ancestor of
        // "/home/me/Documents", but "/home/m" is not.
        return otherText == text || otherText.starts_with(text + "/");
    };
    // The home folder is taken as the parent of the documents folder. With "/home/me/Documents",
    // both "/home/me" and "/home" are refused, while "/home/me/.cache/app" passes this step.
    if (isSameOrAncestorOf(File::GetSpecialLocation(SpecialFileLocation::UserDocuments).GetParentFolder()) ||
        isSameOrAncestorOf(GetTracesFolder()))
        return false;
    // No link anywhere on the path: deleting through one would delete elsewhere.
    std::filesystem::path walked;
    // Tests each prefix in turn: for "/a/b" these are "/", "/a" and "/a/b".
    for (std::filesystem::path const& part : std::filesystem::path(text)) {
        walked /= part;
        std::error_code error;
        // symlink_status examines the link itself instead of its target. A part that does not
        // exist is no link, so a folder yet to be created can pass.
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(walked, error)))
            return false;
    }
    return true;
}

// Everything is written, so the defaults do not decide what is left out and the object can stand
// in for them.
bool AppConfig::Save() const {
    return SerializeToFile(*this, file, "AppConfig", false, *this);
}

// Ignoring an adapter twice, or clearing one that is not listed, leaves the list as it was; the
// configuration is saved in either case.
void AppConfig::SetAdapterIgnored(String const& adapterID, bool ignored) {
    auto const found = std::find_if(ignoredAdapters.begin(), ignoredAdapters.end(),
                                    [&](String const& id) { return id.GetView() == adapterID.GetView(); });
    if (ignored && found == ignoredAdapters.end())
        ignoredAdapters.push_back(adapterID);
    else if (!ignored && found != ignoredAdapters.end())
        ignoredAdapters.erase(found);
    Save();
}

void AppConfig::AddRecentTraceImport(File const& traceFile) {
    // Removing an earlier entry first keeps each trace in the list once and moves a reopened one
    // to the front.
    ForgetRecentTraceImport(traceFile);
    recentTraceFiles.insert(recentTraceFiles.begin(), traceFile);
    // One insertion adds one entry, so dropping the last, which is the oldest, brings a full list
    // back to its limit.
    if (recentTraceFiles.size() > kMaxRecentTraceFiles)
        recentTraceFiles.pop_back();
    Save();
}

// A trace that is not listed causes no write.
void AppConfig::ForgetRecentTraceImport(File const& traceFile) {
    auto const found = std::find(recentTraceFiles.begin(), recentTraceFiles.end(), traceFile);
    if (found == recentTraceFiles.end())
        return;
    recentTraceFiles.erase(found);
    Save();
}

}  // namespace kesh

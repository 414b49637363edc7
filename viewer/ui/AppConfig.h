#pragma once

#include "kesh-codec/Codecs/XML/XMLCodec.h"
#include "kesh-core/EnumNames.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"
#include "kesh-core/Version.h"

#include <juce_graphics/juce_graphics.h>

#include <boost/container/small_vector.hpp>
#include <tinyxml2.h>

#include <cstdint>
#include <memory>
#include <span>

namespace kesh {

// Which feed the software updater follows; stored by name.
enum class AutoUpdateChannel : int32_t { NIGHTLY = 0, ALPHA = 1, BETA = 2, RELEASE = 3 };
std::span<EnumName<AutoUpdateChannel> const> GetEnumNames(AutoUpdateChannel);

// The user's settings of the viewer, kept in "AppConfig.xml" in the product's application
// data folder: read at start-up, written at shutdown and after every change made through
// the functions below or the preferences pages. A plain record whose users read and write
// the fields directly. Main thread only.
class AppConfig {
public:
    // Every default. The window bounds come from the primary display's user area inset by
    // a tenth of its size on every side, so the windowing system must be up.
    explicit AppConfig(File configFile);

    // Writes every field into the element; with `onlyIfDifferent`, values equal to those of
    // `defaults` are left out (the lists, "instrumentSelf" and "showStats" follow their own
    // rules). The Version element records the running program's version.
    void Serialize(tinyxml2::XMLElement& element, bool onlyIfDifferent, AppConfig const& defaults) const;
    // Reads every field back; a missing or unreadable value takes that of `defaults`, but
    // "instrumentSelf" and "showStats" become false. Recent traces that no longer exist are
    // dropped.
    void Deserialize(tinyxml2::XMLElement const& element, AppConfig const& defaults);

    // Adds the adapter to the ignored ones (once) or takes it out; saves either way.
    void SetAdapterIgnored(String const& adapterID, bool ignored);
    // Moves or puts the file at the front of the recent imports, keeps at most eight, saves.
    void AddRecentTraceImport(File const& traceFile);
    // Takes the file out of the recent imports and saves; nothing when it isn't listed.
    void ForgetRecentTraceImport(File const& traceFile);
    // Writes the whole file; false (and a warning from the file layer) when it can't.
    bool Save() const;

    // Whether a folder may serve as the cache folder, whose whole content the viewer deletes
    // at exit: not empty, not "/", not the home folder or one of its ancestors, not the traces
    // folder or one of its ancestors, and no symbolic link on its path. The preferences and
    // the clean-up at exit ask this first.
    static bool IsSafeCacheFolder(File const& folder);
    // The folder where saved sessions go: "Traces/" in the product's documents folder.
    static File GetTracesFolder();

    static constexpr size_t kMaxRecentTraceFiles = 8;

    File file;
    Version version{0, 1, 0, ReleaseType::RELEASE};
    juce::Rectangle<int> windowBounds;
    bool windowMaximized = false;
    bool clearCacheOnShutdown = true;
    File cacheFolder;
    bool networkingEnabled = true;
    boost::container::small_vector<String, 4> ignoredAdapters;
    String feedbackUserName;
    String feedbackEmail;
    // Where the feedback page posts its form: empty in this build, so feedback goes nowhere
    // unless the user's file names an endpoint; written only when set.
    String feedbackEndpoint;
    // Newest first.
    boost::container::small_vector<File, kMaxRecentTraceFiles> recentTraceFiles;
    AutoUpdateChannel autoUpdateChannel = AutoUpdateChannel::RELEASE;
    bool instrumentSelf = false;
    bool showStats = false;
};

// The object's Serialize into a new document with one root element of that name, written
// as the whole content of the file; false when the file can't be written.
template <typename T>
bool SerializeToFile(T const& object, File const& file, char const* rootName, bool onlyIfDifferent, T const& defaults) {
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement(rootName);
    document.InsertEndChild(root);
    object.Serialize(*root, onlyIfDifferent, defaults);
    String const text = XMLToString(document);
    return file.ReplaceContents(text.GetCString(), text.GetNumBytes());
}

// The object's Deserialize from the first element of the file, whatever its name; false
// (with the codec's error line) when the file can't be read or holds no element.
template <typename T>
bool DeserializeFromFile(T& object, File const& file, T const& defaults) {
    std::unique_ptr<tinyxml2::XMLDocument> const document = FileToXML(file);
    tinyxml2::XMLElement const* root = document ? document->FirstChildElement() : nullptr;
    if (root == nullptr)
        return false;
    object.Deserialize(*root, defaults);
    return true;
}

}  // namespace kesh

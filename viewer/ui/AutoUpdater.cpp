#include "viewer/ui/AutoUpdater.h"

#include "kesh-codec/Codecs/XML/XMLCodec.h"
#include "kesh-core/Logging/Logger.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <tinyxml2.h>

namespace kesh {
namespace {

constexpr char const* kNotAvailable = "Software updates are not available in this build.";

char const* GetChannelPath(AutoUpdateChannel channel) {
    switch (channel) {
    case AutoUpdateChannel::NIGHTLY:
        return "1_develop/appcast";
    case AutoUpdateChannel::ALPHA:
        return "2_test/appcast";
    case AutoUpdateChannel::BETA:
        return "3_acceptance/appcast";
    case AutoUpdateChannel::RELEASE:
        return "4_production/appcast";
    }
    return "";
}

}  // namespace

AutoUpdater::AutoUpdater(File settingsFile, String updateServer)
    : showMessage([](String const& text) {
          juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::InfoIcon, "Check for Updates",
                                                 juce::String::fromUTF8(text.GetCString()));
      }),
      settings(std::move(settingsFile)),
      server(std::move(updateServer)) {}

bool AutoUpdater::ApplicationFinishedLaunching(AutoUpdateChannel channel) {
    feedAddress = CreateAppcastURL(channel);
    return true;
}

String AutoUpdater::CreateAppcastURL(AutoUpdateChannel channel) const {
    return server + GetChannelPath(channel) + "_dmg" + ".xml";
}

void AutoUpdater::CheckForUpdates() {
    Logger::Instance().Print(LogLevel::Info, kNotAvailable);
    if (showMessage)
        showMessage(kNotAvailable);
}

bool AutoUpdater::AutomaticallyChecksForUpdates() const {
    if (!settings.Exists())
        return false;
    std::unique_ptr<tinyxml2::XMLDocument> const document = FileToXML(settings);
    tinyxml2::XMLElement const* root = document ? document->FirstChildElement() : nullptr;
    return root != nullptr && root->BoolAttribute("automaticallyChecks", false);
}

void AutoUpdater::SetAutomaticallyChecksForUpdates(bool automatic) {
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("AutoUpdater");
    root->SetAttribute("automaticallyChecks", automatic);
    document.InsertEndChild(root);
    String const text = XMLToString(document);
    settings.ReplaceContents(text.GetCString(), text.GetNumBytes());
}

}  // namespace kesh

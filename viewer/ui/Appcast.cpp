/*
 * Turns the text of an update feed into the newest version it offers and the link to download it,
 * or into the reason why the feed can't be used. Appcast::Read walks the items in document order,
 * takes their fields through helpers that ignore namespace prefixes, and ranks the versions with
 * FeedVersion. One unusable item ends the reading, so callers must look at `reading` before they
 * use the other fields.
 */
#include "viewer/ui/Appcast.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstring>

namespace kesh {
namespace {

constexpr size_t kMaxVersionNumbers = 4;
// Nine digits reach at most 999999999, which fits a uint32_t, so Parse needs no overflow check.
constexpr size_t kMaxDigits = 9;

// The name without its namespace prefix ("x:version" -> "version").
std::string_view LocalName(char const* name) {
    std::string_view const full(name != nullptr ? name : "");
    size_t const colon = full.rfind(':');
    return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// Looks at direct children only; the first match wins, even when its text is empty.
tinyxml2::XMLElement const* FindChild(tinyxml2::XMLElement const& parent, std::string_view localName) {
    for (tinyxml2::XMLElement const* child = parent.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (LocalName(child->Name()) == localName)
            return child;
    }
    return nullptr;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr)
        text.remove_prefix(1);
    while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr)
        text.remove_suffix(1);
    return text;
}

std::string ChildText(tinyxml2::XMLElement const& parent, std::string_view localName) {
    tinyxml2::XMLElement const* child = FindChild(parent, localName);
    // GetText gives null for an element without text. A missing child and an empty one both end up
    // as the empty string, which Read treats as absent.
    char const* text = child != nullptr ? child->GetText() : nullptr;
    return std::string(Trim(text != nullptr ? text : ""));
}

std::string AttributeByLocalName(tinyxml2::XMLElement const* element, std::string_view localName) {
    // Read passes the enclosure on without checking that the item has one.
    if (element == nullptr)
        return std::string();
    for (tinyxml2::XMLAttribute const* attribute = element->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next()) {
        if (LocalName(attribute->Name()) == localName)
            return std::string(Trim(attribute->Value()));
    }
    return std::string();
}

bool IsWebAddress(std::string_view link) {
    for (std::string_view const scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (link.size() > scheme.size() && link.substr(0, scheme.size()) == scheme &&
            link.find_first_of(" \t\r\n") == std::string_view::npos)
            return true;
    }
    return false;
}

}  // namespace

// Strips the suffix, then reads number by number: "2.10-beta" gives rank 1 and the numbers 2 and
// 10.
std::optional<FeedVersion> FeedVersion::Parse(std::string_view text) {
    FeedVersion version;
    for (auto const& [suffix, rank] : {std::pair<std::string_view, int>{"-alpha", 0}, {"-beta", 1}}) {
        // The suffix must leave at least one character, so "-beta" alone isn't stripped and fails
        // at the digit test below.
        if (text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
            text.remove_suffix(suffix.size());
            version.releaseRank = rank;
            break;
        }
    }
    size_t start = 0;
    while (true) {
        // At the last number find gives npos, which min turns into the text's length. A trailing
        // point, as in "2.", leaves an empty number and is refused.
        size_t const end = std::min(text.find('.', start), text.size());
        std::string_view const number = text.substr(start, end - start);
        if (number.empty() || number.size() > kMaxDigits || version.numbers.size() == kMaxVersionNumbers)
            return std::nullopt;
        uint32_t value = 0;
        for (char const digit : number) {
            if (digit < '0' || digit > '9')
                return std::nullopt;
            value = value * 10 + static_cast<uint32_t>(digit - '0');
        }
        version.numbers.push_back(value);
        if (end == text.size())
            return version;
        start = end + 1;
    }
}

// The rank decides only between equal numbers: "2.1-beta" against "2.1.0" compares 2, 1, 0 on both
// sides, then gives 1 - 2 = -1, older.
int FeedVersion::Compare(FeedVersion const& other) const {
    size_t const count = std::max(numbers.size(), other.numbers.size());
    for (size_t index = 0; index < count; ++index) {
        uint32_t const mine = index < numbers.size() ? numbers[index] : 0;
        uint32_t const theirs = index < other.numbers.size() ? other.numbers[index] : 0;
        if (mine != theirs)
            return mine < theirs ? -1 : 1;
    }
    return releaseRank - other.releaseRank;
}

Appcast Appcast::Read(std::string_view text) {
    Appcast appcast;
    tinyxml2::XMLDocument document;
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
        return appcast;
    // From here on the text is known to be XML; this stays the answer unless an item turns out
    // usable or faulty.
    appcast.reading = Reading::NoItems;
    tinyxml2::XMLElement const* root = document.RootElement();
    tinyxml2::XMLElement const* channel =
        root != nullptr && LocalName(root->Name()) == "rss" ? FindChild(*root, "channel") : nullptr;
    if (channel == nullptr)
        return appcast;

    std::optional<FeedVersion> newest;
    for (tinyxml2::XMLElement const* item = channel->FirstChildElement(); item != nullptr;
         item = item->NextSiblingElement()) {
        if (LocalName(item->Name()) != "item")
            continue;
        tinyxml2::XMLElement const* enclosure = FindChild(*item, "enclosure");
        std::string version = ChildText(*item, "version");
        if (version.empty())
            version = AttributeByLocalName(enclosure, "version");
        std::string link = AttributeByLocalName(enclosure, "url");
        if (link.empty())
            link = ChildText(*item, "link");
        if (version.empty() || link.empty()) {
            appcast.reading = Reading::MissingFields;
            appcast.offending = ChildText(*item, "title");
            return appcast;
        }
        std::optional<FeedVersion> const parsed = FeedVersion::Parse(version);
        if (!parsed) {
            appcast.reading = Reading::BadVersion;
            appcast.offending = version;
            return appcast;
        }
        if (!IsWebAddress(link)) {
            appcast.reading = Reading::BadLink;
            appcast.offending = link;
            return appcast;
        }
        // Strictly greater, so of two equal versions the first in the feed keeps its link.
        if (!newest || parsed->Compare(*newest) > 0) {
            newest = parsed;
            appcast.version = version;
            appcast.link = link;
        }
    }
    if (newest)
        appcast.reading = Reading::Newest;
    return appcast;
}

}  // namespace kesh

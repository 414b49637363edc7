#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesh {

// A version number of an update feed: one to four decimal numbers separated by points
// ("2", "2.1.0"), optionally followed by "-alpha" or "-beta", which come before the release
// of the same numbers. Missing numbers count as 0 ("2.1" equals "2.1.0").
struct FeedVersion {
    // Empty for any other text.
    static std::optional<FeedVersion> Parse(std::string_view text);
    // Negative, zero or positive as this is older than, equal to or newer than `other`.
    int Compare(FeedVersion const& other) const;

    std::vector<uint32_t> numbers;
    // 0 alpha, 1 beta, 2 release.
    int releaseRank = 2;
};

// An update feed read as an appcast: an RSS document ("rss", then "channel") whose "item"s
// each name a version and a download link. An item's version is the text of its child whose
// name, without a namespace prefix, is "version", else the attribute of that name on its
// "enclosure"; its link is the enclosure's "url", else the text of its "link". Only http and
// https links are taken. Pure; any thread.
class Appcast {
public:
    enum class Reading {
        Newest,         // `version` and `link` hold the newest item's
        NotXML,         // the text does not parse as XML
        NoItems,        // not an RSS channel, or one without items
        MissingFields,  // an item has no version or no link; `offending` is the item's title
        BadVersion,     // an item's version does not parse; `offending` is that text
        BadLink,        // an item's link is not an http or https address; `offending` is that link
    };

    static Appcast Read(std::string_view text);

    Reading reading = Reading::NotXML;
    std::string version;
    std::string link;
    std::string offending;
};

}  // namespace kesh

// Update feeds as the updater reads them: any bytes give one reading and never a crash; a
// feed read as valid names a version that parses and an http or https link, and reads the
// same again. Version texts compare equal to themselves and in reverse order reversed.
#include "fuzz/FuzzSupport.h"
#include "viewer/ui/Appcast.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using kesh::Appcast;
    using kesh::FeedVersion;
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    Appcast const appcast = Appcast::Read(text);
    if (appcast.reading == Appcast::Reading::Newest) {
        KESH_FUZZ_CHECK(FeedVersion::Parse(appcast.version).has_value());
        KESH_FUZZ_CHECK(appcast.link.starts_with("http://") || appcast.link.starts_with("https://"));
        Appcast const again = Appcast::Read(text);
        KESH_FUZZ_CHECK(again.version == appcast.version && again.link == appcast.link);
    }

    // The input's halves as two version texts.
    std::optional<FeedVersion> const first = FeedVersion::Parse(text.substr(0, size / 2));
    std::optional<FeedVersion> const second = FeedVersion::Parse(text.substr(size / 2));
    if (first) {
        KESH_FUZZ_CHECK(first->Compare(*first) == 0);
        KESH_FUZZ_CHECK(!first->numbers.empty() && first->numbers.size() <= 4);
    }
    if (first && second) {
        int const forward = first->Compare(*second);
        int const backward = second->Compare(*first);
        KESH_FUZZ_CHECK((forward < 0) == (backward > 0) && (forward == 0) == (backward == 0));
    }
    return 0;
}

// JSON documents as settings, requests and trace files arrive: loaded, walked with the
// typed readers, and printed. What loads prints whole, as text that loads and prints the
// same again: a number that changed on the way would print differently.
#include "fuzz/FuzzSupport.h"
#include "kesh-codec/Codecs/JSON/JSONNode.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

namespace kesh {
namespace {

void ReadEveryMember(JSONNode const& node) {
    rapidjson::Value const* value = node.GetValue();
    if (value->IsObject()) {
        for (auto const& member : value->GetObject()) {
            // Member names may hold zero bytes; the readers take the name up to the first.
            char const* name = member.name.GetString();
            String text;
            float number = 0;
            ReadFrom(node, name, text, String("default"));
            ReadFrom(node, name, number, 1.0f);
            JSONNode const child = node.GetChild(name);
            KESH_FUZZ_CHECK(child.IsValid());
            ReadEveryMember(child);
        }
    }
    for (JSONNode const& element : node.GetArrayValues())
        ReadEveryMember(element);
}

}  // namespace
}  // namespace kesh

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    fuzz::DiscardLogLines();
    std::string const text(reinterpret_cast<char const*>(data), size);
    JSONNode document;
    if (!document.LoadFromString(text.c_str())) {
        KESH_FUZZ_CHECK(!document.IsValid());
        return 0;
    }
    ReadEveryMember(document);

    String const printed = document.ToString();
    KESH_FUZZ_CHECK(!printed.IsEmpty());
    JSONNode reloaded;
    KESH_FUZZ_CHECK(reloaded.LoadFromString(printed.GetCString()));
    KESH_FUZZ_CHECK(reloaded.ToString().GetView() == printed.GetView());
    return 0;
}

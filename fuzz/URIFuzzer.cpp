// URIs made from outside text (entry names of archives, paths in requests): the parts are
// pieces of the text, the scheme is in lower case, and a URI that a file system accepts
// names a file inside the folder it is resolved in.
#include "fuzz/FuzzSupport.h"
#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/FileSystem/URI.h"
#include "kesh-core/IO/File.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    URI const uri{String(text)};
    KESH_FUZZ_CHECK(uri.text.GetView() == text);
    for (String const* part : {&uri.authority, &uri.path, &uri.query, &uri.fragment})
        KESH_FUZZ_CHECK(text.find(part->GetView()) != std::string_view::npos);
    for (char c : uri.scheme.GetView())
        KESH_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));

    if (!FileSystem::IsAcceptable(uri) || uri.path.IsEmpty())
        return 0;
    KESH_FUZZ_CHECK(uri.scheme.IsEmpty() || uri.scheme == "file");
    File const root{String("/kesh-fuzz/root/")};
    File const child = root.GetChildFile(uri.path);
    KESH_FUZZ_CHECK(child.GetPath().GetView().starts_with(root.GetPath().GetView()));
    KESH_FUZZ_CHECK(child.GetPath().GetNumBytes() > root.GetPath().GetNumBytes());
    return 0;
}

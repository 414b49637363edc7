// Paths of the sampler page's files from requests, as the REST server receives them
// (decoded): a path that passes keeps no zero byte and no "..", starts with no separator,
// is at most 255 bytes, sanitises to itself, and names nothing outside the GUI folder, where
// a file and a link that points out of it wait.
#include "fuzz/FuzzSupport.h"
#include "viewer/app/RESTRequestChecks.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace {

std::filesystem::path const& GetGUIFolder() {
    static std::filesystem::path const folder = [] {
        std::filesystem::path const root = std::filesystem::canonical(kesh::fuzz::GetScratchFolder());
        std::filesystem::create_directories(root / "GUI" / "css");
        std::ofstream(root / "GUI" / "index.html") << "page";
        std::ofstream(root / "GUI" / "css" / "page.css") << "style";
        std::ofstream(root / "secret") << "secret";
        std::filesystem::create_symlink(root / "secret", root / "GUI" / "link");
        std::filesystem::create_symlink(root, root / "GUI" / "up");
        return root / "GUI";
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    std::optional<std::string> const path = SanitiseGUIPath(text);
    if (!path)
        return 0;
    KESH_FUZZ_CHECK(!path->empty() && path->size() <= 255);
    KESH_FUZZ_CHECK(path->find('\0') == std::string::npos && path->find("..") == std::string::npos);
    KESH_FUZZ_CHECK(path->front() != '/' && path->front() != '\\');
    KESH_FUZZ_CHECK(SanitiseGUIPath(*path) == path);

    std::filesystem::path const& gui = GetGUIFolder();
    std::optional<std::filesystem::path> const file = ResolveGUIFile(gui, *path);
    if (file) {
        KESH_FUZZ_CHECK(file->native().starts_with(gui.native() + "/"));
        KESH_FUZZ_CHECK(std::filesystem::is_regular_file(*file));
    }
    return 0;
}

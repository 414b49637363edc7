#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace kesh::bench {

// A temporary folder for one benchmark's files, removed with everything in it at the end.
// `path` ends with a slash; it is empty when no folder could be made.
struct ScratchFolder {
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kesh-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path = pattern + "/";
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    ScratchFolder(ScratchFolder const&) = delete;
    ScratchFolder& operator=(ScratchFolder const&) = delete;

    void Write(std::string const& name, std::string_view text) const { std::ofstream(path + name) << text; }

    std::string path;
};

}  // namespace kesh::bench

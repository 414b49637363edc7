#pragma once

#include "kesh-core/IO/File.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kesh::test {

// A fresh folder under the system's temporary folder, removed with all it holds.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kesh-test-XXXXXX").string();
        char const* made = mkdtemp(pattern.data());
        path = made != nullptr ? std::string(made) + "/" : std::string();
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    TemporaryFolder(TemporaryFolder const&) = delete;
    TemporaryFolder& operator=(TemporaryFolder const&) = delete;

    // The folder, ending with "/".
    File GetFolder() const { return File(String(path)); }
    File Child(char const* relative) const { return GetFolder().GetChildFile(relative); }

private:
    std::string path;
};

}  // namespace kesh::test

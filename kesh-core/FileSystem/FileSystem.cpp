#include "kesh-core/FileSystem/FileSystem.h"

#include <algorithm>
#include <string_view>

namespace kesh {

bool FileSystem::IsAcceptable(URI const& uri) {
    if (!uri.scheme.IsEmpty() && uri.scheme != "file")
        return false;
    return uri.path.IsEmpty() || IsSafeRelativePath(uri.path);
}

bool FileSystem::IsSafeRelativePath(String const& path) {
    std::string_view const bytes = path.GetView();
    if (bytes.empty() || bytes.starts_with('/') || bytes.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return false;
    size_t start = 0;
    while (start <= bytes.size()) {
        size_t const end = std::min(bytes.find('/', start), bytes.size());
        if (bytes.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace kesh

#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-core/Version.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kesh::bench {

// A temporary folder for a benchmark's session store, removed with everything in it when
// the benchmark ends; the store's files carry a version 1 product as the viewer's would.
struct CacheFolder {
    CacheFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kesh-bench-XXXXXX").string();
        path = std::string(mkdtemp(pattern.data())) + "/";
        Version version;
        version.major = 1;
        ProductInfo::SetCurrent(ProductInfo("Company", "Vespane", version));
    }
    ~CacheFolder() { std::filesystem::remove_all(path); }
    CacheFolder(CacheFolder const&) = delete;
    CacheFolder& operator=(CacheFolder const&) = delete;

    File Store() const { return File(String(path + "Cache/")); }

    std::string path;
};

}  // namespace kesh::bench

#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-core/Version.h"

#include "BenchScratchFolder.h"

namespace kesh::bench {

// A temporary folder for a benchmark's session store, removed with everything in it when
// the benchmark ends; the store's files carry a version 1 product as the viewer's would.
struct CacheFolder : ScratchFolder {
    CacheFolder() {
        Version version;
        version.major = 1;
        ProductInfo::SetCurrent(ProductInfo("Company", "Vespane", version));
    }

    File Store() const { return File(String(path + "Cache/")); }
};

}  // namespace kesh::bench

#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"
#include "kesh-core/Version.h"

namespace kesh {

// The running product's names and version, and the per-user folders derived from them.
// One is current for the whole process: set it once before other threads start, then read
// it from any thread. None of the folders is created here.
class ProductInfo {
public:
    ProductInfo(String company, String product, Version productVersion)
        : companyName(std::move(company)), productName(std::move(product)), version(productVersion) {}

    // The viewer as it runs: company "keshsoft", product "Vespane", version 2.0.0 release.
    // The viewer makes it current once at start-up, before its other threads start; its
    // session store and its renderer read it from there (GetCurrent).
    static ProductInfo const& GetViewer();

    // Replaces the current information with a copy of `info`. Not synchronised.
    static void SetCurrent(ProductInfo const& info);
    // Whether any information was made current (the instrumentation library sets none).
    static bool HasCurrent();
    // Must have been set: stops the program otherwise.
    static ProductInfo const& GetCurrent();

    // <application data>/company/product/
    File GetLocalUserAppDataFolder() const;
    // <caches>/company/product/
    File GetTempFolder() const;
    // <documents>/product/
    File GetDocumentsFolder() const;

    String companyName;
    String productName;
    Version version;
};

}  // namespace kesh

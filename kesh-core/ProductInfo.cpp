/*
 * Keeps the process's one current product record and derives the per-user folders from its names.
 * SetCurrent fills the slot that HasCurrent and GetCurrent read, and the folder methods only build
 * paths from it.
 */
#include "kesh-core/ProductInfo.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kesh {

namespace {

// A function-local static, so the slot exists at its first use, even from another static's
// initialiser. It is empty until SetCurrent.
std::unique_ptr<ProductInfo>& Current() {
    static std::unique_ptr<ProductInfo> current;
    return current;
}

}  // namespace

ProductInfo const& ProductInfo::GetViewer() {
    static ProductInfo const viewer("keshsoft", "Vespane", Version{2, 0, 0, ReleaseType::RELEASE});
    return viewer;
}

bool ProductInfo::HasCurrent() {
    return Current() != nullptr;
}

void ProductInfo::SetCurrent(ProductInfo const& info) {
    // The previous copy is destroyed here, so references taken from GetCurrent don't outlive a
    // second call.
    Current() = std::make_unique<ProductInfo>(info);
}

ProductInfo const& ProductInfo::GetCurrent() {
    if (!Current()) {
        std::fputs("ProductInfo::GetCurrent: the product information is read before it was set.\n", stderr);
        std::abort();
    }
    return *Current();
}

File ProductInfo::GetLocalUserAppDataFolder() const {
    return File::GetSpecialLocation(SpecialFileLocation::UserLibrary).GetChildFile(companyName).GetChildFile(
        productName + File::FOLDER_DELIMITER);
}

File ProductInfo::GetTempFolder() const {
    return File::GetSpecialLocation(SpecialFileLocation::UserCaches).GetChildFile(companyName).GetChildFile(
        productName + File::FOLDER_DELIMITER);
}

File ProductInfo::GetDocumentsFolder() const {
    return File::GetSpecialLocation(SpecialFileLocation::UserDocuments).GetChildFile(
        productName + File::FOLDER_DELIMITER);
}

}  // namespace kesh

/*
 * Logs why a chain turned a structure down and returns false, so that AddStruct can pass the
 * result straight on. Kept out of the template header, which thus needs no logger.
 */
#include "kesh-gfx/kesh-vkll/Utils/AnonymousStructureChain.h"

#include "kesh-core/Logging/Logger.h"

namespace kesh::StructureChainDetail {

bool RefuseLinkedStructure() {
    Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION,
                             "Failed adding struct to chain, the structure is already part of a chain.");
    return false;
}

bool RefuseDuplicateType() {
    Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION,
                             "Failed adding struct to chain, a structure with the same type is already present.");
    return false;
}

}  // namespace kesh::StructureChainDetail

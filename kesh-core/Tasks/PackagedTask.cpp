#include "kesh-core/Tasks/PackagedTask.h"

#include "kesh-core/Logging/Logger.h"

namespace kesh::detail {

void LogTaskFailure(char const* what) {
    if (what != nullptr)
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "A task failed with an exception: ", what);
    else
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "A task failed with an exception of unknown type.");
}

}  // namespace kesh::detail

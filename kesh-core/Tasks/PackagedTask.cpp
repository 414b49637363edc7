/*
 * Logs a task's failure at error level, with the exception's text or, for a null what, a fixed
 * message.
 */
#include "kesh-core/Tasks/PackagedTask.h"

#include "kesh-core/Threading/ThreadingLog.h"

namespace kesh::detail {

void LogTaskFailure(char const* what) {
    if (what != nullptr)
        KESH_THREADING_LOG(Error, String("A task failed with an exception: ") + what);
    else
        KESH_THREADING_LOG(Error, "A task failed with an exception of unknown type.");
}

}  // namespace kesh::detail

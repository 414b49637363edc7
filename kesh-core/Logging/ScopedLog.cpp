#include "kesh-core/Logging/ScopedLog.h"

namespace kesh {

ScopedLog::~ScopedLog() {
    Leave();
}

void ScopedLog::Open() {
    // The depth is the thread's depth in the process-wide log, whichever logger prints.
    Logger::Instance().ChangeDepth(1);
    active = true;
}

void ScopedLog::Leave() {
    if (!active)
        return;
    Logger::Instance().ChangeDepth(-1);
    active = false;
}

}  // namespace kesh

#include "kesh-core/Threading/MainThread.h"

#include "kesh-core/Threading/ThreadUtils.h"
#include "kesh-core/Threading/ThreadingLog.h"

#include <clocale>

namespace kesh {

namespace {
constexpr char const* kLocale = "en_US.UTF-8";
// Present on every Debian system, unlike the locales that must be generated.
constexpr char const* kFallbackLocale = "C.UTF-8";

void SetProcessLocale() {
    if (std::setlocale(LC_ALL, kLocale) != nullptr)
        return;
    if (std::setlocale(LC_ALL, kFallbackLocale) != nullptr) {
        KESH_THREADING_LOG(Warning, String("Locale '") + kLocale + "' is not available; using '" + kFallbackLocale + "'.");
        return;
    }
    KESH_THREADING_LOG(Error, String("Neither locale '") + kLocale + "' nor '" + kFallbackLocale + "' is available.");
}
}  // namespace

MainThread& MainThread::Instance() {
    static MainThread instance;
    return instance;
}

MainThread::MainThread() : mainThread(ThreadID::GetCurrentThreadID()) {
    ThreadUtils::SetCurrentThreadName("MainThread");
    SetProcessLocale();
}

bool MainThread::IsMainThread() const {
    return ThreadID::GetCurrentThreadID() == mainThread;
}

}  // namespace kesh

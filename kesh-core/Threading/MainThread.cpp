#include "kesh-core/Threading/MainThread.h"

#include "kesh-core/Threading/ThreadUtils.h"
#include "kesh-core/Logging/Logger.h"

#include <unistd.h>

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
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "Locale '", kLocale, "' is not available; using '",
                                 kFallbackLocale, "'.");
        return;
    }
    Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Neither locale '", kLocale, "' nor '", kFallbackLocale,
                             "' is available.");
}
}  // namespace

MainThread& MainThread::Instance() {
    static MainThread instance;
    return instance;
}

MainThread::MainThread() : mainThread(ThreadID::GetCurrentThreadID()) {
    // On Linux the name of a process's first thread is the process's name, which ps, top and
    // the sampler's process list show: that one keeps the program's name.
    if (gettid() != getpid())
        ThreadUtils::SetCurrentThreadName("MainThread");
    SetProcessLocale();
}

bool MainThread::IsMainThread() const {
    return ThreadID::GetCurrentThreadID() == mainThread;
}

}  // namespace kesh

#include "viewer/ui/CrashHandler.h"

#include "kesh-core/Logging/Logger.h"

#include <juce_events/juce_events.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kesh {
namespace {

constexpr std::array<int, 7> kCrashSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGXCPU, SIGXFSZ};
constexpr std::array<int, 3> kQuitSignals{SIGINT, SIGTERM, SIGHUP};

// What the signal handlers may touch: plain descriptors, read and written atomically.
std::atomic<bool> handlerExists{false};
std::atomic<int> quitPipeWrite{-1};
std::array<std::atomic<int>, 8> crashLogFiles{-1, -1, -1, -1, -1, -1, -1, -1};

// Async-signal-safe: a fixed buffer, write(2) only.
void WriteCrashLine(int signalNumber) {
    char line[64] = "Crashing due to signal ";
    size_t length = std::strlen(line);
    char digits[12];
    size_t count = 0;
    auto value = static_cast<unsigned>(signalNumber);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof(digits));
    while (count > 0)
        line[length++] = digits[--count];
    line[length++] = '\n';
    [[maybe_unused]] ssize_t const toError = write(STDERR_FILENO, line, length);
    for (std::atomic<int> const& file : crashLogFiles) {
        int const descriptor = file.load(std::memory_order_relaxed);
        if (descriptor >= 0) {
            [[maybe_unused]] ssize_t const toLog = write(descriptor, line, length);
        }
    }
}

void CrashSignalHandler(int signalNumber) {
    WriteCrashLine(signalNumber);
    // The default action, once this handler returns and the signal is unblocked: the
    // process dies of it, and a fault re-runs its instruction into the same end.
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signalNumber, &defaultAction, nullptr);
    raise(signalNumber);
}

void QuitSignalHandler(int) {
    int const saved = errno;
    int const descriptor = quitPipeWrite.load(std::memory_order_relaxed);
    if (descriptor >= 0) {
        char const byte = 1;
        [[maybe_unused]] ssize_t const written = write(descriptor, &byte, 1);
    }
    errno = saved;
}

void Install(int signalNumber, void (*handler)(int), int flags) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signalNumber, &action, nullptr);
}

// Room to report a stack overflow from; allocated once, kept for the process's life.
void InstallAlternateStack() {
    static std::array<char, 64 * 1024> stackMemory;
    stack_t stack = {};
    stack.ss_sp = stackMemory.data();
    stack.ss_size = stackMemory.size();
    sigaltstack(&stack, nullptr);
}

}  // namespace

CrashHandler::CrashHandler() {
    if (handlerExists.exchange(true)) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": A second crash handler was created.");
        std::abort();
    }
    onQuitRequested = [] {
        if (juce::JUCEApplicationBase* application = juce::JUCEApplicationBase::getInstance())
            application->systemRequestedQuit();
    };
    if (pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        quitPipeWrite.store(quitPipe[1]);
        juce::LinuxEventLoop::registerFdCallback(quitPipe[0], [this](int descriptor) {
            char bytes[16];
            while (read(descriptor, bytes, sizeof(bytes)) > 0) {
            }
            if (onQuitRequested)
                onQuitRequested();
        });
    } else {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot make the pipe of the quit signals.");
    }

    InstallAlternateStack();
    Install(SIGPIPE, SIG_IGN, 0);
    for (int signalNumber : kQuitSignals)
        Install(signalNumber, QuitSignalHandler, SA_RESTART);
    for (int signalNumber : kCrashSignals)
        Install(signalNumber, CrashSignalHandler, SA_ONSTACK);
}

CrashHandler::~CrashHandler() {
    for (int signalNumber : kQuitSignals)
        Install(signalNumber, SIG_DFL, 0);
    quitPipeWrite.store(-1);
    if (quitPipe[0] >= 0) {
        juce::LinuxEventLoop::unregisterFdCallback(quitPipe[0]);
        close(quitPipe[0]);
        close(quitPipe[1]);
    }
    for (std::atomic<int>& file : crashLogFiles) {
        int const descriptor = file.exchange(-1);
        if (descriptor >= 0)
            close(descriptor);
    }
    handlerExists.store(false);
}

void CrashHandler::AddAttachment(File const& file) {
    additionalFiles.push_back(file);
    int const descriptor = open(file.GetSTDPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return;
    for (std::atomic<int>& slot : crashLogFiles) {
        int expected = -1;
        if (slot.compare_exchange_strong(expected, descriptor))
            return;
    }
    close(descriptor);
}

std::vector<CrashHandler::Attachment> CrashHandler::GetReportAttachments() const {
    std::vector<Attachment> attachments;
    for (File const& file : additionalFiles)
        attachments.push_back({file.GetFileNameWithExtension(), file.ReadAsBinary().value_or(std::vector<uint8_t>()),
                               "text/plain"});
    return attachments;
}

}  // namespace kesh

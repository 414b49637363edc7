#include "VeApi/Internal/Sampling/SamplingServer.h"

#include "VeApi/Instance.h"
#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Sampling/JSONTextWriter.h"
#include "VeApi/Internal/Sampling/Monitor/ProcessMonitor.h"
#include "VeApi/Internal/Sampling/Monitor/SystemMonitor.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcessHandleLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"
#include "VeApi/Internal/Sampling/SamplerThread.h"
#include "VeApi/Internal/Sampling/SessionRequest.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// The answers of PostSession, as HTTP statuses.
constexpr uint16_t kOK = 200;
constexpr uint16_t kBadRequest = 400;
constexpr uint16_t kForbidden = 403;
constexpr uint16_t kServerError = 500;

// Copies the text with its terminating zero when the capacity in `size` holds it; `size`
// becomes the bytes needed either way.
bool CopyText(std::string_view text, char8_t* buffer, uint64_t& size) {
    uint64_t const needed = text.size() + 1;
    bool const fits = buffer != nullptr && size >= needed;
    if (fits) {
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = 0;
    }
    size = needed;
    return fits;
}

// A refusal's text is written only whole; otherwise the size comes back as 0.
uint16_t Refuse(uint16_t status, std::string_view text, char8_t* buffer, uint64_t& size) {
    if (!CopyText(text, buffer, size))
        size = 0;
    return status;
}

// Runs one operation of the interface; an exception (memory or threads ran out) becomes
// the operation's failure value and one log line.
template <typename Operation, typename Result>
Result WithoutExceptions(char const* name, Result failure, Operation&& operation) {
    try {
        return operation();
    } catch (std::exception const& error) {
        LogHook::Print(LogSeverity::Error, "Sampling server: ", name, " failed: ", error.what());
    } catch (...) {
        LogHook::Print(LogSeverity::Error, "Sampling server: ", name, " failed.");
    }
    return failure;
}

// Why threads of a session by perf events are stopped, as the statistics say it; null for none.
char const* DescribeStopsCause(Sampler::StopsCause cause) {
    switch (cause) {
        case Sampler::StopsCause::None: return nullptr;
        case Sampler::StopsCause::DescriptorLimit: return "descriptor limit";
        case Sampler::StopsCause::LockedMemory: return "locked memory";
        case Sampler::StopsCause::Refused: return "perf events refused";
    }
    return nullptr;
}

}  // namespace

struct SamplingServer::Pimpl {
    explicit Pimpl(Instance& owner) : instance(owner), systemMonitor(SystemMonitor::Create()) {}
    // The session first, then the deleted ones' closing; the monitors after.
    ~Pimpl() {
        session.reset();
        FinishClosing();
    }

    uint16_t PostSession(char8_t* buffer, uint64_t& size, uint16_t* port);
    // Destroys a session whose sampling has been asked to end, on a thread of its own where
    // one can be started (else at once), after the sessions deleted before it.
    void CloseInTheBackground(std::unique_ptr<SamplerThread> ended);
    // Ends the sampling of one deleted session and destroys it, under the closing lock.
    void Close(SamplerThread* ended);
    // Waits until every deleted session is destroyed.
    void FinishClosing();

    Instance& instance;
    // Destroyed in reverse order: the session, the process monitor, the system monitor.
    std::unique_ptr<SystemMonitor> systemMonitor;
    std::unique_ptr<ProcessMonitor> processMonitor;
    std::unique_ptr<SamplerThread> session;

    // A deleted session's output sends its viewer what was queued and says bye, and its rows
    // leave the instance, on a closing thread, which holds the lock meanwhile: a fork() waits
    // for it (LockForFork), so a child finds the session either whole or gone. Each closing
    // thread first waits for the one before, so the sessions go in the order deleted.
    std::mutex closingLock;
    // Guards the list and the closing threads' bookkeeping; a fork() takes it after the
    // closing lock, as a closing thread does. Never held for long: DeleteSession takes it.
    std::mutex listLock;
    std::vector<std::unique_ptr<SamplerThread>> closing;
    std::thread closer;
    // Ready once the session deleted last is gone: the next session starts after it.
    std::shared_future<void> lastGone;
    // Deleted sessions not yet destroyed.
    std::atomic<int> numClosing{0};
};

void SamplingServer::Pimpl::CloseInTheBackground(std::unique_ptr<SamplerThread> ended) {
    auto gone = std::make_shared<std::promise<void>>();
    std::shared_future<void> const goneFuture = gone->get_future().share();
    // Held by the new closing thread, which waits for it first; here too, so that it is
    // waited for when no thread can be started.
    auto before = std::make_shared<std::thread>();
    SamplerThread* const deleted = ended.get();
    auto const close = [this, deleted, gone, before] {
        if (before->joinable())
            before->join();
        Close(deleted);
        gone->set_value();
    };
    // A fork() meanwhile finds the session among those closing, and the closing threads whole.
    std::unique_lock lock(listLock);
    closing.push_back(std::move(ended));
    numClosing.fetch_add(1, std::memory_order_relaxed);
    lastGone = goneFuture;
    *before = std::move(closer);
    try {
        closer = std::thread(close);
    } catch (std::system_error const&) {
        lock.unlock();
        close();
    }
}

void SamplingServer::Pimpl::Close(SamplerThread* ended) {
    {
        std::lock_guard const lock(closingLock);
        ended->EndSampling();
        std::unique_ptr<SamplerThread> taken;
        {
            std::lock_guard const listGuard(listLock);
            auto const found = std::find_if(closing.begin(), closing.end(),
                                            [&](std::unique_ptr<SamplerThread> const& entry) { return entry.get() == ended; });
            taken = std::move(*found);
            closing.erase(found);
        }
        // The output's bye and the rows' removal, outside the list's lock.
        taken.reset();
    }
    numClosing.fetch_sub(1, std::memory_order_release);
}

void SamplingServer::Pimpl::FinishClosing() {
    if (closer.joinable())
        closer.join();
}

SamplingServer::SamplingServer(Instance& owner) : pimpl(std::make_unique<Pimpl>(owner)) {}

SamplingServer::~SamplingServer() = default;

bool SamplingServer::GetProcesses(char8_t* buffer, uint64_t& size) {
    return WithoutExceptions("GetProcesses", false, [&] {
        pimpl->systemMonitor->Update();
        JSONTextWriter json;
        json.BeginList();
        for (ProcessInfo const& process : pimpl->systemMonitor->GetProcesses()) {
            json.BeginObject()
                .Key("pid").Unsigned(process.GetID())
                .Key("inapt").Bool(!process.IsProfilable())
                .Key("name").Text(process.GetName())
                .Key("cpu").Float(process.GetCPUUsage())
                .EndObject();
        }
        json.EndList();
        return CopyText(json.GetText(), buffer, size);
    });
}

bool SamplingServer::GetThreads(uint64_t processID, char8_t* buffer, uint64_t& size) {
    return WithoutExceptions("GetThreads", false, [&] {
        std::unique_ptr<ProcessMonitor>& monitor = pimpl->processMonitor;
        if (monitor != nullptr && monitor->GetMonitoredProcess().GetID() != processID)
            monitor.reset();
        if (monitor == nullptr) {
            // Looked up in the list as the last GetProcesses left it.
            if (ProcessInfo const* process = pimpl->systemMonitor->FindProcessInfo(processID))
                monitor = ProcessMonitor::Create(*process, ThreadInfoAspect::Location | ThreadInfoAspect::CPUUsage);
        }

        JSONTextWriter json;
        json.BeginList();
        if (monitor != nullptr) {
            monitor->Update();
            for (ThreadInfo const& thread : monitor->GetThreads()) {
                json.BeginObject()
                    .Key("tid").Unsigned(thread.GetID().GetNumber())
                    .Key("name").Text(thread.GetName())
                    .Key("cpu").Float(thread.GetCPUUsage())
                    .Key("location").Text(thread.GetLocation())
                    .EndObject();
            }
        }
        json.EndList();
        return CopyText(json.GetText(), buffer, size);
    });
}

uint16_t SamplingServer::PostSession(char8_t* buffer, uint64_t& size, uint16_t* port) {
    std::optional<uint16_t> const status = WithoutExceptions(
        "PostSession", std::optional<uint16_t>(), [&] { return std::optional(pimpl->PostSession(buffer, size, port)); });
    // A session half made when the exception came has been taken down again.
    return status ? *status : Refuse(kServerError, "Failed creating session", buffer, size);
}

uint16_t SamplingServer::Pimpl::PostSession(char8_t* buffer, uint64_t& size, uint16_t* port) {
    // The answer is written over the request, so it is read from a copy: up to its first
    // zero byte, and never past the buffer's size.
    char const* const text = reinterpret_cast<char const*>(buffer);
    std::string const body = buffer != nullptr ? std::string(text, ::strnlen(text, size)) : std::string();
    SessionRequest const request = SessionRequest::Read(body);
    if (request.reading == SessionRequest::Reading::NotParsable)
        return Refuse(kBadRequest, "Request body not parsable json", buffer, size);
    if (request.reading == SessionRequest::Reading::MissingKeys)
        return Refuse(kBadRequest, "Invalid json input", buffer, size);

    // Not refreshed: the process must be one the host was shown.
    ProcessInfo const* process = systemMonitor->FindProcessInfo(static_cast<uint64_t>(request.processID));
    if (process == nullptr)
        return Refuse(kBadRequest, "Requested process doesn't exist (anymore?)", buffer, size);
    if (session != nullptr)
        return Refuse(kForbidden, "Session already in progress", buffer, size);
    if (request.reading != SessionRequest::Reading::Complete)
        return Refuse(kBadRequest, "Invalid json input", buffer, size);

    // Every stop of a thread another program traces fails: such a session would only look
    // healthy.
    if (std::optional<ProcessHandleLinux::Tracer> const tracer =
            ProcessHandleLinux::FindOtherTracer(process->GetID(), true))
        return Refuse(kForbidden, SamplerThread::DescribeTracer(*tracer), buffer, size);

    SessionSettings settings;
    settings.process = *process;
    settings.threadIDs = request.threadIDs;
    settings.name = process->GetName().GetStdString() + " Sampler";
    settings.foldRecursions = request.foldRecursions;
    settings.sampleRateHz = request.sampleRateHz;
    // The sessions deleted before go first, on their closing threads: the new session's
    // thread waits for them before its output says hello, so their rows never show in its
    // stream. This call doesn't wait.
    session = SamplerThread::Create(instance, settings, lastGone);
    if (session == nullptr) {
        // Most often the process can't be traced: named, so the user knows what to change.
        std::string const cause = ProcessHandleLinux::ExplainWhyNotTraceable(process->GetID());
        return Refuse(kServerError, cause.empty() ? "Failed creating session" : "Failed creating session: " + cause,
                      buffer, size);
    }

    // The name is written only when it fits; the size tells its size either way.
    CopyText(settings.name.GetView(), buffer, size);
    if (port != nullptr)
        *port = session->GetPort();
    return kOK;
}

bool SamplingServer::GetSessionStats(char8_t* buffer, uint64_t& size) {
    return WithoutExceptions("GetSessionStats", false, [&] {
        SamplerThread const* session = pimpl->session.get();
        JSONTextWriter json;
        json.BeginObject().Key("active").Bool(session != nullptr);
        if (session != nullptr) {
            // The threads may change between the reads: the number stopped is never negative.
            uint64_t const numThreads = session->GetNumSampledThreads();
            uint64_t const byEvents = std::min(session->GetNumThreadsByEvents(), numThreads);
            uint64_t const awaiting = std::min(session->GetNumThreadsAwaitingEvents(), numThreads - byEvents);
            // 0 while the session waits for the one deleted before to go.
            Time const start = session->GetStartTime();
            json.Key("uptime").Signed(start.GetNanos() != 0 ? (Time::Now() - start).GetSeconds() : 0)
                .Key("numSamples").Unsigned(session->GetNumSamples())
                .Key("numThreads").Unsigned(numThreads)
                .Key("sampleRateHz").Unsigned(session->GetSampleRate())
                .Key("achievedRateHz").Unsigned(session->GetAchievedRate())
                .Key("sampledBy").Text(session->GetWay() == Sampler::Way::PerfEvents ? "perfEvents" : "stops")
                .Key("numThreadsByEvents").Unsigned(byEvents)
                .Key("numThreadsByStops").Unsigned(numThreads - byEvents - awaiting)
                .Key("numStops").Unsigned(session->GetNumStops());
            if (char const* cause = DescribeStopsCause(session->GetStopsCause()))
                json.Key("stopsCause").Text(cause);
            // Said only while there are such threads, which later passes sample.
            if (uint64_t const waitingForStop = session->GetNumThreadsAwaitingStop(); waitingForStop > 0)
                json.Key("numThreadsAwaitingStop").Unsigned(waitingForStop);
            if (std::optional<std::string> const reason = session->GetPauseReason())
                json.Key("paused").Text(*reason);
            if (std::optional<std::string> const reason = session->GetStopReason())
                json.Key("stopped").Text(*reason);
        }
        json.EndObject();
        return CopyText(json.GetText(), buffer, size);
    });
}

bool SamplingServer::GetSymbols(char8_t const* request, uint64_t requestSize, char8_t* buffer, uint64_t& size) {
    return WithoutExceptions("GetSymbols", false, [&] {
        rapidjson::Document document;
        if (request != nullptr)
            document.Parse<rapidjson::kParseIterativeFlag>(reinterpret_cast<char const*>(request), requestSize);
        auto const maps = document.IsObject() ? document.FindMember("maps") : rapidjson::Value::MemberIterator();
        auto const addresses =
            document.IsObject() ? document.FindMember("addresses") : rapidjson::Value::MemberIterator();
        if (request == nullptr || !document.IsObject() || maps == document.MemberEnd() || !maps->value.IsString() ||
            addresses == document.MemberEnd() || !addresses->value.IsArray()) {
            LogHook::Print(LogSeverity::Error, "Sampling server: malformed symbol request.");
            size = 0;
            return false;
        }
        std::unique_ptr<SymbolReaderELF> const reader =
            SymbolReaderELF::CreateFromMaps(std::string(maps->value.GetString(), maps->value.GetStringLength()));
        JSONTextWriter json;
        json.BeginList();
        for (rapidjson::Value const& element : addresses->value.GetArray()) {
            uint64_t address = 0;
            bool valid = false;
            if (element.IsString()) {
                char const* const begin = element.GetString();
                char const* const end = begin + element.GetStringLength();
                auto const [stop, error] = std::from_chars(begin, end, address, 16);
                valid = error == std::errc() && stop == end && begin != end;
            }
            Symbol const symbol = valid && reader != nullptr ? reader->GetSymbol(address) : Symbol();
            // The unresolved form starts at 0.
            json.Text(symbol.start != 0 ? symbol.name.GetStdString() + " (" + symbol.module.GetStdString() + ")"
                                        : std::string());
        }
        json.EndList();
        return CopyText(json.GetText(), buffer, size);
    });
}

void SamplingServer::LockForFork() {
    pimpl->closingLock.lock();
    pimpl->listLock.lock();
}

void SamplingServer::UnlockAfterFork() {
    pimpl->listLock.unlock();
    pimpl->closingLock.unlock();
}

void SamplingServer::ForgetSessionInForkedChild() {
    // Never destroyed, which would wait for the parent's threads; kept where a leak check
    // finds them.
    static auto* const forgotten = new std::vector<std::unique_ptr<SamplerThread>>;
    static auto* const forgottenClosers = new std::vector<std::thread>;
    // A session whose thread hasn't given its output to the instance yet holds the output's
    // port itself.
    if (pimpl->session != nullptr) {
        pimpl->session->ForgetOutputInForkedChild();
        forgotten->push_back(std::move(pimpl->session));
    }
    for (std::unique_ptr<SamplerThread>& closing : pimpl->closing) {
        closing->ForgetOutputInForkedChild();
        forgotten->push_back(std::move(closing));
    }
    pimpl->closing.clear();
    if (pimpl->closer.joinable())
        forgottenClosers->push_back(std::move(pimpl->closer));
    pimpl->lastGone = {};
    pimpl->numClosing.store(0, std::memory_order_relaxed);
}

void SamplingServer::FinishClosingAtExit(std::chrono::steady_clock::time_point deadline) {
    while (pimpl->numClosing.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Once every deleted session is gone, the last closing thread (which joined those before
    // it) has only to return: it is joined, so that no thread of the library outlives the
    // process's end unjoined.
    std::thread last;
    {
        std::lock_guard const lock(pimpl->listLock);
        if (pimpl->numClosing.load(std::memory_order_acquire) == 0)
            last = std::move(pimpl->closer);
    }
    if (last.joinable())
        last.join();
}

bool SamplingServer::DeleteSession() {
    return WithoutExceptions("DeleteSession", false, [&] {
        if (pimpl->session == nullptr)
            return false;
        // The thread's end (after the pass under way), the output's removal from the instance,
        // its bye and the removal of the session's rows go on beside: the caller never waits
        // for a pass.
        pimpl->session->AskToEnd();
        pimpl->CloseInTheBackground(std::move(pimpl->session));
        return true;
    });
}

}  // namespace kesh

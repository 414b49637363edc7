// The exported C interface: the process-wide holder of the instance, the library reference
// count and the 23 functions. Nothing else of the library is visible outside it.
#include "VeApi/VeApi.h"

#include "VeApi/Instance.h"
#include "VeApi/Internal/EventClock.h"
#include "VeApi/Internal/Identifiers.h"
#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Output/Internal/TCPHostThread.h"
#include "VeApi/Internal/RecurringActivityTable.h"
#include "VeApi/Internal/Threading/SharedMutex.h"
#include "VeApi/Internal/Threading/TimedMutex.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace kesh {
namespace {

constexpr int kMajorVersion = 2;
constexpr int kMinorVersion = 0;
constexpr int kPatchVersion = 0;

// The one instance. Each call holds a read share of the holder while it uses the instance;
// the final release waits for the calls in progress and destroys the instance on its own
// thread, before it clears the log hook. Read shares sit on per-thread cache lines, so
// threads calling in at the same time don't contend for one reference count.
//
// Activity starts and stops, the calls programs make most, hold a read share of the
// instance's event lock instead, which the holder keeps: one lock per call instead of two.
// The instance is swapped under both locks, and destroyed once no call can reach it.
//
// The holder itself is never destroyed: threads that still call in while the process ends,
// or after the library's end, find it whole and empty.
class InstanceHolder {
public:
    // Runs call(instance), or returns failure without a message when there is no instance.
    // No exception leaves the library.
    template <typename Result, typename Call>
    Result WithInstance(Result failure, Call&& call) {
        return Under(lock, failure, std::forward<Call>(call));
    }
    // As WithInstance, for a call that the instance serves under its event lock.
    template <typename Result, typename Call>
    Result WithRecording(Result failure, Call&& call) {
        return Under(eventLock, failure, std::forward<Call>(call));
    }
    // Runs call() unless the library has ended, for a call that needs no instance: the end
    // waits for it, and the table it uses may be gone after.
    template <typename Result, typename Call>
    Result WithLibrary(Result failure, Call&& call) {
        if (LogHook::IsCallingHook()) [[unlikely]]
            return failure;
        try {
            {
                std::shared_lock guard(lock);
                if (!ended.load(std::memory_order_relaxed))
                    return call();
            }
            GiveWayToTheEnd();
            return failure;
        } catch (std::exception const& exception) {
            LogHook::Print(LogSeverity::Error, "Failed in the C interface: ", exception.what());
            return failure;
        }
    }
    Instance* Get() {
        std::shared_lock guard(lock);
        return instance.load(std::memory_order_relaxed);
    }
    bool HasEnded() const { return ended.load(std::memory_order_relaxed); }
    // A new instance, on the holder's event lock.
    std::unique_ptr<Instance> Create() { return std::make_unique<Instance>(eventLock); }
    // The previous instance is destroyed inside the holder's lock, once no call uses it; not
    // inside the event lock, which its sampling session may wait for while it ends.
    void Store(std::unique_ptr<Instance> replacement) {
        std::unique_lock guard(lock);
        std::unique_ptr<Instance> previous;
        {
            std::unique_lock eventGuard(eventLock);
            previous.reset(instance.exchange(replacement.release(), std::memory_order_release));
        }
        previous.reset();
    }
    // The library's end while the process exits or the library is unloaded: from now on every
    // call fails at once. The instance is destroyed as the last release would destroy it once
    // the calls in progress have left; a call that doesn't leave in time (the exiting thread
    // itself may be inside one, from a signal handler or the log hook) keeps it alive, and
    // only its outputs are completed. Never waits longer than kEndWaitLimit.
    void End();
    // Around fork(): no call is in progress when the process is copied, so the child finds
    // every lock free (but those the forking thread holds here, which it gives up after).
    void LockForFork() {
        lock.lock();
        if (Instance* current = instance.load(std::memory_order_relaxed))
            current->LockForFork();
        else
            eventLock.lock();
    }
    void UnlockAfterFork(bool inChild) {
        if (Instance* current = instance.load(std::memory_order_relaxed))
            current->UnlockAfterFork(inChild);
        else
            eventLock.unlock();
        lock.unlock();
    }

private:
    // How long the end waits at most, for the calls in progress to leave and, when one doesn't,
    // for the trace writer and the log hook. The calls hold the instance for one event each,
    // or until the trace writer has made room, which takes a few milliseconds even on a
    // loaded machine.
    static constexpr auto kEndWaitLimit = std::chrono::seconds(2);
    static constexpr auto kEndCallsWaitLimit = std::chrono::milliseconds(1500);

    template <typename Result, typename Call>
    Result Under(SharedMutex& share, Result failure, Call&& call) {
        // The host's log hook may run under the library's locks: a call from it could wait
        // for ever.
        if (LogHook::IsCallingHook()) [[unlikely]]
            return failure;
        try {
            {
                std::shared_lock guard(share);
                if (Instance* const current = instance.load(std::memory_order_acquire)) [[likely]]
                    return call(*current);
            }
            GiveWayToTheEnd();
            return failure;
        } catch (std::exception const& exception) {
            LogHook::Print(LogSeverity::Error, "Failed in the C interface: ", exception.what());
            return failure;
        }
    }

    // A call that fails once the library has ended, on another thread than the one that ends
    // the process, waits until the end is over, and after it gives up the rest of its turn on
    // the processor: threads that call in flat out would otherwise take nearly all of it from
    // the threads that end the library (completing the trace file, saying bye to the viewer),
    // a thousand threads a thousandfold. The ending thread, which runs the program's own
    // handlers at exit, goes on at full speed.
    void GiveWayToTheEnd() const {
        if (!ended.load(std::memory_order_acquire)) [[likely]]
            return;
        if (pthread_equal(endingThread.load(std::memory_order_relaxed), pthread_self()))
            return;
        if (!endOver.load(std::memory_order_acquire))
            endOver.wait(false, std::memory_order_acquire);
        else
            sched_yield();
    }

    SharedMutex lock;
    SharedMutex eventLock;
    // Owned: deleted when replaced, or at the end. Atomic so that the end can take it away
    // from the calls that come later without waiting for those in progress.
    std::atomic<Instance*> instance{nullptr};
    std::atomic<bool> ended{false};
    // The thread that ended the library; set before `ended`.
    std::atomic<pthread_t> endingThread{};
    // Set once the end has done all it does.
    std::atomic<bool> endOver{false};
};

// The library reference count: successful veInitialize calls that no veRelease has matched.
// A mutex with a timed lock: the library's end at exit must not wait for a thread that holds
// it and will never come back.
struct LibraryReferences {
    TimedMutex lock;
    size_t count = 0;
    // Whether the end is registered to run at exit (and at unload).
    bool endRegistered = false;
};

// Never destroyed, but for the instance, which the end destroys: threads may call in after
// the process has begun to exit, when the library's static objects are being destroyed.
template <typename Object>
Object& NeverDestroyed() {
    alignas(Object) static std::byte storage[sizeof(Object)];
    static Object* const object = new (storage) Object;
    return *object;
}

InstanceHolder& holder = NeverDestroyed<InstanceHolder>();
LibraryReferences& libraryReferences = NeverDestroyed<LibraryReferences>();

void InstanceHolder::End() {
    struct Over {
        std::atomic<bool>& flag;
        ~Over() {
            flag.store(true, std::memory_order_release);
            flag.notify_all();
        }
    } const over{endOver};
    auto const start = std::chrono::steady_clock::now();
    auto const deadline = start + kEndCallsWaitLimit;
    // The data first: the end's messages reach the host once the trace file is complete, and
    // only a hook whose code outlives the host's runtime hears them. A thread held in the log
    // hook delays no message of the end longer than the end may take.
    LogHook::BeginExit(start + kEndWaitLimit);
    std::unique_lock referencesGuard(libraryReferences.lock, std::defer_lock);
    bool const serialised = referencesGuard.try_lock_until(deadline);
    endingThread.store(pthread_self(), std::memory_order_relaxed);
    ended.store(true, std::memory_order_release);
    Instance* const current = instance.exchange(nullptr, std::memory_order_acq_rel);
    if (current == nullptr) {
        LogHook::EndExit();
        return;
    }
    // A thread that already holds a share would wait for itself.
    bool callsLeft = false;
    if (serialised && !lock.IsHeldSharedByCallingThread() && !eventLock.IsHeldSharedByCallingThread() &&
        lock.TryLockUntil(deadline)) {
        callsLeft = eventLock.TryLockUntil(deadline);
        if (!callsLeft)
            lock.unlock();
    }
    if (!callsLeft) {
        // Kept alive for the calls still inside; what they record from now on is lost.
        RecurringActivityTable::KeepForProcessExit();
        current->CompleteOutputsAtExit(start + kEndWaitLimit);
        LogHook::EndExit();
        return;
    }
    eventLock.unlock();
    // No call reaches the instance any more: those that come fail at once, while the outputs
    // complete (a viewer that reads on takes what was queued).
    lock.unlock();
    // As the last release: open activities are stopped and written, the outputs complete; the
    // trace file within the end's time, whatever the program's threads take of the processor.
    current->SetExitDeadline(start + kEndWaitLimit);
    delete current;
    LogHook::EndExit();
}

// A child made by fork() has only the thread that forked: the library's other threads (the
// outputs' writers, hosts and sampling session) stay with the parent. The child keeps the
// instance, its counters and channels, and records with no output until it sets one up; the
// parent's outputs and sampling session are let go of without writing into its file or
// sockets, and without waiting for their threads. The library's
// locks are taken before the copy, in their order, so the child finds none held by a thread
// it doesn't have.
void LockForFork() {
    libraryReferences.lock.lock();
    holder.LockForFork();
    Instance::LockThreadExitsForFork();
    RecurringActivityTable::Instance().LockForFork();
    TCPHostThread::LockForFork();
    LogHook::LockForFork();
    SharedMutex::LockThreadSlotsForFork();
    // Last: a calibration waits for no lock, so it ends while the others are held.
    EventClock::Get().LockForFork();
}

void UnlockAfterFork(bool inChild) {
    EventClock::Get().UnlockAfterFork();
    SharedMutex::UnlockThreadSlotsAfterFork(inChild);
    LogHook::UnlockAfterFork(inChild);
    TCPHostThread::UnlockAfterFork(inChild);
    RecurringActivityTable::Instance().UnlockAfterFork();
    Instance::UnlockThreadExitsAfterFork();
    holder.UnlockAfterFork(inChild);
    libraryReferences.lock.unlock();
}

// Registered when the library loads; unloading the library removes the handlers again.
[[maybe_unused]] int const forkHandlers = pthread_atfork(
    [] { LockForFork(); }, [] { UnlockAfterFork(false); }, [] { UnlockAfterFork(true); });

template <typename Result, typename Call>
Result WithInstance(Result failure, Call&& call) {
    return holder.WithInstance(failure, std::forward<Call>(call));
}

// False, with an error line, for a null name or text.
bool IsGiven(char const* text, char const* failureText) {
    if (text != nullptr)
        return true;
    LogHook::Print(LogSeverity::Error, failureText);
    return false;
}

// An output that fails to start right away is removed again; its start logged why.
uint16_t SetupOutput(char const* text, bool startNow, char const* nullText, uint16_t (Instance::*setup)(char const*)) {
    return WithInstance(kInvalidID, [&](Instance& instance) {
        if (!IsGiven(text, nullText))
            return kInvalidID;
        uint16_t const id = (instance.*setup)(text);
        if (id == kInvalidID || !startNow || instance.StartOutput(id))
            return id;
        instance.RemoveOutput(id);
        return kInvalidID;
    });
}

void ReportVersionMismatch(VeApiLogHook callback, int major, unsigned minor, unsigned patch) {
    std::ostringstream text;
    text << "VeApi: Initialization failed. " << "Version " << major << '.' << minor << '.' << patch
         << " was requested, but not supported by " << "version " << kMajorVersion << '.' << kMinorVersion << '.'
         << kPatchVersion << " which is installed.";
    callback(static_cast<char>(LogSeverity::Error), text.str().c_str());
}

}  // namespace
}  // namespace kesh

using namespace kesh;

extern "C" {

VeApiBackend* veInitialize(uint32_t version, VeApiLogHook logHook) {
    int const major = static_cast<int8_t>(version >> 24);
    unsigned const minor = (version >> 16) & 0xFF;
    unsigned const patch = version & 0xFFFF;
    if (LogHook::IsCallingHook())
        return nullptr;
    if (major != kMajorVersion || minor != kMinorVersion) {
        // Only a host newer in the minor number hears why; the callback is called directly.
        if (logHook != nullptr && minor >= 2)
            ReportVersionMismatch(logHook, major, minor, patch);
        return nullptr;
    }
    try {
        std::lock_guard guard(libraryReferences.lock);
        if (holder.HasEnded())
            return nullptr;
        if (libraryReferences.count == 0) {
            LogHook::SetHook(logHook);
            holder.Store(holder.Create());
        }
        // The process may exit, or the library be unloaded, with the instance alive and
        // threads recording: the library ends first, while the host's log still exists.
        if (!libraryReferences.endRegistered)
            libraryReferences.endRegistered = std::atexit([] { holder.End(); }) == 0;
        ++libraryReferences.count;
        return holder.Get();
    } catch (std::exception const& exception) {
        LogHook::Print(LogSeverity::Error, "Failed initializing: ", exception.what());
        return nullptr;
    }
}

void veRelease(void) {
    if (LogHook::IsCallingHook())
        return;
    std::lock_guard guard(libraryReferences.lock);
    if (holder.HasEnded())
        return;
    if (libraryReferences.count > 0 && --libraryReferences.count > 0)
        return;
    LogHook::Print(LogSeverity::Info, "Final VeApi instance released.");
    holder.Store(nullptr);
    LogHook::SetHook(nullptr);
}

uint16_t veSetupGoogleTraceOutput(char const* filePath, bool startNow) {
    return SetupOutput(filePath, startNow, "Failed setting up trace output, invalid file path provided.",
                       &Instance::SetupGoogleTraceOutput);
}

uint16_t veSetupTCPOutput(char const* appName, bool startNow) {
    return SetupOutput(appName, startNow, "Failed setting up TCP output, invalid appName provided.",
                       &Instance::SetupTCPOutput);
}

bool veStartOutput(uint16_t outputID) {
    return WithInstance(false, [&](Instance& instance) { return instance.StartOutput(outputID); });
}

bool veStopOutput(uint16_t outputID) {
    return WithInstance(false, [&](Instance& instance) { return instance.StopOutput(outputID); });
}

bool veStartAllOutputs(void) {
    return WithInstance(false, [&](Instance& instance) { return instance.StartAllOutputs(); });
}

bool veStopAllOutputs(void) {
    return WithInstance(false, [&](Instance& instance) {
        instance.StopAllOutputs();
        return true;
    });
}

bool veRemoveOutput(uint16_t outputID) {
    return WithInstance(false, [&](Instance& instance) { return instance.RemoveOutput(outputID); });
}

uint16_t veAddCounter(char const* name, uint32_t color) {
    return WithInstance(kInvalidID, [&](Instance& instance) {
        if (!IsGiven(name, "Failed adding counter, invalid name provided."))
            return kInvalidID;
        return instance.AddCounter(name, color);
    });
}

bool veSetCounterValue(uint16_t counterID, float value) {
    return WithInstance(false, [&](Instance& instance) {
        return instance.SetCounterValue(counterID, value, EventClock::Get().Now());
    });
}

bool veRemoveCounter(uint16_t counterID) {
    return WithInstance(false, [&](Instance& instance) { return instance.RemoveCounter(counterID); });
}

uint16_t veAddActivityChannel(char const* name, uint32_t color) {
    return WithInstance(kInvalidID, [&](Instance& instance) {
        if (!IsGiven(name, "Failed adding activity channel, invalid name provided."))
            return kInvalidID;
        return instance.AddActivityChannel(name, color);
    });
}

uint16_t veAddActivityChannelForCurrentThread(char const* name, uint32_t color) {
    return WithInstance(kInvalidID, [&](Instance& instance) {
        if (!IsGiven(name, "Failed adding activity channel, invalid name provided."))
            return kInvalidID;
        return instance.AddActivityChannelForCurrentThread(name, color);
    });
}

uint16_t veGetChannelIDForCurrentThread(void) {
    return WithInstance(kInvalidID, [&](Instance& instance) { return instance.GetChannelIDForCurrentThread(); });
}

uint32_t veAddRecurringActivity(char const* name, uint32_t color) {
    return holder.WithLibrary(kInvalidRecurringActivityID, [&] {
        if (!IsGiven(name, "Failed adding recurring activity, invalid name provided."))
            return kInvalidRecurringActivityID;
        return RecurringActivityTable::Instance().AddEntry(name, color);
    });
}

// A rejected argument is reported outside the event lock: the host's hook may call in.
uint64_t veStartRecurringActivity(uint16_t channelID, uint32_t recurringActivityID) {
    if (recurringActivityID == kInvalidRecurringActivityID) {
        return WithInstance(kInvalidActivityID, [](Instance&) {
            LogHook::Print(LogSeverity::Info,
                           "Failed starting recurring activity, invalid recurringActivityID provided.");
            return kInvalidActivityID;
        });
    }
    Time const now = EventClock::Get().NowInThreadOrder();
    return holder.WithRecording(kInvalidActivityID, [&](Instance& instance) {
        return instance.StartActivityLocked(channelID, recurringActivityID, now);
    });
}

uint64_t veStartActivity(uint16_t channelID, char const* name, uint32_t color) {
    if (name == nullptr) {
        return WithInstance(kInvalidActivityID, [](Instance&) {
            IsGiven(nullptr, "Failed starting activity, invalid name provided.");
            return kInvalidActivityID;
        });
    }
    Time const now = EventClock::Get().NowInThreadOrder();
    return holder.WithRecording(kInvalidActivityID, [&](Instance& instance) {
        return instance.StartActivityLocked(channelID, name, color, now);
    });
}

bool veStopActivity(uint64_t activityID) {
    if (activityID == kInvalidActivityID) {
        return WithInstance(false, [](Instance&) {
            LogHook::Print(LogSeverity::Info, "Failed stopping activity, invalid activityID provided.");
            return false;
        });
    }
    // The clock is read only when an output runs: with none, the pair takes one time stamp.
    // Starts and stops take the thread's order: no other thread's records are ordered by them.
    return holder.WithRecording(false, [&](Instance& instance) {
        return instance.StopActivityLocked(activityID, [] { return EventClock::Get().NowInThreadOrder(); });
    });
}

bool veRemoveActivityChannel(uint16_t channelID) {
    return WithInstance(false, [&](Instance& instance) { return instance.RemoveActivityChannel(channelID); });
}

uint64_t veStartFlow(uint16_t sourceChannelID) {
    return WithInstance(kInvalidFlowID, [&](Instance& instance) { return instance.StartFlow(sourceChannelID); });
}

bool veStopFlow(uint64_t flowID, uint16_t targetChannelID) {
    return WithInstance(false, [&](Instance& instance) {
        if (flowID == kInvalidFlowID) {
            LogHook::Print(LogSeverity::Info, "Failed stopping flow, invalid flowID provided.");
            return false;
        }
        return instance.StopFlow(flowID, targetChannelID);
    });
}

void veAddMarker(char const* text) {
    WithInstance(false, [&](Instance& instance) {
        if (IsGiven(text, "Failed adding marker, invalid text provided."))
            instance.AddMarker(text);
        return true;
    });
}

}  // extern "C"

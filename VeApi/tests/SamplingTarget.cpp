// The process that the sampling tests and benchmarks sample. Its threads sit in known
// functions: "Recursion" at the bottom of a ten-deep recursion, "Busy" spinning a fifth of
// the time, one thread without a name, and any number of "Sleeper" threads at the bottom
// of the same recursion. Blocking happens in a system call made from these functions
// themselves, so the program counter and the frame pointer of a stopped thread both lie in
// our code.
//
//   sampling-target [--sleepers N] [--waking N MILLIS] [--pool N]
//   sampling-target --pipes N
//   sampling-target --pool N --rounds
//
// With --waking it also runs N threads "Waking" that sleep MILLIS milliseconds at a time,
// each wake-up a short run, which are not among the identifiers it prints.
//
// With --pool it also runs N threads "Pooled", as a pool of workers does: about 100 us of
// work in PoolWork, then about 20 ms asleep, in PoolNanosleep (nanosleep), PoolWaitCondition
// (a condition variable all of them wait on, timed) or PoolPoll (poll on a pipe that stays
// empty), chosen at random each time; they are not among the identifiers it prints. With
// --rounds it runs only the pool and prints its process identifier, then every 100 ms the
// rounds of work all of them have done so far and the monotonic clock's time in seconds,
// until it is killed.
//
// With --pipes it runs only N pairs of threads that pass a byte back and forth over two
// pipes, as fast as they can: it prints its process identifier, then every 100 ms the round
// trips of all pairs so far and the monotonic clock's time in seconds, until it is killed.
//
// Otherwise it prints "ready", then the thread identifiers of Recursion, Busy, the unnamed thread and
// the sleepers, on one line, and then answers each line on its standard input:
// "ping" -> "pong"; "load" -> "loaded" and the addresses of SamplingPluginFunction and of
// the plugin's hidden function in hex; "load <path>" -> the same for the plugin at that path;
// "unload" -> unloads the library loaded last and answers "unloaded";
// "rename" -> names the Busy thread "Renamed" and answers "renamed"; "mover" -> starts a
// thread "Mover" that sleeps in MoverWaitFirst and answers "mover" and its identifier once it
// is about to; "move" -> wakes it, and it goes to sleep in the other of MoverWaitFirst and
// MoverWaitSecond, answering "moved"; "signals" -> the
// number of real-time signals (SIGRTMIN) it has handled; "vfork" -> starts a thread that
// vforks a child, which lives until "vforkend" or until this program ends (a minute at most),
// and answers "vforked" and the thread's identifier once the thread waits for its child,
// uninterruptibly; "vforkend" ->
// "vforkended" once the child and the thread have ended; "alternate <first> <second>" ->
// starts a thread "Alternator" that sleeps <first> microseconds in AlternateWaitFirst, then
// <second> in AlternateWaitSecond, for ever, and answers "alternator" and its identifier;
// "alternated" -> the nanoseconds it has spent in each of the two so far; "alternations" ->
// when it began each of the two since the last such question (of the latest 8192 at most), as
// "<monotonic nanoseconds>:<1 or 2>" each, on one line; "deep <frames>" ->
// starts a thread "Deep" that sleeps a millisecond at a time in DeepBottom at the end of
// <frames> calls of DeepFrame, each of 16 KB of stack, and answers "deep" and its
// identifier; "recurse <depth>" -> starts a thread "Recurser" that sleeps in WaitAtBottom at the
// end of <depth> calls of RecurseDown and answers "recurser" and its identifier once it
// does; "burst <run> <sleep>" -> starts a thread "Burster" that runs <run>
// microseconds in BurstRun, then sleeps <sleep> in BurstSleep (woken by a thread
// "Metronome"), for ever, and answers
// "burster" and its identifier; "bursted" -> the nanoseconds it has spent in each of the two
// so far; "primitives" -> starts four threads "Primitive", each of which works in
// PrimitiveWork and sleeps in PrimitiveSleep by turns, a hundred to a thousand rounds a second,
// on a primitive of its own: a futex with a time-out, ppoll, clock_nanosleep, and a read of a
// pipe a thread "Feeder" writes to when the sleep is over; they go through phases of a second,
// each with a share of work and a number of rounds a second of its own (PrimitivePhaseOf).
// Answers "primitives", the monotonic nanoseconds the first phase began at and the four
// threads' identifiers; "primitived" -> the phases begun so far, then for each phase and each
// of the four threads in turn the nanoseconds it worked and slept in it, on one line. It ends
// at the end of its input.

#include <csignal>
#include <dlfcn.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <deque>
#include <iostream>
#include <string>
#include <vector>

namespace samplingtarget {

constexpr int kRecursionDepth = 10;
constexpr uint64_t kSpinCycles = 5'000'000;  // about 2 ms

std::atomic<int> threadsAtWork{0};
// Never set: the threads run until the process is killed or its input ends.
std::atomic<bool> quitting{false};
std::atomic<int> signalsHandled{0};

void CountSignal(int) {
    signalsHandled.fetch_add(1);
}

// Sleeps in the futex system call, made right here so that no library frame without a frame
// pointer lies between the caller and the kernel. A null timeout sleeps until woken.
__attribute__((always_inline)) inline void SleepInKernel(uint32_t* word, timespec const* timeout) {
    register long r10 __asm__("r10") = reinterpret_cast<long>(timeout);
    long result = SYS_futex;
    __asm__ volatile("syscall"
                     : "+a"(result)
                     : "D"(word), "S"(static_cast<long>(FUTEX_WAIT_PRIVATE)), "d"(0L), "r"(r10)
                     : "rcx", "r11", "memory");
}

__attribute__((noinline)) void WaitAtBottom() {
    uint32_t never = 0;
    threadsAtWork.fetch_add(1);
    while (!quitting.load(std::memory_order_relaxed))
        SleepInKernel(&never, nullptr);
}

// Not a tail call: the addition after it keeps every level on the stack.
__attribute__((noinline)) int RecurseDown(int depth) {
    if (depth <= 1) {
        WaitAtBottom();
        return 0;
    }
    return RecurseDown(depth - 1) + *static_cast<int volatile*>(&depth);
}

__attribute__((noinline)) void BusyWork() {
    uint32_t never = 0;
    timespec const pause{0, 8'000'000};
    threadsAtWork.fetch_add(1);
    while (!quitting.load(std::memory_order_relaxed)) {
        uint64_t const start = __rdtsc();
        while (__rdtsc() - start < kSpinCycles)
            _mm_pause();
        SleepInKernel(&never, &pause);
    }
}

// The Mover sleeps in one of two functions, each on its own word, until it is woken to go
// to the other. `moverPlace` says which function it is about to sleep in (1 or 2).
uint32_t moverFirstWord = 0;
uint32_t moverSecondWord = 0;
std::atomic<int> moverPlace{0};

__attribute__((noinline)) void MoverWaitFirst() {
    while (__atomic_load_n(&moverFirstWord, __ATOMIC_ACQUIRE) == 0)
        SleepInKernel(&moverFirstWord, nullptr);
    __atomic_store_n(&moverFirstWord, 0, __ATOMIC_RELEASE);
}

__attribute__((noinline)) void MoverWaitSecond() {
    while (__atomic_load_n(&moverSecondWord, __ATOMIC_ACQUIRE) == 0)
        SleepInKernel(&moverSecondWord, nullptr);
    __atomic_store_n(&moverSecondWord, 0, __ATOMIC_RELEASE);
}

void Wake(uint32_t* word) {
    __atomic_store_n(word, 1, __ATOMIC_RELEASE);
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The Alternator's two waits sleep through one helper, so that both block at the same
// program counter with the same arguments: only the frame below tells them apart.
std::atomic<uint64_t> alternateMicros[2] = {0, 0};
std::atomic<uint64_t> alternatedNanos[2] = {0, 0};

uint64_t NowNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

__attribute__((noinline)) void SleepMicros(uint64_t micros) {
    uint32_t never = 0;
    timespec const pause{static_cast<time_t>(micros / 1'000'000), static_cast<long>(micros % 1'000'000 * 1000)};
    SleepInKernel(&never, &pause);
}

// When the Alternator began each wait, the monotonic nanoseconds times two, plus one for the
// second wait; the newest at `alternations - 1`, kept until written over.
constexpr size_t kMaxAlternations = 8192;
uint64_t alternationLog[kMaxAlternations] = {};
std::atomic<uint64_t> alternations{0};
uint64_t alternationsTold = 0;

void NoteAlternation(uint64_t nanos, int wait) {
    uint64_t const index = alternations.load(std::memory_order_relaxed);
    __atomic_store_n(&alternationLog[index % kMaxAlternations], nanos * 2 + static_cast<uint64_t>(wait - 1),
                     __ATOMIC_RELAXED);
    alternations.store(index + 1, std::memory_order_release);
}

std::string TellAlternations() {
    uint64_t const end = alternations.load(std::memory_order_acquire);
    std::string text;
    for (uint64_t index = std::max(alternationsTold, end > kMaxAlternations ? end - kMaxAlternations : 0); index < end;
         ++index) {
        uint64_t const entry = __atomic_load_n(&alternationLog[index % kMaxAlternations], __ATOMIC_RELAXED);
        text += (text.empty() ? "" : " ") + std::to_string(entry / 2) + ":" + std::to_string(entry % 2 + 1);
    }
    alternationsTold = end;
    return text;
}

__attribute__((noinline)) void AlternateWaitFirst() {
    SleepMicros(alternateMicros[0].load(std::memory_order_relaxed));
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void AlternateWaitSecond() {
    SleepMicros(alternateMicros[1].load(std::memory_order_relaxed));
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void DeepBottom() {
    threadsAtWork.fetch_add(1);
    while (!quitting.load(std::memory_order_relaxed))
        SleepMicros(1000);
}

// 16 KB of stack a call, which the compiler must keep whole (the assembly may read all of
// it); the use of it after the call keeps every level on the stack.
__attribute__((noinline)) int DeepFrame(int frames) {
    char pad[16 * 1024];
    std::memset(pad, frames, sizeof(pad));
    __asm__ volatile("" : : "r"(pad) : "memory");
    if (frames <= 1)
        DeepBottom();
    else
        DeepFrame(frames - 1);
    __asm__ volatile("" : : "r"(pad) : "memory");
    return pad[0];
}

// The Burster's run and sleep, and the time it spent in each.
std::atomic<uint64_t> burstMicros[2] = {0, 0};
std::atomic<uint64_t> burstedNanos[2] = {0, 0};

__attribute__((noinline)) void BurstRun() {
    uint64_t const end = NowNanos() + burstMicros[0].load(std::memory_order_relaxed) * 1000;
    while (NowNanos() < end)
        _mm_pause();
}

// The Burster sleeps without a timeout of its own, until the Metronome wakes it: the kernel
// takes little of its time to put it to sleep and to wake it, as little as it can, so that
// its time is spent where the program says (on a virtual machine, a timed sleep may take as
// much of the thread's CPU time as its burst).
uint32_t burstWord = 0;
std::atomic<bool> burstAsleep{false};

__attribute__((noinline)) void BurstSleep() {
    burstAsleep.store(true);
    while (__atomic_load_n(&burstWord, __ATOMIC_ACQUIRE) == 0)
        SleepInKernel(&burstWord, nullptr);
    __atomic_store_n(&burstWord, 0, __ATOMIC_RELEASE);
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void* MetronomeThreadMain(void*) {
    while (!quitting.load(std::memory_order_relaxed)) {
        while (!burstAsleep.exchange(false))
            SleepMicros(10);
        SleepMicros(burstMicros[1].load(std::memory_order_relaxed));
        Wake(&burstWord);
    }
    return nullptr;
}

struct ThreadSlot {
    std::atomic<long> tid{0};
    pthread_t handle{};
};

// The Primitive threads: phase p of thread w has the share of work and the rounds a second of
// kPrimitivePhases[(p + 2 w) % 8]; each notes the time it worked and slept, by the phase each
// part began in.
constexpr int kPrimitives = 4;
constexpr size_t kMaxPrimitivePhases = 512;
struct PrimitivePhase {
    double workShare;
    uint64_t roundsPerSecond;
};
constexpr PrimitivePhase kPrimitivePhases[] = {{0.2, 100},  {0.8, 1000}, {0.5, 300}, {0.35, 1000},
                                               {0.65, 100}, {0.8, 300},  {0.2, 1000}, {0.5, 100}};
uint64_t primitivesStart = 0;
std::atomic<uint64_t> primitiveNanos[kPrimitives][kMaxPrimitivePhases][2];
ThreadSlot primitiveSlots[kPrimitives];
ThreadSlot feeder;
// The Feeder reads when a sleep of the pipe's thread ends from the first pipe, and writes a
// byte into the second then.
int feederRequests[2] = {-1, -1};
int feederReplies[2] = {-1, -1};
// A pipe nothing is written to, which the ppoll thread waits on.
int silentPipe[2] = {-1, -1};

size_t PrimitivePhaseAt(uint64_t nanos) {
    return std::min<size_t>((nanos - primitivesStart) / 1'000'000'000u, kMaxPrimitivePhases - 1);
}

PrimitivePhase PrimitivePhaseOf(size_t phase, int worker) {
    return kPrimitivePhases[(phase + 2 * static_cast<size_t>(worker)) % std::size(kPrimitivePhases)];
}

__attribute__((noinline)) void PrimitiveWork(uint64_t until) {
    while (NowNanos() < until)
        _mm_pause();
}

__attribute__((noinline)) void PrimitiveSleep(int worker, uint64_t nanos) {
    timespec const pause{static_cast<time_t>(nanos / 1'000'000'000u), static_cast<long>(nanos % 1'000'000'000u)};
    switch (worker) {
    case 0: {
        uint32_t never = 0;
        SleepInKernel(&never, &pause);
        break;
    }
    case 1: {
        pollfd wait{silentPipe[0], POLLIN, 0};
        ppoll(&wait, 1, &pause, nullptr);
        break;
    }
    case 2:
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        break;
    default: {
        uint64_t const until = NowNanos() + nanos;
        char byte = 0;
        if (write(feederRequests[1], &until, sizeof(until)) != sizeof(until) || read(feederReplies[0], &byte, 1) != 1)
            std::abort();
        break;
    }
    }
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void* FeederThreadMain(void* slot) {
    static_cast<ThreadSlot*>(slot)->tid = gettid();
    uint64_t until = 0;
    while (read(feederRequests[0], &until, sizeof(until)) == sizeof(until)) {
        timespec const at{static_cast<time_t>(until / 1'000'000'000u), static_cast<long>(until % 1'000'000'000u)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        char const byte = 1;
        if (write(feederReplies[1], &byte, 1) != 1)
            std::abort();
    }
    return nullptr;
}

__attribute__((noinline)) void* PrimitiveThreadMain(void* slot) {
    auto* const self = static_cast<ThreadSlot*>(slot);
    int const worker = static_cast<int>(self - primitiveSlots);
    self->tid = gettid();
    while (!quitting.load(std::memory_order_relaxed)) {
        uint64_t const start = NowNanos();
        PrimitivePhase const phase = PrimitivePhaseOf(PrimitivePhaseAt(start), worker);
        auto const round = 1'000'000'000u / phase.roundsPerSecond;
        auto const work = static_cast<uint64_t>(static_cast<double>(round) * phase.workShare);
        PrimitiveWork(start + work);
        uint64_t const middle = NowNanos();
        PrimitiveSleep(worker, round - work);
        uint64_t const end = NowNanos();
        primitiveNanos[worker][PrimitivePhaseAt(start)][0].fetch_add(middle - start);
        primitiveNanos[worker][PrimitivePhaseAt(middle)][1].fetch_add(end - middle);
    }
    return nullptr;
}

void Start(ThreadSlot& slot, void* (*main)(void*), char const* name);

std::string StartPrimitives() {
    if (pipe(feederRequests) != 0 || pipe(feederReplies) != 0 || pipe(silentPipe) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    primitivesStart = NowNanos();
    Start(feeder, FeederThreadMain, "Feeder");
    std::string answer = "primitives " + std::to_string(primitivesStart);
    for (ThreadSlot& slot : primitiveSlots) {
        Start(slot, PrimitiveThreadMain, "Primitive");
        while (slot.tid.load() == 0)
            usleep(1000);
        answer += " " + std::to_string(slot.tid.load());
    }
    return answer;
}

std::string TellPrimitives() {
    size_t const phases = PrimitivePhaseAt(NowNanos()) + 1;
    std::string text = std::to_string(phases);
    for (size_t phase = 0; phase < phases; ++phase) {
        for (auto const& worker : primitiveNanos)
            text += " " + std::to_string(worker[phase][0].load()) + " " + std::to_string(worker[phase][1].load());
    }
    return text;
}

__attribute__((noinline)) void* RecursionThreadMain(void* slot) {
    static_cast<ThreadSlot*>(slot)->tid = gettid();
    RecurseDown(kRecursionDepth);
    return nullptr;
}

__attribute__((noinline)) void* BusyThreadMain(void* slot) {
    static_cast<ThreadSlot*>(slot)->tid = gettid();
    BusyWork();
    return nullptr;
}

__attribute__((noinline)) void* UnnamedThreadMain(void* slot) {
    prctl(PR_SET_NAME, "", 0, 0, 0);
    static_cast<ThreadSlot*>(slot)->tid = gettid();
    WaitAtBottom();
    return nullptr;
}

__attribute__((noinline)) void* MoverThreadMain(void* slot) {
    static_cast<ThreadSlot*>(slot)->tid = gettid();
    while (!quitting.load(std::memory_order_relaxed)) {
        moverPlace = 1;
        MoverWaitFirst();
        moverPlace = 2;
        MoverWaitSecond();
    }
    return nullptr;
}

// Works until asked to end ("end"), then ends.
std::atomic<bool> enderMayEnd{false};

__attribute__((noinline)) void* EnderThreadMain(void* slot) {
    static_cast<ThreadSlot*>(slot)->tid = gettid();
    while (!enderMayEnd.load(std::memory_order_relaxed) && !quitting.load(std::memory_order_relaxed)) {
    }
    return nullptr;
}

__attribute__((noinline)) void* BursterThreadMain(void* slot) {
    static_cast<ThreadSlot*>(slot)->tid = gettid();
    uint64_t start = NowNanos();
    while (!quitting.load(std::memory_order_relaxed)) {
        BurstRun();
        uint64_t const middle = NowNanos();
        burstedNanos[0].fetch_add(middle - start);
        BurstSleep();
        start = NowNanos();
        burstedNanos[1].fetch_add(start - middle);
    }
    return nullptr;
}

int deepFrames = 0;

__attribute__((noinline)) void* DeepThreadMain(void* slot) {
    static_cast<ThreadSlot*>(slot)->tid = gettid();
    DeepFrame(deepFrames);
    return nullptr;
}

int recursionDepth = 0;

__attribute__((noinline)) void* RecurserThreadMain(void* slot) {
    static_cast<ThreadSlot*>(slot)->tid = gettid();
    RecurseDown(recursionDepth);
    return nullptr;
}

__attribute__((noinline)) void* AlternatorThreadMain(void* slot) {
    static_cast<ThreadSlot*>(slot)->tid = gettid();
    // The time of one whole wait, the call included, as the thread spends it there.
    uint64_t start = NowNanos();
    while (!quitting.load(std::memory_order_relaxed)) {
        NoteAlternation(start, 1);
        AlternateWaitFirst();
        uint64_t const middle = NowNanos();
        alternatedNanos[0].fetch_add(middle - start);
        NoteAlternation(middle, 2);
        AlternateWaitSecond();
        start = NowNanos();
        alternatedNanos[1].fetch_add(start - middle);
    }
    return nullptr;
}

uint64_t wakingMicros = 0;

__attribute__((noinline)) void* WakingThreadMain(void* slot) {
    static_cast<ThreadSlot*>(slot)->tid = gettid();
    // Spread over the period, so that they don't all wake at once.
    SleepMicros(static_cast<uint64_t>(gettid()) % (wakingMicros + 1));
    while (!quitting.load(std::memory_order_relaxed))
        SleepMicros(wakingMicros);
    return nullptr;
}

// Prints the process identifier, then every 100 ms `count` and the monotonic clock's time in
// seconds, until the process is killed.
[[noreturn]] void ReportProgress(std::atomic<uint64_t> const& count) {
    std::printf("%d\n", getpid());
    std::fflush(stdout);
    for (;;) {
        usleep(100'000);
        std::printf("%llu %.6f\n", static_cast<unsigned long long>(count.load()),
                    static_cast<double>(NowNanos()) * 1e-9);
        std::fflush(stdout);
    }
}

// The pool's work: a fixed amount of arithmetic that takes about 100 us, measured at start.
uint64_t poolWorkSteps = 0;
pthread_mutex_t poolMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t poolCondition;
int poolPipe[2] = {-1, -1};
std::atomic<uint64_t> poolRounds{0};
constexpr uint64_t kPoolSleepMicros = 20'000;

__attribute__((noinline)) uint64_t PoolWork(uint64_t steps) {
    uint64_t value = 1;
    for (uint64_t step = 0; step < steps; ++step)
        value = value * 6364136223846793005u + 1442695040888963407u;
    return value;
}

__attribute__((noinline)) void PoolNanosleep() {
    timespec const pause{0, static_cast<long>(kPoolSleepMicros * 1000)};
    nanosleep(&pause, nullptr);
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void PoolWaitCondition() {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += static_cast<long>(kPoolSleepMicros * 1000);
    deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
    deadline.tv_nsec %= 1'000'000'000;
    pthread_mutex_lock(&poolMutex);
    pthread_cond_timedwait(&poolCondition, &poolMutex, &deadline);
    pthread_mutex_unlock(&poolMutex);
}

__attribute__((noinline)) void PoolPoll() {
    pollfd empty{poolPipe[0], POLLIN, 0};
    poll(&empty, 1, static_cast<int>(kPoolSleepMicros / 1000));
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void* PooledThreadMain(void*) {
    uint64_t random = static_cast<uint64_t>(gettid()) * 2654435761u + 1;
    uint64_t sink = 0;
    while (!quitting.load(std::memory_order_relaxed)) {
        sink += PoolWork(poolWorkSteps);
        random = random * 6364136223846793005u + 1442695040888963407u;
        switch ((random >> 33) % 3) {
        case 0:
            PoolNanosleep();
            break;
        case 1:
            PoolWaitCondition();
            break;
        default:
            PoolPoll();
            break;
        }
        poolRounds.fetch_add(1, std::memory_order_relaxed);
    }
    return reinterpret_cast<void*>(sink);
}

void StartPool(int numThreads) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&poolCondition, &attributes);
    if (pipe(poolPipe) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    // Steps of PoolWork in 100 us, by the time a million take.
    uint64_t const start = NowNanos();
    uint64_t const sink = PoolWork(1'000'000);
    __asm__ volatile("" : : "r"(sink));
    uint64_t const nanos = std::max<uint64_t>(NowNanos() - start, 1);
    poolWorkSteps = std::max<uint64_t>(100'000'000'000u / nanos, 1);
    for (int i = 0; i < numThreads; ++i) {
        pthread_t thread{};
        if (pthread_create(&thread, nullptr, PooledThreadMain, nullptr) != 0) {
            std::perror("pthread_create");
            std::exit(1);
        }
        pthread_setname_np(thread, "Pooled");
    }
}

std::atomic<uint64_t> roundTrips{0};

__attribute__((noinline)) void* PingThreadMain(void* pipes) {
    int const* const fds = static_cast<int const*>(pipes);  // there (read, write), back (read, write)
    char byte = 0;
    while (write(fds[1], &byte, 1) == 1 && read(fds[2], &byte, 1) == 1)
        roundTrips.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

__attribute__((noinline)) void* PongThreadMain(void* pipes) {
    int const* const fds = static_cast<int const*>(pipes);
    char byte = 0;
    while (read(fds[0], &byte, 1) == 1 && write(fds[3], &byte, 1) == 1) {
    }
    return nullptr;
}

[[noreturn]] void PassBytes(int numPairs) {
    std::vector<int> fds(4 * static_cast<size_t>(numPairs));
    for (int pair = 0; pair < numPairs; ++pair) {
        int* const pipes = &fds[4 * static_cast<size_t>(pair)];
        pthread_t ping{};
        pthread_t pong{};
        if (pipe(pipes) != 0 || pipe(pipes + 2) != 0 || pthread_create(&ping, nullptr, PingThreadMain, pipes) != 0 ||
            pthread_create(&pong, nullptr, PongThreadMain, pipes) != 0) {
            std::perror("pipes");
            std::exit(1);
        }
    }
    ReportProgress(roundTrips);
}

std::atomic<bool> vforkChildMayEnd{false};

// The child borrows this thread's memory and the thread waits, uninterruptibly, until the
// child ends. The child doesn't outlive this program by more than its pause.
__attribute__((noinline)) void* VforkThreadMain(void* slot) {
    static_cast<ThreadSlot*>(slot)->tid = gettid();
    pid_t const parent = getpid();
    pid_t const child = vfork();
    if (child == 0) {
        timespec const pause{0, 10'000'000};
        for (int i = 0; i < 6000 && !vforkChildMayEnd.load() && getppid() == parent; ++i)
            syscall(SYS_nanosleep, &pause, nullptr);
        _exit(0);
    }
    if (child > 0)
        waitpid(child, nullptr, 0);
    return nullptr;
}

// The state letter of one of our threads, from /proc.
char ThreadState(long tid) {
    std::string const path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return '?';
    char text[512] = {};
    size_t const size = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    char const* end = std::strrchr(text, ')');
    return end != nullptr && end + 2 < text + size ? end[2] : '?';
}

void Start(ThreadSlot& slot, void* (*main)(void*), char const* name) {
    if (pthread_create(&slot.handle, nullptr, main, &slot) != 0) {
        std::perror("pthread_create");
        std::exit(1);
    }
    if (name != nullptr)
        pthread_setname_np(slot.handle, name);
}

// Starts a thread that counts itself at work once it waits where it should, and waits for that.
void StartAtWork(ThreadSlot& slot, void* (*main)(void*), char const* name) {
    int const atWork = threadsAtWork.load();
    Start(slot, main, name);
    while (slot.tid.load() == 0 || threadsAtWork.load() == atWork)
        usleep(1000);
}

}  // namespace samplingtarget

int main(int argc, char** argv) {
    using namespace samplingtarget;
    // For machines where only a parent may trace its children.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);

    struct sigaction counting{};
    counting.sa_handler = CountSignal;
    sigaction(SIGRTMIN, &counting, nullptr);

    if (argc == 3 && std::strcmp(argv[1], "--pipes") == 0)
        PassBytes(std::max(1, std::atoi(argv[2])));

    int numSleepers = 0;
    int numWaking = 0;
    int numPooled = 0;
    bool reportRounds = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sleepers") == 0 && i + 1 < argc) {
            numSleepers = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--waking") == 0 && i + 2 < argc) {
            numWaking = std::atoi(argv[++i]);
            wakingMicros = static_cast<uint64_t>(std::atoi(argv[++i])) * 1000;
        } else if (std::strcmp(argv[i], "--pool") == 0 && i + 1 < argc) {
            numPooled = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            reportRounds = true;
        }
    }
    if (numPooled > 0)
        StartPool(numPooled);
    if (reportRounds)
        ReportProgress(poolRounds);
    std::vector<ThreadSlot> waking(static_cast<size_t>(numWaking));
    for (ThreadSlot& slot : waking)
        Start(slot, WakingThreadMain, "Waking");

    std::vector<ThreadSlot> slots(3 + static_cast<size_t>(numSleepers));
    Start(slots[0], RecursionThreadMain, "Recursion");
    Start(slots[1], BusyThreadMain, "Busy");
    Start(slots[2], UnnamedThreadMain, nullptr);
    for (size_t i = 3; i < slots.size(); ++i)
        Start(slots[i], RecursionThreadMain, "Sleeper");
    while (threadsAtWork.load() < static_cast<int>(slots.size()))
        usleep(1000);

    std::cout << "ready";
    for (ThreadSlot const& slot : slots)
        std::cout << ' ' << slot.tid.load();
    std::cout << std::endl;

    ThreadSlot vforker;
    ThreadSlot mover;
    ThreadSlot ender;
    ThreadSlot alternator;
    ThreadSlot burster;
    ThreadSlot metronome;
    std::deque<ThreadSlot> deepThreads;
    std::deque<ThreadSlot> recursers;
    void* loaded = nullptr;  // the library loaded last
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "ping") {
            std::cout << "pong" << std::endl;
        } else if (line == "load" || line.rfind("load ", 0) == 0) {
            std::string const path = line == "load" ? KESH_SAMPLING_TARGET_PLUGIN : line.substr(5);
            void* library = dlopen(path.c_str(), RTLD_NOW);
            loaded = library != nullptr ? library : loaded;
            void* function = library != nullptr ? dlsym(library, "SamplingPluginFunction") : nullptr;
            void* hidden = nullptr;
            if (void* getter = library != nullptr ? dlsym(library, "SamplingPluginHiddenAddress") : nullptr)
                hidden = reinterpret_cast<void* (*)()>(getter)();
            std::cout << "loaded " << std::hex << reinterpret_cast<uintptr_t>(function) << ' '
                      << reinterpret_cast<uintptr_t>(hidden) << std::dec << std::endl;
        } else if (line == "unload") {
            bool const unloaded = loaded != nullptr && dlclose(loaded) == 0;
            loaded = nullptr;
            std::cout << (unloaded ? "unloaded" : "not loaded") << std::endl;
        } else if (line == "signals") {
            std::cout << signalsHandled.load() << std::endl;
        } else if (line == "vfork") {
            vforkChildMayEnd = false;
            vforker.tid = 0;
            Start(vforker, VforkThreadMain, "Vforker");
            while (vforker.tid.load() == 0 || ThreadState(vforker.tid.load()) != 'D')
                usleep(1000);
            std::cout << "vforked " << vforker.tid.load() << std::endl;
        } else if (line == "vforkend") {
            vforkChildMayEnd = true;
            pthread_join(vforker.handle, nullptr);
            std::cout << "vforkended" << std::endl;
        } else if (line == "ender") {
            Start(ender, EnderThreadMain, "Ender");
            while (ender.tid.load() == 0)
                usleep(1000);
            std::cout << "ender " << ender.tid.load() << std::endl;
        } else if (line == "end") {
            enderMayEnd = true;
            pthread_join(ender.handle, nullptr);
            std::cout << "ended" << std::endl;
        } else if (line == "mover") {
            Start(mover, MoverThreadMain, "Mover");
            while (mover.tid.load() == 0 || moverPlace.load() != 1)
                usleep(1000);
            std::cout << "mover " << mover.tid.load() << std::endl;
        } else if (line == "move") {
            int const from = moverPlace.load();
            Wake(from == 1 ? &moverFirstWord : &moverSecondWord);
            while (moverPlace.load() == from)
                usleep(1000);
            std::cout << "moved" << std::endl;
        } else if (line.rfind("alternate ", 0) == 0) {
            unsigned long first = 0;
            unsigned long second = 0;
            if (std::sscanf(line.c_str(), "alternate %lu %lu", &first, &second) != 2)
                continue;
            alternateMicros[0] = first;
            alternateMicros[1] = second;
            Start(alternator, AlternatorThreadMain, "Alternator");
            while (alternator.tid.load() == 0)
                usleep(1000);
            std::cout << "alternator " << alternator.tid.load() << std::endl;
        } else if (line.rfind("deep ", 0) == 0) {
            deepFrames = std::max(1, std::atoi(line.c_str() + 5));
            ThreadSlot& deep = deepThreads.emplace_back();
            StartAtWork(deep, DeepThreadMain, "Deep");
            std::cout << "deep " << deep.tid.load() << std::endl;
        } else if (line.rfind("recurse ", 0) == 0) {
            recursionDepth = std::max(1, std::atoi(line.c_str() + 8));
            ThreadSlot& recurser = recursers.emplace_back();
            StartAtWork(recurser, RecurserThreadMain, "Recurser");
            std::cout << "recurser " << recurser.tid.load() << std::endl;
        } else if (line.rfind("burst ", 0) == 0) {
            unsigned long run = 0;
            unsigned long sleep = 0;
            if (std::sscanf(line.c_str(), "burst %lu %lu", &run, &sleep) != 2)
                continue;
            burstMicros[0] = run;
            burstMicros[1] = sleep;
            Start(burster, BursterThreadMain, "Burster");
            Start(metronome, MetronomeThreadMain, "Metronome");
            while (burster.tid.load() == 0)
                usleep(1000);
            std::cout << "burster " << burster.tid.load() << std::endl;
        } else if (line == "primitives") {
            if (primitivesStart == 0)
                std::cout << StartPrimitives() << std::endl;
        } else if (line == "primitived") {
            std::cout << TellPrimitives() << std::endl;
        } else if (line == "bursted") {
            std::cout << burstedNanos[0].load() << ' ' << burstedNanos[1].load() << std::endl;
        } else if (line == "alternated") {
            std::cout << alternatedNanos[0].load() << ' ' << alternatedNanos[1].load() << std::endl;
        } else if (line == "alternations") {
            std::cout << TellAlternations() << std::endl;
        } else if (line == "rename") {
            pthread_setname_np(slots[1].handle, "Renamed");
            std::cout << "renamed" << std::endl;
        }
    }
    return 0;
}

// A process for the call-frame walk to sample, built with -O2 and without frame pointers, as
// distributions build their programs. Its threads sit in known call chains:
//   "Chain": ChainThreadMain -> Outer -> Middle -> Leaf, where Leaf spins and sleeps by turns
//            and never makes a frame or touches the stack;
//   "Deep":  DeepThreadMain -> Recurse x 100 -> the C library's nanosleep;
//   "Signal": SignalThreadMain -> Interrupted, which spins until a signal interrupts it ->
//            the C library's signal return -> OnSignal -> SleepInHandler, which sleeps in the
//            futex system call like Leaf, and never returns.
//
//   unwind-target [--busy | --churn LIBRARY | --spawn]
//
// It prints "ready" and the thread identifiers of Chain, Deep and Signal on one line, once
// Signal sleeps in its handler, and ends at the end of its standard input. With --churn a
// fourth thread, "Loader", maps the library, calls its SamplingPluginFunction a while and
// unmaps it again, without end; its identifier comes last. With --busy there are two threads of each, in the order
// Chain, Deep, Chain, Deep, and none ever sleeps: Leaf only spins, and the recursion spins
// at its bottom; there is no Signal thread. With --spawn a fourth thread, "Spawner", starts a
// short-lived thread and waits for its end, without end; its identifier comes last.

#include <csignal>
#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <string>

// Keeps a function whole and called by its name: neither inlined nor cloned, nor its
// callers specialized on what it does.
#if defined(__clang__)
#define KESH_OPAQUE __attribute__((noinline))
#else
#define KESH_OPAQUE __attribute__((noipa))
#endif

namespace unwindtarget {

constexpr int kRecursionDepth = 100;

std::atomic<int> threadsAtWork{0};
std::atomic<bool> quitting{false};
bool busy = false;
uint32_t futexWord = 0;
timespec const kPause{0, 1'000'000};

// Sleeps a millisecond in the futex system call, made right here in the caller.
__attribute__((always_inline)) inline void SleepInKernel() {
    register long r10 __asm__("r10") = reinterpret_cast<long>(&kPause);
    long result = SYS_futex;
    __asm__ volatile("syscall"
                     : "+a"(result)
                     : "D"(&futexWord), "S"(static_cast<long>(FUTEX_WAIT_PRIVATE)), "d"(0L), "r"(r10)
                     : "rcx", "r11", "memory");
}

// Spins a little, then sleeps a millisecond, and again; all in registers, so that the
// function has no frame at all and its caller is found only by its call-frame rules.
KESH_OPAQUE void Leaf() {
    for (;;) {
        for (unsigned spin = 0; spin < 100'000; ++spin)
            __asm__ volatile("pause");
        if (!busy)
            SleepInKernel();
    }
}

// The empty statement after each call keeps it from being a tail call, and the recursion
// below from becoming a loop.
#define KESH_AFTER_CALL(value) __asm__ volatile("" : "+r"(value))

KESH_OPAQUE int Middle(int value) {
    Leaf();
    KESH_AFTER_CALL(value);
    return value + 1;
}

KESH_OPAQUE int Outer(int value) {
    int result = Middle(value);
    KESH_AFTER_CALL(result);
    return result + 2;
}

KESH_OPAQUE void* ChainThreadMain(void* tid) {
    static_cast<std::atomic<long>*>(tid)->store(gettid());
    threadsAtWork.fetch_add(1);
    Outer(1);
    return nullptr;
}

KESH_OPAQUE int Recurse(int depth) {
    if (depth <= 1) {
        threadsAtWork.fetch_add(1);
        timespec const pause{0, 1'000'000};
        while (!quitting.load(std::memory_order_relaxed)) {
            if (busy)
                __asm__ volatile("pause");
            else
                nanosleep(&pause, nullptr);
        }
        return 0;
    }
    int result = Recurse(depth - 1);
    KESH_AFTER_CALL(result);
    return result + depth;
}

KESH_OPAQUE void* DeepThreadMain(void* tid) {
    static_cast<std::atomic<long>*>(tid)->store(gettid());
    Recurse(kRecursionDepth);
    return nullptr;
}

std::atomic<bool> inHandler{false};

KESH_OPAQUE void SleepInHandler() {
    inHandler.store(true);
    for (;;)
        SleepInKernel();
}

void OnSignal(int) {
    int calls = 1;
    SleepInHandler();
    KESH_AFTER_CALL(calls);
}

KESH_OPAQUE void Interrupted() {
    threadsAtWork.fetch_add(1);
    for (;;)
        __asm__ volatile("pause");
}

KESH_OPAQUE void* SignalThreadMain(void* tid) {
    static_cast<std::atomic<long>*>(tid)->store(gettid());
    Interrupted();
    return nullptr;
}

char const* churnedLibrary = nullptr;

KESH_OPAQUE void* LoaderThreadMain(void* tid) {
    static_cast<std::atomic<long>*>(tid)->store(gettid());
    threadsAtWork.fetch_add(1);
    for (;;) {
        void* library = dlopen(churnedLibrary, RTLD_NOW | RTLD_LOCAL);
        auto function = library != nullptr ? reinterpret_cast<int (*)(int)>(dlsym(library, "SamplingPluginFunction")) : nullptr;
        int sum = 0;
        for (int i = 0; function != nullptr && i < 20'000; ++i)
            sum += function(i);
        KESH_AFTER_CALL(sum);
        if (library != nullptr)
            dlclose(library);
    }
    return nullptr;
}

KESH_OPAQUE void* ShortThreadMain(void*) {
    return nullptr;
}

KESH_OPAQUE void* SpawnerThreadMain(void* tid) {
    static_cast<std::atomic<long>*>(tid)->store(gettid());
    threadsAtWork.fetch_add(1);
    for (;;) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, ShortThreadMain, nullptr) == 0)
            pthread_join(thread, nullptr);
    }
    return nullptr;
}

}  // namespace unwindtarget

int main(int argc, char** argv) {
    using namespace unwindtarget;
    // For machines where only a parent may trace its children.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    busy = argc == 2 && std::string(argv[1]) == "--busy";
    if (argc == 3 && std::string(argv[1]) == "--churn")
        churnedLibrary = argv[2];
    bool const spawn = argc == 2 && std::string(argv[1]) == "--spawn";
    int const numThreads = busy || churnedLibrary != nullptr || spawn ? 4 : 3;
    std::atomic<long> tids[4] = {};
    pthread_t threads[4];
    for (int i = 0; i < numThreads; ++i) {
        if (i == 3 && (churnedLibrary != nullptr || spawn)) {
            if (pthread_create(&threads[i], nullptr, spawn ? SpawnerThreadMain : LoaderThreadMain, &tids[i]) != 0)
                return 1;
            pthread_setname_np(threads[i], spawn ? "Spawner" : "Loader");
            continue;
        }
        bool const signal = i == 2 && !busy;
        bool const chain = i % 2 == 0 && !signal;
        void* (*main)(void*) = signal ? SignalThreadMain : chain ? ChainThreadMain : DeepThreadMain;
        if (pthread_create(&threads[i], nullptr, main, &tids[i]) != 0)
            return 1;
        pthread_setname_np(threads[i], signal ? "Signal" : chain ? "Chain" : "Deep");
    }
    while (threadsAtWork.load() < numThreads)
        usleep(1000);
    if (!busy) {
        struct sigaction handling{};
        handling.sa_handler = OnSignal;
        sigaction(SIGUSR1, &handling, nullptr);
        pthread_kill(threads[2], SIGUSR1);
        while (!inHandler.load())
            usleep(1000);
    }
    std::cout << "ready";
    for (int i = 0; i < numThreads; ++i)
        std::cout << ' ' << tids[i].load();
    std::cout << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}

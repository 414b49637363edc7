// A process for the call-frame walk to sample, built with -O2 and without frame pointers, as
// distributions build their programs. Its threads sit in known call chains:
//   "Chain": ChainThreadMain -> Outer -> Middle -> Leaf, where Leaf spins and sleeps by turns
//            and never makes a frame or touches the stack;
//   "Deep":  DeepThreadMain -> Recurse x 100 -> the C library's nanosleep.
//
//   unwind-target
//
// It prints "ready" and the thread identifiers of Chain and Deep on one line, and ends at
// the end of its standard input.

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
std::atomic<long> chainTid{0};
std::atomic<long> deepTid{0};
uint32_t futexWord = 0;
timespec const kPause{0, 1'000'000};

// Spins a little, then sleeps a millisecond in the futex system call made right here, and
// again; all in registers, so that the function has no frame at all and its caller is found
// only by its call-frame rules.
KESH_OPAQUE void Leaf() {
    for (;;) {
        for (unsigned spin = 0; spin < 100'000; ++spin)
            __asm__ volatile("pause");
        register long r10 __asm__("r10") = reinterpret_cast<long>(&kPause);
        long result = SYS_futex;
        __asm__ volatile("syscall"
                         : "+a"(result)
                         : "D"(&futexWord), "S"(static_cast<long>(FUTEX_WAIT_PRIVATE)), "d"(0L), "r"(r10)
                         : "rcx", "r11", "memory");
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

KESH_OPAQUE void* ChainThreadMain(void*) {
    chainTid = gettid();
    threadsAtWork.fetch_add(1);
    Outer(1);
    return nullptr;
}

KESH_OPAQUE int Recurse(int depth) {
    if (depth <= 1) {
        threadsAtWork.fetch_add(1);
        timespec const pause{0, 1'000'000};
        while (!quitting.load(std::memory_order_relaxed))
            nanosleep(&pause, nullptr);
        return 0;
    }
    int result = Recurse(depth - 1);
    KESH_AFTER_CALL(result);
    return result + depth;
}

KESH_OPAQUE void* DeepThreadMain(void*) {
    deepTid = gettid();
    Recurse(kRecursionDepth);
    return nullptr;
}

}  // namespace unwindtarget

int main() {
    using namespace unwindtarget;
    // For machines where only a parent may trace its children.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    pthread_t chain;
    pthread_t deep;
    if (pthread_create(&chain, nullptr, ChainThreadMain, nullptr) != 0 ||
        pthread_create(&deep, nullptr, DeepThreadMain, nullptr) != 0)
        return 1;
    pthread_setname_np(chain, "Chain");
    pthread_setname_np(deep, "Deep");
    while (threadsAtWork.load() < 2)
        usleep(1000);
    std::cout << "ready " << chainTid.load() << ' ' << deepTid.load() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}

// A program that runs another in its place by exec, to show the symbols of code that took
// the place of other code in one process. It is built twice from this file, as
// "exec-target-first" and "exec-target-second", which differ only in the name of the
// function they wait in: started without address randomisation, both place that function at
// the same address.
//
//   exec-target-first|exec-target-second [NEXT]
//
// It prints "ready" and the address of the function it waits in, in hex, then answers each
// line of its standard input from that function: "ping" -> "pong"; "exec" -> runs NEXT in
// its place, with the same input and output, or answers "exec failed"; "threadexec" -> the
// same from a thread it starts, while this one waits for it. It ends at the end of its input.

#include <pthread.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#ifndef KESH_EXEC_TARGET_WAIT
#error "KESH_EXEC_TARGET_WAIT names the function the program waits in"
#endif

void* RunNext(void* next) {
    execl(static_cast<char const*>(next), static_cast<char const*>(next), static_cast<char*>(nullptr));
    return nullptr;
}

extern "C" __attribute__((noinline)) void KESH_EXEC_TARGET_WAIT(char const* next) {
    char line[64];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        if (std::strcmp(line, "ping\n") == 0) {
            std::printf("pong\n");
        } else if (std::strcmp(line, "exec\n") == 0 && next != nullptr) {
            execl(next, next, static_cast<char*>(nullptr));
            std::printf("exec failed\n");
        } else if (std::strcmp(line, "threadexec\n") == 0 && next != nullptr) {
            pthread_t thread;
            if (pthread_create(&thread, nullptr, RunNext, const_cast<char*>(next)) == 0)
                pthread_join(thread, nullptr);
            std::printf("exec failed\n");
        }
        std::fflush(stdout);
    }
}

int main(int argc, char** argv) {
    std::printf("ready %" PRIxPTR "\n", reinterpret_cast<uintptr_t>(&KESH_EXEC_TARGET_WAIT));
    std::fflush(stdout);
    KESH_EXEC_TARGET_WAIT(argc > 1 ? argv[1] : nullptr);
    return 0;
}

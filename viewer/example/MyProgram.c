/* A program of one's own, instrumented: see "Profile your own program" in README.md. */
#include "VeApi/VeApi.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void PrintLibraryMessage(char severity, char const* text) {
    if (severity > 0) /* warnings and errors */
        fprintf(stderr, "%s\n", text);
}

int main(int argc, char** argv) {
    int const frames = argc > 1 ? atoi(argv[1]) : 600; /* 10 a second: a minute by default */
    if (veInitialize(VEAPI_INTERFACE_VERSION, PrintLibraryMessage) == NULL)
        return 1;
    veSetupTCPOutput("MyProgram", true);             /* a viewer finds it and connects */
    veSetupGoogleTraceOutput("MyProgram.json", true); /* and a trace file, written as it goes */
    uint16_t const channel = veAddActivityChannelForCurrentThread("main", 0x3C8DE6);
    uint16_t const counter = veAddCounter("frame", 0x4CC26B);
    for (int frame = 0; frame < frames; ++frame) {
        uint64_t const outer = veStartActivity(channel, "frame", 0x3C8DE6);
        uint64_t const inner = veStartActivity(channel, "work", 0xE69A3C);
        usleep(60 * 1000);
        veStopActivity(inner);
        veStopActivity(outer);
        veSetCounterValue(counter, (float)frame);
        usleep(40 * 1000);
    }
    veRelease(); /* the last release ends the outputs and closes the trace file */
    return 0;
}

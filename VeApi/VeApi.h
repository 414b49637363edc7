/* The C interface of the VeApi instrumentation library. Every function may be called from
 * any thread; all act on one process-wide instance that the first veInitialize creates and
 * the last veRelease gives up. Without an instance the functions return their failure value:
 * 0xFFFF for a 16-bit identifier, all ones for a 64-bit activity or flow identifier, false,
 * or null. Names and texts are zero-terminated UTF-8; a null one is refused with a log line.
 *
 * A child made by fork() keeps the instance with its counters, channels, open activities and
 * the forking thread's channel binding, but none of the outputs: they belong to the parent,
 * whose file and sockets the child lets go of without writing to them. The child records with
 * no output until it sets up its own; the parent and its outputs go on unaffected. Fork from a
 * thread that is not inside a library call (the log hook included).
 *
 * A child must not set up an output on the path of one of its parent's: both processes would
 * write one file, each from its start, and neither file would be valid.
 *
 * No function may be called from a signal handler: they take locks and allocate memory, and a
 * handler that interrupts its thread inside the library waits for that thread for ever.
 *
 * At the process's end (exit(), a return from main, a handler that calls exit()) the library
 * ends first, while the host's log still works: from then on every call, on any thread,
 * returns its failure value at once. Threads may go on calling in the whole time; they lose
 * what they record from then on. The instance is then destroyed as the last veRelease would
 * destroy it: open activities are stopped and written, and the trace file is completed. When
 * a call in progress does not come back within 2 seconds (the exiting thread itself may be
 * inside one), the instance is left alive for it, the trace file is completed with what was
 * written, and a log line counts the records that came too late. Releasing the library
 * before the end remains the way to lose nothing. */
#ifndef VEAPI_VEAPI_H
#define VEAPI_VEAPI_H

#include <stdint.h>

#ifdef __cplusplus
namespace kesh {
class IVeApiBackend;
}
typedef kesh::IVeApiBackend VeApiBackend;
extern "C" {
#else
#include <stdbool.h>
typedef struct VeApiBackend VeApiBackend;
#endif

#if defined(VEAPI_BUILDING_LIBRARY)
#define VEAPI_EXPORT __attribute__((visibility("default")))
#else
#define VEAPI_EXPORT
#endif

/* The interface version this header describes: major 2, minor 0, patch 0. */
#define VEAPI_INTERFACE_VERSION 0x02000000u

/* Receives every message of the library: severity 0 (information), 1 (warning) or 2 (error)
 * and a text that starts with "VeApi: ". Never entered by two threads at once. It is called on
 * any thread, the library's own included, often while that thread holds the library's locks:
 * it may call no function of this header (each such call fails at once with its failure
 * value and does nothing), and it must not wait for another thread that may be calling in. */
typedef void (*VeApiLogHook)(char severity, char const* text);

/* Takes a library reference; returns null when the version isn't 2.0.x. The log hook of the
 * call that creates the instance is the one used until the last veRelease, whoever calls that:
 * a plugin that installed it must not be unloaded before then. The hook given to later calls
 * is not used. */
VEAPI_EXPORT VeApiBackend* veInitialize(uint32_t version, VeApiLogHook logHook);
/* Gives up one library reference; the last one destroys the instance. */
VEAPI_EXPORT void veRelease(void);

/* Outputs: a Chrome trace-event JSON file and a live TCP host. Return the output ID.
 * There is one output of each kind: a setup replaces the output of its kind (stopping it
 * first), and the previous output's ID is unknown from then on.
 * The trace file holds times in whole microseconds: activities shorter than 1 microsecond
 * are not written to it. Each start of the trace output writes its file anew: after a stop
 * and a start the file holds only what came after the start. It is complete JSON once the
 * output stops; after a failed write (a full disk) it ends with the last whole record and
 * records no more, and a log line says how many records were lost. A symbolic link at the
 * path is followed only when the calling user owns it. The TCP host sends every activity. */
VEAPI_EXPORT uint16_t veSetupGoogleTraceOutput(char const* filePath, bool startNow);
VEAPI_EXPORT uint16_t veSetupTCPOutput(char const* appName, bool startNow);
VEAPI_EXPORT bool veStartOutput(uint16_t outputID);
VEAPI_EXPORT bool veStopOutput(uint16_t outputID);
VEAPI_EXPORT bool veStartAllOutputs(void);
VEAPI_EXPORT bool veStopAllOutputs(void);
VEAPI_EXPORT bool veRemoveOutput(uint16_t outputID);

/* Counters: named series of float values. */
VEAPI_EXPORT uint16_t veAddCounter(char const* name, uint32_t color);
VEAPI_EXPORT bool veSetCounterValue(uint16_t counterID, float value);
VEAPI_EXPORT bool veRemoveCounter(uint16_t counterID);

/* Activity channels: rows of nested activities, as a rule one per thread. */
VEAPI_EXPORT uint16_t veAddActivityChannel(char const* name, uint32_t color);
/* Binds the calling thread to a new channel; a thread that has one gets it again, with a
 * warning. The binding ends when the thread ends; the channel stays. */
VEAPI_EXPORT uint16_t veAddActivityChannelForCurrentThread(char const* name, uint32_t color);
VEAPI_EXPORT uint16_t veGetChannelIDForCurrentThread(void);

/* Recurring activities: a name registered once and started by number. Needs no instance. */
VEAPI_EXPORT uint32_t veAddRecurringActivity(char const* name, uint32_t color);
VEAPI_EXPORT uint64_t veStartRecurringActivity(uint16_t channelID, uint32_t recurringActivityID);

/* Activities: named, coloured intervals on a channel. */
VEAPI_EXPORT uint64_t veStartActivity(uint16_t channelID, char const* name, uint32_t color);
VEAPI_EXPORT bool veStopActivity(uint64_t activityID);
VEAPI_EXPORT bool veRemoveActivityChannel(uint16_t channelID);

/* Flows: an arrow from the innermost open activity of one channel to that of another. */
VEAPI_EXPORT uint64_t veStartFlow(uint16_t sourceChannelID);
VEAPI_EXPORT bool veStopFlow(uint64_t flowID, uint16_t targetChannelID);

/* Markers: named instants. */
VEAPI_EXPORT void veAddMarker(char const* text);

#ifdef __cplusplus
}
#endif

#endif

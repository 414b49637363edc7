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
 * ends first, while a log hook compiled into the program still works (see below for others):
 * from then on every call, on any thread, fails. On the thread that ends the process it
 * returns its failure value at once; on any other it waits while the library's end is under
 * way (within the bounds below), and once it is over gives up the rest of its turn on the
 * processor before it returns: threads that call in flat out would otherwise starve the end
 * and the rest of the process's exit. Threads may go on calling in the whole time; they lose
 * what they record from then on. The instance is then destroyed as the last veRelease would
 * destroy it: open activities are stopped and written, the trace file is completed within 2
 * seconds of the end's start (with the records written by then; a log line counts those that
 * came too late), and a connected viewer that reads on is given its time (see the TCP output
 * below). A trace writer still getting on by then (waiting for a processor on a loaded
 * machine, or writing what the system throttles) is given up to 10 seconds more to complete
 * the file. When a call in progress does not come back in time (the exiting thread itself may
 * be inside one, or a thread may be held in the log hook), the end gives up 2 seconds after it
 * began, at most: the instance is left alive for that call, the trace file is completed with
 * what was written, and a log line counts the records that came too late to be written (a
 * line that a log hook still held by then cannot take is dropped). A trace file whose writes
 * the system holds (a pipe nobody reads: no piece written for a second and the writer not
 * running) is left as far as it got, as at an end the library does not
 * see. Releasing the library before the end remains the way to lose nothing.
 *
 * The log hook hears the end (the instance's destruction, records that came too late) once the
 * trace file is complete, and only when its code was compiled into the program or into a
 * library it loaded (C, C++, Rust and the like). A hook made while the program runs (a Python
 * ctypes or cffi callback, a JIT's code) is not called from the end at all: its runtime shuts
 * down before the process's exit handlers run, the library's end among them. Such a host that
 * wants to hear the end releases the library while its runtime still runs (in Python:
 * atexit.register(lib.veRelease)); one that doesn't still gets a whole trace file.
 *
 * Ends the library does not see: quick_exit(), _exit(), abort(), a fatal signal, or exec()
 * while threads record end the program where it stands: the trace file is left cut off,
 * possibly in the middle of a record, and is no valid JSON; the viewer's stream ends there.
 *
 * In a handler registered with atexit() (and in destructors of static objects) the calling
 * thread's channel binding has already gone with the thread's own objects:
 * veGetChannelIDForCurrentThread returns 65535 (0xFFFF) there, also on the main thread; record
 * on a channel ID kept from before. Handlers registered before the first veInitialize run
 * after the library's end, where every call fails.
 *
 * Limits: outputs, counters and activity channels draw their IDs from one sequence of 65,535
 * numbers that are never used again, so a program has at most 65,533 activity channels beside
 * its two outputs (fewer with counters, or with outputs set up anew); beyond that the calls
 * return 0xFFFF. A marker's text is cut to its first 63 bytes (whole UTF-8 characters). */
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
 * value and does nothing), and it must not wait for another thread that may be calling in.
 * At the process's end only a hook compiled into the program or a library is called (see the
 * top of this header). */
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
 * path is followed only when the calling user owns it.
 *
 * The TCP host streams every record to one viewer at a time, and never holds the program to
 * the viewer's pace: a call that finds no room for its record, because the viewer reads
 * slower than the program records or has paused, waits at most 1 ms, and a thread's calls at
 * most 5 ms in all within a second counted from the first of them (so never more than 10 ms
 * within any span of one second); beyond that the record is dropped. Records waiting for the
 * viewer take at most 110 MiB, and 2 KiB more for each activity channel, which rides out a
 * pause of a second or more of a program recording flat out; the TCP host takes most of that
 * memory from the system as a viewer connects, so that no call waits for the system to
 * provide it, and gives it back 2 seconds after the last viewer went. The viewer hears of the records
 * it lost, how many and when, with the next records it gets, and a log line counts them, at
 * most once a second. A viewer that takes no data for 5 seconds has stopped reading and is
 * dropped; one that reads on, however slowly, keeps its connection. Stopping the output,
 * the last veRelease and the process's end give a viewer that reads on up to 30 seconds to
 * take what was recorded before them; what it did not take by then is counted in a log line. */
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

/* Markers: named instants; the text is cut to its first 63 bytes. */
VEAPI_EXPORT void veAddMarker(char const* text);

#ifdef __cplusplus
}
#endif

#endif

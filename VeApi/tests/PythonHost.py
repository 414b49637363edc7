# A Python program that records through libVeApi.so with ctypes, its log hook printing every
# library message to standard error, and ends the way named, an activity still open:
#   python3 PythonHost.py <library> <trace path> exit <status>   sys.exit(status), never released
#   python3 PythonHost.py <library> <trace path> raise           an uncaught exception (status 1)
#   python3 PythonHost.py <library> <trace path> release-at-exit veRelease registered with atexit
# A daemon thread records flat out meanwhile, as a script's worker thread would.
import atexit
import ctypes
import sys
import threading

library_path, trace_path, how = sys.argv[1:4]
lib = ctypes.CDLL(library_path)
LogHook = ctypes.CFUNCTYPE(None, ctypes.c_char, ctypes.c_char_p)
lib.veInitialize.argtypes = [ctypes.c_uint32, LogHook]
lib.veInitialize.restype = ctypes.c_void_p
lib.veSetupGoogleTraceOutput.argtypes = [ctypes.c_char_p, ctypes.c_bool]
lib.veSetupGoogleTraceOutput.restype = ctypes.c_uint16
lib.veAddActivityChannel.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
lib.veAddActivityChannel.restype = ctypes.c_uint16
lib.veStartActivity.argtypes = [ctypes.c_uint16, ctypes.c_char_p, ctypes.c_uint32]
lib.veStartActivity.restype = ctypes.c_uint64
lib.veStopActivity.argtypes = [ctypes.c_uint64]
lib.veStopActivity.restype = ctypes.c_bool


@LogHook
def print_line(severity, text):
    print(ord(severity), text.decode(), file=sys.stderr, flush=True)


if not lib.veInitialize(0x02000000, print_line) or lib.veSetupGoogleTraceOutput(trace_path.encode(), True) == 0xFFFF:
    sys.exit(2)
if how == "release-at-exit":
    atexit.register(lib.veRelease)


def record(channel_name, rounds):
    channel = lib.veAddActivityChannel(channel_name, 0xFF808080)
    for _ in range(rounds):
        activity = lib.veStartActivity(channel, b"work", 0xFF00C000)
        sum(range(200))
        lib.veStopActivity(activity)
    return channel


def record_for_ever():
    while True:
        record(b"worker", 1000)


threading.Thread(target=record_for_ever, daemon=True).start()
main = record(b"main", 1000)
lib.veStartActivity(main, b"open at the end", 0)
if how == "exit":
    sys.exit(int(sys.argv[4]))
if how == "raise":
    raise RuntimeError("the script ends early")

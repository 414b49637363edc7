// The sessions of this suite render on lavapipe, whose rasterizer threads and compiler keep
// their allocations to the process's end; as in every suite that draws on it, the leak check
// is off. (The environment of a GUI suite carries only its leak suppressions.)
extern "C" char const* __asan_default_options();
extern "C" char const* __asan_default_options() {
    return "detect_leaks=0";
}

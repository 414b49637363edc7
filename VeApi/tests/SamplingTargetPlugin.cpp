// A library that the sampling target loads on request, to show symbols of code mapped after
// a symbol reader was made.

extern "C" __attribute__((visibility("default"), noinline)) int SamplingPluginFunction(int value) {
    return value * 3 + 1;
}

// Known only to the file's own symbol table, which is not mapped: found only in the file.
extern "C" __attribute__((visibility("hidden"), noinline)) int SamplingPluginHiddenFunction(int value) {
    return value * 5 + *static_cast<int volatile*>(&value);
}

extern "C" __attribute__((visibility("default"))) void* SamplingPluginHiddenAddress() {
    return reinterpret_cast<void*>(&SamplingPluginHiddenFunction);
}

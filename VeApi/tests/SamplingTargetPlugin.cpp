// A library that the sampling target loads on request, to show symbols of code mapped after
// a symbol reader was made.

extern "C" __attribute__((visibility("default"), noinline)) int SamplingPluginFunction(int value) {
    return value * 3 + 1;
}

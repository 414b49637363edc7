/* A tiny shared library that the dynamic library tests load by path. */
__attribute__((visibility("default"))) int keshTestPluginAnswer(void) {
    return 42;
}

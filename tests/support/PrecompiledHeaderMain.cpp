// The program that makes the precompiled header the renderer's test suites share; it is never
// run.
int main() {
    return 0;
}

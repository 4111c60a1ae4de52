// Leaks the leak checker should not blame on us: fontconfig keeps its configuration for the
// life of the process and never frees it.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

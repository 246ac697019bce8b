// Fontconfig keeps its caches until the process ends, and Qt never calls FcFini: what LeakSanitizer
// finds there at exit is not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

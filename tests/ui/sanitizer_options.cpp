// Sanitizer settings of the widget tests.

// Fontconfig keeps its caches until the process ends, and Qt never calls FcFini: what LeakSanitizer
// finds there at exit is not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// Qt is not built with ThreadSanitizer, so its own locks are invisible and the memory it hands
// between threads would look like races; only our instrumented code is checked.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

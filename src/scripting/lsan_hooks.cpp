// Compiled only into builds where LeakSanitizer runs (ROOKWATCHD_SANITIZE, ROOKWATCHD_FUZZ)
// and linked as an object into every program that links rw_scripting: in the archive
// nothing would pull it in, as the sanitizer runtime defines these hooks weakly itself.
//
// The interpreter is never finalised (worker threads may be inside it until the process
// ends), so what it holds at exit is not a leak. Tells LeakSanitizer so, as it would
// otherwise fail every process that ran a scriptlet.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }
// The suppression statistics would otherwise be printed at exit, among the log lines.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

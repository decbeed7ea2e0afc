// Built into the ThreadSanitizer build of the command only: reports that
// are not ours to mend, compiled in so that every run has them, an
// unprivileged one in a directory it cannot read included.
//
// civetweb (the HTTP server under the metrics endpoint, a Debian shared
// library built without ThreadSanitizer) formats its Date header with
// gmtime(), whose result is one static buffer, from every worker thread at
// once; at worst a reply's Date header is garbled.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return "race:libcivetweb.so.1\n"; }

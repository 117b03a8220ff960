// The sanitizers' run-time settings in the sanitized build, linked into each of its programs, so
// that they hold however a program is started. The leak check leaves alone the thread-local
// blocks of libraries loaded at run time (libcurl, the name service's modules): its runtime
// guesses their bounds wrong now and then, reads memory that is not there and ends a passing
// program with "Tracer caught signal 11". ASAN_OPTIONS in the environment adds to these.

extern "C" const char* __asan_default_options();

extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}

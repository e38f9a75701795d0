// A library for the loading tests: one entry point by plain name, and one
// object whose address tells the library's own file.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t DynlibTestAnswer() { return 42; }

extern "C" __attribute__((visibility("default"))) const char DynlibTestMarker = 0;

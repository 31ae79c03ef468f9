// Stack capture; the OS calls live in Unix/backtrace.inc and
// Windows/backtrace.inc.
#include "platform/backtrace.h"

#ifdef _WIN32
#include "platform/Windows/backtrace.inc"
#else
#include "platform/Unix/backtrace.inc"
#endif

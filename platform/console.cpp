// Console streams and the command line; the OS calls live in
// Unix/console.inc and Windows/console.inc.
#include "platform/console.h"

#ifdef _WIN32
#include "platform/Windows/console.inc"
#else
#include "platform/Unix/console.inc"
#endif

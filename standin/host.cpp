#include "standin/host.h"

#if defined(_WIN32)
#include "standin/Windows/host.inc"
#else
#include "standin/Unix/host.inc"
#endif

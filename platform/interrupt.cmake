# Interrupt cleanups (SIGINT/SIGTERM, console control events).
list(APPEND PLATFORM_SOURCES interrupt.cpp)

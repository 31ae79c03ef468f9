# Interrupt cleanups (terminating signals, console control events).
list(APPEND PLATFORM_SOURCES interrupt.cpp)
list(APPEND PLATFORM_TEST_SOURCES interrupt_test.cpp)

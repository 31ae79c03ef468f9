# Threads, the console streams and stack capture.
list(APPEND PLATFORM_SOURCES thread.cpp console.cpp backtrace.cpp)
list(APPEND PLATFORM_TEST_SOURCES thread_test.cpp console_test.cpp)
list(APPEND PLATFORM_WIN32_LIBS shell32)

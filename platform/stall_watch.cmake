# The stall watcher (stall_watch.h).
list(APPEND PLATFORM_SOURCES stall_watch.cpp)
list(APPEND PLATFORM_TEST_SOURCES stall_watch_test.cpp)

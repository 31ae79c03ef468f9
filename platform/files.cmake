# File-system and system services (fs.h, system.h).
list(APPEND PLATFORM_SOURCES fs.cpp system.cpp)
list(APPEND PLATFORM_TEST_SOURCES fs_test.cpp system_test.cpp)
list(APPEND PLATFORM_WIN32_LIBS bcrypt)

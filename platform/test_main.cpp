// The entry of every GoogleTest program of the project. The code under test
// writes to children that may have gone and relies, as the race program does,
// on such a write failing with BrokenPipe rather than ending the process, so
// the console is prepared here exactly as the program's runtime prepares it.
#include <gtest/gtest.h>

#include "platform/console.h"

int main(int argc, char** argv) {
  platform::console::init();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

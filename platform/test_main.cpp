// The entry of every GoogleTest program of the project. The code under test
// writes to children that may have gone and relies, as the race program does,
// on such a write failing with BrokenPipe rather than ending the process, so
// the console is prepared here exactly as the program's runtime prepares it.
#include <gtest/gtest.h>

#include "platform/console.h"

int main(int argc, char** argv) {
  platform::console::init();
  testing::InitGoogleTest(&argc, argv);
  // The results are out: on Windows nothing that the tests' threads left
  // behind may keep the process from ending (console.h says why).
  return platform::console::finish_process(RUN_ALL_TESTS());
}

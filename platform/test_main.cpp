// The entry of every GoogleTest program of the project. The code under test
// writes to children that may have gone and relies, as the race program does,
// on such a write failing with BrokenPipe rather than ending the process, so
// the console is prepared here exactly as the program's runtime prepares it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"

int main(int argc, char** argv) {
  platform::console::init();
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
#ifdef _WIN32
  // The statically linked C++ runtime deletes its exception-globals key
  // while the process exits, and winpthreads' key lock can be left
  // unreleasable by threads that ended earlier: seen under Wine as a test
  // program that passed every test and then never ended. Nothing is left
  // to destroy once the results are out, so the process ends here.
  std::fflush(nullptr);
  std::_Exit(status);
#else
  return status;
#endif
}

// Asks for a crash to end the process with status 101, then reads through a
// null pointer.
#include "platform/console.h"

int main() {
  platform::console::init();
  platform::console::end_process_on_crash(101);
  volatile int* nowhere = nullptr;
  return *nowhere;
}

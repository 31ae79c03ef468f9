// A Windows process that does nothing until it is killed. While it runs, the
// Wine session it belongs to stays up: the tests' session fixture starts it
// before the first test and kills it after the last, and never has to end
// the server itself, which would end every other Wine program of the user's
// too (see WineSession.cmake).
#include <windows.h>

int main() {
  for (;;) {
    Sleep(INFINITE);
  }
}

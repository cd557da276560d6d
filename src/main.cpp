// Process entry.
#include <cstdio>

int main() {
  std::puts("server: not serving yet");
  return 0;
}

/* The probe of ./dev.sh sanitize address: a program of the sanitizer build that overflows a signed
 * integer whenever it runs, so that the run sees such a report reach its folder. */
#include <limits.h>
#include <stdio.h>

int main(int argc, char** argv) {
  (void)argv;
  volatile int largest = INT_MAX;
  const int sum = largest + argc;
  printf("%d\n", sum);
  return 0;
}

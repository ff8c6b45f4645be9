#include <malloc.h>

#include "front_end/front_end.h"

int main(int argc, char** argv) {
  // Every thread allocates from the one arena: glibc would otherwise reserve
  // 64 MiB of address space for each helper's first allocation, which under
  // an address-space limit fails or starves the job. The helpers allocate
  // their buffers once, so they hardly ever wait for the arena's lock.
  mallopt(M_ARENA_MAX, 1);
  return qim::RunMain(argc, argv);
}

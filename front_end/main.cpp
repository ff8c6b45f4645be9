#include <malloc.h>

#include "front_end/front_end.h"

int main(int argc, char** argv) {
  // Every thread allocates from the one arena: glibc would otherwise reserve
  // 64 MiB of address space for each helper's first allocation, which under
  // an address-space limit fails or starves the job. The helpers allocate
  // their buffers once, so they hardly ever wait for the arena's lock.
  mallopt(M_ARENA_MAX, 1);
  // A job's buffers of a few hundred KiB (a file read whole, a decoder's
  // batches, a shrunk mark) would each be mapped afresh and unmapped again,
  // every page of them faulted in at a few microseconds apiece: from the heap,
  // and kept there once freed, the later steps reuse pages already touched.
  // A buffer of megabytes, which the job's size makes, is still mapped on its
  // own and given back when freed.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  return qim::RunMain(argc, argv);
}

#include "raster/destination.h"

#include <fcntl.h>
#include <unistd.h>

#include "raster/raster_error.h"

namespace qim {

// Placeholder until the link and permission rules land: the name as given.
Destination ResolveDestination(const std::string& path) {
  Destination d;
  d.path = path;
  d.exists = ::stat(path.c_str(), &d.old) == 0;
  if (d.exists && !S_ISREG(d.old.st_mode)) throw RasterError("destination is not a regular file");
  return d;
}

void CopyExtendedAttributes(int, int) {}

}  // namespace qim

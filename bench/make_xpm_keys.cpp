// Writes an XPM3 file with `count` colours of 16-character keys, either all
// sharing one libstdc++ string hash ("colliding") or not ("distinct"), and one
// row of `width` pixels walking through the keys in turn:
//   make_xpm_keys 30000 colliding 1 out.xpm
// A colour table keyed by std::hash takes time growing with the square of the
// count on the colliding file; time PNG_TO_JPG on both to compare.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/colliding_string_keys.h"

namespace {

std::vector<std::string> DistinctKeys(std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t n = 0; n < count; ++n) {
    std::string key = "key-" + std::to_string(n);
    key.resize(16, '.');
    keys.push_back(key);
  }
  return keys;
}

std::string Xpm(const std::vector<std::string>& keys, std::size_t width) {
  std::string out = "/* XPM */\nstatic char *bench[] = {\n\"" + std::to_string(width) + " 1 " +
                    std::to_string(keys.size()) + " 16\",\n";
  char colour[16];
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::snprintf(colour, sizeof colour, "#%06zx", i & 0xffffff);
    out += "\"" + keys[i] + " c " + colour + "\",\n";
  }
  out += "\"";
  for (std::size_t x = 0; x < width; ++x) out += keys[x % keys.size()];
  out += "\"};\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s count colliding|distinct width out.xpm\n", argv[0]);
    return 2;
  }
  const std::size_t count = std::strtoull(argv[1], nullptr, 10);
  const std::size_t width = std::strtoull(argv[3], nullptr, 10);
  const std::string kind = argv[2];
  if (count == 0 || width == 0 || (kind != "colliding" && kind != "distinct")) return 2;
  const std::vector<std::string> keys =
      kind == "colliding" ? qim::test::CollidingKeys(count, std::string("\"\\\n\0", 4)) : DistinctKeys(count);
  std::ofstream(argv[4], std::ios::binary) << Xpm(keys, width);
  return 0;
}

// XPM pixmaps (X PixMap, versions 3 and 2).
//
//   XPM3: "/* XPM */", then a C fragment whose string literals, in order, are
//   the data; comments and everything outside the quotes are skipped, and
//   inside a literal \\ and \" stand for \ and ".
//   XPM2: a first line "! XPM2"; every further line, without its line end, is
//   one string.
//   Strings: "width height ncolors cpp [x_hot y_hot] [XPMEXT]"; then ncolors
//   colour strings: a key of cpp characters, then context words (c, g, g4, m,
//   s) each followed by its value; then height rows of width keys. Anything
//   after the last row (extensions, the closing brace) is ignored.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "raster/byte_reader.h"
#include "raster/decoders.h"
#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

struct NamedColour {
  std::string_view name;
  std::uint8_t r, g, b;
};

constexpr NamedColour kX11Colours[] = {
#include "raster/x11_colour_names.inc"
};

static_assert(std::is_sorted(std::begin(kX11Colours), std::end(kX11Colours),
                             [](const NamedColour& a, const NamedColour& b) { return a.name < b.name; }));

bool StartsWith(Bytes data, std::string_view prefix) {
  return data.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), data.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool IsBlank(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The data strings of either syntax, one at a time.
class XpmStrings {
 public:
  explicit XpmStrings(Bytes data) : in_(data) {
    while (!in_.at_end() && IsBlank(in_.rest()[0])) in_.skip(1);
    if (StartsWith(in_.rest(), "/* XPM */")) {
      xpm2_ = false;
    } else if (StartsWith(in_.rest(), "! XPM2") && FirstLineIsXpm2Header()) {
      xpm2_ = true;
    } else {
      throw RasterError("xpm: bad header");
    }
  }

  // The next string into `out` (its buffer is reused); false when none is left.
  bool Next(std::string& out) {
    out.clear();
    return xpm2_ ? NextLine(out) : NextLiteral(out);
  }

  // A string the format requires.
  void Require(std::string& out) {
    if (!Next(out)) throw RasterError("truncated");
  }

  std::size_t remaining() const { return in_.remaining(); }

 private:
  bool FirstLineIsXpm2Header() {
    std::string line;
    NextLine(line);
    return line.size() >= 6 && std::all_of(line.begin() + 6, line.end(), [](char c) {
             return IsBlank(static_cast<std::uint8_t>(c));
           });
  }

  bool NextLine(std::string& out) {
    if (in_.at_end()) return false;
    while (!in_.at_end()) {
      const std::uint8_t c = in_.u8();
      if (c == '\n') break;
      out.push_back(static_cast<char>(c));
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
  }

  bool NextLiteral(std::string& out) {
    while (!in_.at_end()) {
      const std::uint8_t c = in_.u8();
      if (c == '"') {
        ReadLiteral(out);
        return true;
      }
      if (c == '/' && !in_.at_end() && in_.rest()[0] == '*') SkipBlockComment();
      else if (c == '/' && !in_.at_end() && in_.rest()[0] == '/') SkipLineComment();
    }
    return false;
  }

  void SkipBlockComment() {
    in_.skip(1);
    std::uint8_t prev = 0;
    while (!in_.at_end()) {
      const std::uint8_t c = in_.u8();
      if (prev == '*' && c == '/') return;
      prev = c;
    }
  }

  void SkipLineComment() {
    while (!in_.at_end() && in_.u8() != '\n') {
    }
  }

  // After the opening quote; a literal the data cut off is truncated.
  void ReadLiteral(std::string& out) {
    for (;;) {
      std::uint8_t c = in_.u8();
      if (c == '"') return;
      if (c == '\\') {
        const std::uint8_t next = in_.u8();
        if (next != '\\' && next != '"') out.push_back('\\');
        c = next;
      }
      out.push_back(static_cast<char>(c));
    }
  }

  ByteReader in_;
  bool xpm2_ = false;
};

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(static_cast<std::uint8_t>(s[i]))) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsBlank(static_cast<std::uint8_t>(s[i]))) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// A decimal value of at least 1; larger than any valid size becomes 2^32.
std::uint64_t PositiveNumber(std::string_view word) {
  std::uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') throw RasterError("xpm: bad values");
    v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(c - '0'), std::uint64_t{1} << 32);
  }
  if (v == 0) throw RasterError("xpm: bad values");
  return v;
}

struct XpmValues {
  std::uint64_t width, height, ncolors, cpp;
};

XpmValues ParseValues(std::string_view s) {
  const std::vector<std::string_view> w = Words(s);
  if (w.size() < 4) throw RasterError("xpm: bad values");
  return {PositiveNumber(w[0]), PositiveNumber(w[1]), PositiveNumber(w[2]), PositiveNumber(w[3])};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw RasterError("xpm: bad colour");
}

// "#RGB" .. "#RRRRGGGGBBBB": each channel keeps its top eight bits, and a
// single digit d stands for dd.
TPixel HexColour(std::string_view hex) {
  if (hex.size() != 3 && hex.size() != 6 && hex.size() != 9 && hex.size() != 12)
    throw RasterError("xpm: bad colour");
  const std::size_t n = hex.size() / 3;
  std::uint8_t channel[3];
  for (std::size_t c = 0; c < 3; ++c) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 16 + static_cast<std::uint32_t>(HexDigit(hex[c * n + i]));
    channel[c] = static_cast<std::uint8_t>(n == 1 ? v * 17 : v >> (4 * (n - 2)));
  }
  return {channel[2], channel[1], channel[0], 255};
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// X11 names ignore case and spaces: "LightGoldenrod" is "light goldenrod".
TPixel NamedColourValue(std::string_view name) {
  std::string key;
  for (char c : name)
    if (c != ' ') key.push_back(Lower(c));
  const auto it = std::lower_bound(std::begin(kX11Colours), std::end(kX11Colours), key,
                                   [](const NamedColour& e, const std::string& k) { return e.name < k; });
  if (it == std::end(kX11Colours) || it->name != key) throw RasterError("xpm: unknown colour name");
  return {it->b, it->g, it->r, 255};
}

TPixel ColourValue(std::string_view value) {
  if (EqualsIgnoringCase(value, "none")) return {0, 0, 0, 0};
  if (value[0] == '#') return HexColour(value.substr(1));
  if (value[0] == '%') throw RasterError("xpm: unsupported colour");
  return NamedColourValue(value);
}

// The colour of one colour string's contexts, by preference c, g, g4, m; a
// symbolic name alone (s) gives no colour.
TPixel ColourOfContexts(std::string_view contexts) {
  static constexpr std::array<std::string_view, 5> kWords{"c", "g", "g4", "m", "s"};
  std::array<std::string, kWords.size()> values;
  std::array<bool, kWords.size()> seen{};
  std::size_t current = kWords.size();
  for (std::string_view w : Words(contexts)) {
    const auto word = std::find(kWords.begin(), kWords.end(), w);
    if (word != kWords.end()) {
      current = static_cast<std::size_t>(word - kWords.begin());
      seen[current] = true;
      values[current].clear();
    } else if (current == kWords.size()) {
      throw RasterError("xpm: bad colour");
    } else {
      if (!values[current].empty()) values[current].push_back(' ');
      values[current].append(w);
    }
  }
  for (std::size_t i = 0; i + 1 < kWords.size(); ++i) {
    if (!seen[i]) continue;
    if (values[i].empty()) throw RasterError("xpm: bad colour");
    return ColourValue(values[i]);
  }
  throw RasterError("xpm: no usable colour");
}

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using ColourTable = std::unordered_map<std::string, TPixel, KeyHash, std::equal_to<>>;

// Later definitions of a key replace earlier ones.
ColourTable ReadColours(XpmStrings& strings, const XpmValues& v) {
  ColourTable table;
  std::string line;
  for (std::uint64_t i = 0; i < v.ncolors; ++i) {
    strings.Require(line);
    if (line.size() < v.cpp) throw RasterError("xpm: bad colour");
    const std::string_view s(line);
    table.insert_or_assign(std::string(s.substr(0, v.cpp)), ColourOfContexts(s.substr(v.cpp)));
  }
  return table;
}

void ReadRows(XpmStrings& strings, const ColourTable& colours, std::size_t cpp, TBitmap& bitmap) {
  const std::size_t row_chars = std::size_t(bitmap.Width()) * cpp;
  std::string line;
  for (std::int32_t y = 0; y < bitmap.Height(); ++y) {
    strings.Require(line);
    if (line.size() < row_chars) throw RasterError("xpm: short row");
    const std::string_view keys(line);
    TPixel* row = bitmap.Row(y);
    for (std::int32_t x = 0; x < bitmap.Width(); ++x) {
      const auto it = colours.find(keys.substr(std::size_t(x) * cpp, cpp));
      if (it == colours.end()) throw RasterError("xpm: undefined key");
      row[x] = it->second;
    }
  }
}

}  // namespace

TBitmap DecodeXpm(Bytes data, const Limits& limits) {
  XpmStrings strings(data);
  std::string first;
  strings.Require(first);
  const XpmValues v = ParseValues(first);
  CheckedPixelCount(v.width, v.height, limits);
  const ColourTable colours = ReadColours(strings, v);
  // Every key takes at least one byte of the data still unread.
  RequireBytes(CheckedMul(CheckedMul(v.width, v.cpp), v.height), strings.remaining());

  TBitmap bitmap = TBitmap::ForOverwrite(static_cast<std::int32_t>(v.width),
                                         static_cast<std::int32_t>(v.height));
  ReadRows(strings, colours, static_cast<std::size_t>(v.cpp), bitmap);
  return bitmap;
}

}  // namespace qim

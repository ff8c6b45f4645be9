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
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/signature.h"
#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

struct NamedColour {
  std::string_view name;
  std::uint8_t r, g, b;
};

constexpr NamedColour kX11Colours[] = {
#include "raster/codecs/x11_colour_names.inc"
};

static_assert(std::is_sorted(std::begin(kX11Colours), std::end(kX11Colours),
                             [](const NamedColour& a, const NamedColour& b) { return a.name < b.name; }));

// convert writes a one-colour 4000 x 4000 image with one character a pixel:
// 1.0 pixel a byte, and every pixel takes at least one. Eight times that is
// refused; the values, the colours and the comments among them pay for
// nothing.
constexpr std::uint64_t kXpmPixelsPerDataByte = 8;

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
      throw RasterError(FailureKind::Corrupt, "xpm: bad header");
    }
  }

  // The next string into `out` (its buffer is reused); false when none is left.
  [[nodiscard]] bool Next(std::string& out) {
    out.clear();
    return xpm2_ ? NextLine(out) : NextLiteral(out);
  }

  // A string the format requires.
  void Require(std::string& out) {
    if (!Next(out)) throw RasterError(FailureKind::Truncated, "truncated");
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
[[nodiscard]] std::uint64_t PositiveNumber(std::string_view word) {
  std::uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') throw RasterError(FailureKind::Corrupt, "xpm: bad values");
    v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(c - '0'), std::uint64_t{1} << 32);
  }
  if (v == 0) throw RasterError(FailureKind::Corrupt, "xpm: bad values");
  return v;
}

struct XpmValues {
  std::uint64_t width, height, ncolors, cpp;
};

[[nodiscard]] XpmValues ParseValues(std::string_view s) {
  const std::vector<std::string_view> w = Words(s);
  if (w.size() < 4) throw RasterError(FailureKind::Corrupt, "xpm: bad values");
  return {PositiveNumber(w[0]), PositiveNumber(w[1]), PositiveNumber(w[2]), PositiveNumber(w[3])};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw RasterError(FailureKind::Corrupt, "xpm: bad colour");
}

// "#RGB" .. "#RRRRGGGGBBBB": each channel keeps its top eight bits, and a
// single digit d stands for dd.
[[nodiscard]] TPixel HexColour(std::string_view hex) {
  if (hex.size() != 3 && hex.size() != 6 && hex.size() != 9 && hex.size() != 12)
    throw RasterError(FailureKind::Corrupt, "xpm: bad colour");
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
[[nodiscard]] TPixel NamedColourValue(std::string_view name) {
  std::string key;
  for (char c : name)
    if (c != ' ') key.push_back(Lower(c));
  const auto it = std::lower_bound(std::begin(kX11Colours), std::end(kX11Colours), key,
                                   [](const NamedColour& e, const std::string& k) { return e.name < k; });
  if (it == std::end(kX11Colours) || it->name != key)
    throw RasterError(FailureKind::Corrupt, "xpm: unknown colour name");
  return {it->b, it->g, it->r, 255};
}

[[nodiscard]] TPixel ColourValue(std::string_view value) {
  if (EqualsIgnoringCase(value, "none")) return {0, 0, 0, 0};
  if (value[0] == '#') return HexColour(value.substr(1));
  if (value[0] == '%') throw RasterError(FailureKind::Unsupported, "xpm: unsupported colour");
  return NamedColourValue(value);
}

// The colour of one colour string's contexts, by preference c, g, g4, m; a
// symbolic name alone (s) gives no colour.
[[nodiscard]] TPixel ColourOfContexts(std::string_view contexts) {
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
      throw RasterError(FailureKind::Corrupt, "xpm: bad colour");
    } else {
      if (!values[current].empty()) values[current].push_back(' ');
      values[current].append(w);
    }
  }
  for (std::size_t i = 0; i + 1 < kWords.size(); ++i) {
    if (!seen[i]) continue;
    if (values[i].empty()) throw RasterError(FailureKind::Corrupt, "xpm: bad colour");
    return ColourValue(values[i]);
  }
  throw RasterError(FailureKind::Corrupt, "xpm: no usable colour");
}

// Keys of one or two bytes index a table with a slot for every possible key.
class DirectColourTable {
 public:
  explicit DirectColourTable(std::size_t cpp) : slots_(std::size_t{1} << (8 * cpp)) {}

  void Define(std::string_view key, TPixel colour) { slots_[Index(key)] = {colour, true}; }
  void Seal() {}

  const TPixel* Find(std::string_view key) const {
    const Slot& slot = slots_[Index(key)];
    return slot.defined ? &slot.colour : nullptr;
  }

 private:
  struct Slot {
    TPixel colour;
    bool defined;
  };

  static std::size_t Index(std::string_view key) {
    std::size_t index = 0;
    for (char c : key) index = index << 8 | static_cast<std::uint8_t>(c);
    return index;
  }

  std::vector<Slot> slots_;
};

// Longer keys are sorted once all are read and found by binary search, so no
// choice of keys can make a lookup cost more than about log2(ncolors)
// comparisons (a hash table's buckets can be filled by keys built to share a
// hash). An index by the first two bytes narrows each search to the keys that
// share them, which for the files writers make is a handful.
class SortedColourTable {
 public:
  explicit SortedColourTable(std::size_t cpp) : cpp_(cpp) {}

  void Define(std::string_view key, TPixel colour) {
    keys_.append(key);
    colours_.push_back(colour);
  }

  void Seal() {
    SortKeepingLastDefinitions();
    IndexByFirstTwoBytes();
  }

  const TPixel* Find(std::string_view key) const {
    const std::uint64_t head = Head(key);
    const std::size_t group = static_cast<std::size_t>(head >> 48);
    const std::size_t end = group_start_[group + 1];
    const std::size_t i = cpp_ <= kHeadBytes ? FirstHeadNotBelow(head, group_start_[group], end)
                                             : FirstKeyNotBelow(head, Tail(key), group_start_[group], end);
    if (i == end || KeyAt(i) != key) return nullptr;
    return &colours_[i];
  }

 private:
  static constexpr std::size_t kHeadBytes = 8;
  static constexpr std::size_t kGroups = 65536;

  void SortKeepingLastDefinitions() {
    std::vector<std::size_t> order(colours_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [this](std::size_t a, std::size_t b) { return KeyAt(a) < KeyAt(b); });
    std::string keys;
    std::vector<TPixel> colours;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const bool redefined_next = i + 1 < order.size() && KeyAt(order[i]) == KeyAt(order[i + 1]);
      if (redefined_next) continue;
      keys.append(KeyAt(order[i]));
      colours.push_back(colours_[order[i]]);
    }
    keys_ = std::move(keys);
    colours_ = std::move(colours);
  }

  void IndexByFirstTwoBytes() {
    heads_.resize(colours_.size());
    group_start_.assign(kGroups + 1, 0);
    for (std::size_t i = 0; i < colours_.size(); ++i) {
      heads_[i] = Head(KeyAt(i));
      ++group_start_[(heads_[i] >> 48) + 1];
    }
    std::partial_sum(group_start_.begin(), group_start_.end(), group_start_.begin());
  }

  // The first bytes of a key as one number ordered as they are, so that most
  // steps of a search compare two integers instead of two strings.
  static std::uint64_t Head(std::string_view key) {
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < kHeadBytes; ++i)
      head = head << 8 | (i < key.size() ? static_cast<std::uint8_t>(key[i]) : 0u);
    return head;
  }

  static std::string_view Tail(std::string_view key) { return key.substr(std::min(key.size(), kHeadBytes)); }

  // A lower bound in [first, end) whose steps compile without branches: a
  // random picture's keys would mispredict nearly every branch of a plain one.
  std::size_t FirstHeadNotBelow(std::uint64_t head, std::size_t first, std::size_t end) const {
    if (first == end) return end;
    for (std::size_t n = end - first; n > 1; n -= n / 2) {
      const std::size_t half = n / 2;
      first += static_cast<std::size_t>(heads_[first + half - 1] < head) * half;
    }
    return first + (heads_[first] < head);
  }

  // Keys longer than their heads: ordered by head, then by the rest.
  std::size_t FirstKeyNotBelow(std::uint64_t head, std::string_view tail, std::size_t first,
                               std::size_t end) const {
    while (first < end) {
      const std::size_t i = first + (end - first) / 2;
      if (heads_[i] < head || (heads_[i] == head && Tail(KeyAt(i)) < tail)) first = i + 1;
      else end = i;
    }
    return first;
  }

  std::string_view KeyAt(std::size_t i) const { return std::string_view(keys_).substr(i * cpp_, cpp_); }

  std::size_t cpp_;
  std::string keys_;  // every key, cpp bytes each, in the order of colours_
  std::vector<TPixel> colours_;
  std::vector<std::uint64_t> heads_;       // Head() of each key, once sealed
  std::vector<std::size_t> group_start_;  // by first two bytes: where their keys start
};

// Later definitions of a key replace earlier ones.
template <class ColourTable>
[[nodiscard]] ColourTable ReadColours(XpmStrings& strings, const XpmValues& v) {
  ColourTable table(static_cast<std::size_t>(v.cpp));
  std::string line;
  for (std::uint64_t i = 0; i < v.ncolors; ++i) {
    strings.Require(line);
    if (line.size() < v.cpp) throw RasterError(FailureKind::Corrupt, "xpm: bad colour");
    const std::string_view s(line);
    table.Define(s.substr(0, v.cpp), ColourOfContexts(s.substr(v.cpp)));
  }
  table.Seal();
  return table;
}

template <class ColourTable>
void ReadRows(XpmStrings& strings, const ColourTable& colours, std::size_t cpp, TBitmap& bitmap) {
  const std::size_t row_chars = std::size_t(bitmap.Width()) * cpp;
  std::string line;
  for (std::int32_t y = 0; y < bitmap.Height(); ++y) {
    strings.Require(line);
    if (line.size() < row_chars) throw RasterError(FailureKind::Corrupt, "xpm: short row");
    const std::string_view keys(line);
    TPixel* row = bitmap.Row(y);
    for (std::int32_t x = 0; x < bitmap.Width(); ++x) {
      const TPixel* colour = colours.Find(keys.substr(std::size_t(x) * cpp, cpp));
      if (colour == nullptr) throw RasterError(FailureKind::Corrupt, "xpm: undefined key");
      row[x] = *colour;
    }
  }
}

template <class ColourTable>
[[nodiscard]] TBitmap DecodeColoursAndRows(XpmStrings& strings, const XpmValues& v) {
  const ColourTable colours = ReadColours<ColourTable>(strings, v);
  RequirePaidForByData(v.width * v.height, strings.remaining(), kXpmPixelsPerDataByte);
  // Every key takes at least one byte of the data still unread.
  RequireBytes(CheckedMul(CheckedMul(v.width, v.cpp), v.height), strings.remaining());

  TBitmap bitmap = TBitmap::ForOverwrite(static_cast<std::int32_t>(v.width),
                                         static_cast<std::int32_t>(v.height));
  ReadRows(strings, colours, static_cast<std::size_t>(v.cpp), bitmap);
  return bitmap;
}

}  // namespace

TBitmap DecodeXpm(Bytes data, const Limits& limits) {
  XpmStrings strings(data);
  std::string first;
  strings.Require(first);
  const XpmValues v = ParseValues(first);
  CheckedPixelCount(v.width, v.height, limits);
  return v.cpp <= 2 ? DecodeColoursAndRows<DirectColourTable>(strings, v)
                    : DecodeColoursAndRows<SortedColourTable>(strings, v);
}

int ScoreXpm(Bytes d) {
  return (StartsWith(d, {0x2F, 0x2A, 0x20, 0x58, 0x50, 0x4D, 0x20, 0x2A}) ||
          StartsWith(d, {0x21, 0x20, 0x58, 0x50, 0x4D, 0x32}))
             ? 1
             : 0;
}

}  // namespace qim

/*
 * Picks the decoder for a file by giving each format in one table a score drawn from the file's
 * bytes and its name. ChooseFormat adds one point for a matching extension to the 0, 1 or 2 points
 * of the row's content check, so strong content evidence outweighs a wrong name. The content
 * checks run only on data of at least 8 bytes and may index the first 8 without testing; one that
 * reads further has to test the size itself.
 */
#include "raster/formats.h"

#include <algorithm>

namespace qim {
namespace {

bool starts_with(Bytes d, std::initializer_list<std::uint8_t> sig) {
  return d.size() >= sig.size() && std::equal(sig.begin(), sig.end(), d.begin());
}

// Widening each byte before the shift keeps a top byte of 0x80 or more out of signed int. The
// caller guarantees that at + 3 lies inside the data.
std::uint32_t u32le_at(Bytes d, std::size_t at) {
  return std::uint32_t{d[at]} | (std::uint32_t{d[at + 1]} << 8) |
         (std::uint32_t{d[at + 2]} << 16) | (std::uint32_t{d[at + 3]} << 24);
}

bool one_of(std::uint8_t v, std::initializer_list<std::uint8_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

int score_jpeg(Bytes d) {
  if (!starts_with(d, {0xFF, 0xD8})) return 0;
  return (d[2] == 0xFF && d[3] >= 0xC0) ? 2 : 1;
}

int score_png(Bytes d) {
  return starts_with(d, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}) ? 2 : 0;
}

int score_gif(Bytes d) {
  return (starts_with(d, {0x47, 0x49, 0x46, 0x38, 0x37, 0x61}) ||
          starts_with(d, {0x47, 0x49, 0x46, 0x38, 0x39, 0x61}))
             ? 2
             : 0;
}

int score_bmp(Bytes d) {
  if (!starts_with(d, {0x42, 0x4D})) return 0;
  return u32le_at(d, 2) == d.size() ? 2 : 1;
}

int score_miomap(Bytes d) {
  if (!starts_with(d, {0x52, 0x4C})) return 0;
  return (d[2] < 2 && d[3] == 0) ? 2 : 1;
}

int score_icon_type(Bytes d, std::uint8_t type) {
  return (d[0] == 0 && d[1] == 0 && d[2] == type && d[3] == 0 && (d[4] | d[5]) != 0) ? 1 : 0;
}
int score_ico(Bytes d) { return score_icon_type(d, 1); }
int score_cur(Bytes d) { return score_icon_type(d, 2); }

int score_pcx(Bytes d) {
  return (d[0] == 0x0A && one_of(d[1], {0, 2, 3, 4, 5}) && one_of(d[2], {0, 1}) &&
          one_of(d[3], {1, 2, 4, 8}))
             ? 2
             : 0;
}

int score_pdn(Bytes d) {
  if (!starts_with(d, {0x50, 0x44, 0x4E, 0x33})) return 0;
  const std::uint64_t header = std::uint64_t{d[4]} | (std::uint64_t{d[5]} << 8) |
                               (std::uint64_t{d[6]} << 16);
  // A declared length of 100 needs at least 108 bytes; a shorter file scores 0 despite its
  // signature.
  if (header + 8 > d.size()) return 0;
  return d[7] == 0x3C ? 2 : 1;
}

int score_lazpaint(Bytes d) {
  if (!starts_with(d, {0x4C, 0x61, 0x7A, 0x50, 0x61, 0x69, 0x6E, 0x74})) return 0;
  // v(9) ends at byte 8 + 4 * 9 + 4 = 48, so this test covers every read below.
  if (d.size() < 8 + 40) return 0;
  auto v = [&](int i) { return u32le_at(d, 8 + 4 * i); };
  const std::uint64_t size = d.size();
  return (v(0) == 0 && v(6) == 0 && v(1) <= size && v(5) <= size && v(9) <= size) ? 2 : 0;
}

// Other ZIP archives begin this way too, so the match is worth one point and needs the .ora name
// to reach two.
int score_ora(Bytes d) { return starts_with(d, {0x50, 0x4B, 0x03, 0x04}) ? 1 : 0; }

int score_oxo(Bytes d) {
  if (!starts_with(d, {0x6F, 0x58, 0x6F, 0x20})) return 0;
  return (d[4] == 1 && d[5] == 0 && d[6] == 0 && d[7] == 0) ? 2 : 1;
}

int score_psd(Bytes d) {
  return (starts_with(d, {0x38, 0x42, 0x50, 0x53}) && d[4] == 0 && d[5] == 1) ? 2 : 0;
}

// There is no signature to look for here, so several header fields must all be plausible together.
int score_tga(Bytes d) {
  if (d.size() < 18) return 0;
  if (d[1] >= 2 || !one_of(d[2], {0, 1, 2, 3, 9, 10, 11})) return 0;
  const bool has_colour_map = (d[5] | d[6] | d[7]) != 0;
  if (has_colour_map && !one_of(d[7], {16, 24, 32})) return 0;
  const std::uint8_t bits = d[16];
  // The low four bits of byte 17 must stay below the pixel depth: 8 passes with 32 bits but fails
  // with 8.
  if (!one_of(bits, {8, 16, 24, 32}) || (d[17] & 15) >= bits) return 0;
  return 2;
}

int score_tiff(Bytes d) {
  return (starts_with(d, {0x49, 0x49, 0x2A, 0x00}) || starts_with(d, {0x4D, 0x4D, 0x00, 0x2A}))
             ? 1
             : 0;
}

int score_none(Bytes) { return 0; }

int score_xpm(Bytes d) {
  return (starts_with(d, {0x2F, 0x2A, 0x20, 0x58, 0x50, 0x4D, 0x20, 0x2A}) ||
          starts_with(d, {0x21, 0x20, 0x58, 0x50, 0x4D, 0x32}))
             ? 1
             : 0;
}

int score_pnm(Bytes d) {
  return (d[0] == 0x50 && d[1] >= '1' && d[1] <= '6' && d[2] == 0x0A) ? 1 : 0;
}

int score_svg(Bytes d) {
  return (starts_with(d, {0x3C, 0x3F, 0x78, 0x6D, 0x6C, 0x20}) ||
          starts_with(d, {0x3C, 0x73, 0x76, 0x67, 0x20}))
             ? 1
             : 0;
}

int score_webp(Bytes d) {
  return (starts_with(d, {0x52, 0x49, 0x46, 0x46}) && d.size() >= 12 && d[8] == 0x57 &&
          d[9] == 0x45 && d[10] == 0x42 && d[11] == 0x50)
             ? 2
             : 0;
}

}  // namespace

// Row order settles ties: an .ico file scoring 1 + 1 keeps its place when the TGA check gives the
// same bytes 2. A null decoder marks a format that is recognised, so that DecodeImageData reports
// "format not supported" instead of "unknown format". XWD can be chosen by name only.
const std::array<ImageFormat, 20> kImageFormats = {{
    {"JPEG", {".jpg", ".jpeg"}, score_jpeg, DecodeJpeg},
    {"PNG", {".png"}, score_png, DecodePng},
    {"GIF", {".gif"}, score_gif, DecodeGif},
    {"BMP", {".bmp"}, score_bmp, DecodeBmp},
    {"MioMap", {}, score_miomap, DecodeMioMap},
    {"ICO", {".ico"}, score_ico, DecodeIco},
    {"CUR", {".cur"}, score_cur, DecodeCur},
    {"PCX", {".pcx"}, score_pcx, DecodePcx},
    {"Paint.NET", {".pdn"}, score_pdn, nullptr},
    {"LazPaint", {".lzp"}, score_lazpaint, DecodeLazPaint},
    {"OpenRaster", {".ora"}, score_ora, nullptr},
    {"oXo", {".oxo"}, score_oxo, nullptr},
    {"PSD", {".psd"}, score_psd, DecodePsd},
    {"TGA", {".tga"}, score_tga, DecodeTga},
    {"TIFF", {".tif", ".tiff"}, score_tiff, nullptr},
    {"XWD", {".xwd"}, score_none, DecodeXwd},
    {"XPM", {".xpm"}, score_xpm, DecodeXpm},
    {"PNM", {".pbm", ".pgm", ".ppm"}, score_pnm, DecodePnm},
    {"SVG", {".svg"}, score_svg, nullptr},
    {"WebP", {".webp"}, score_webp, DecodeWebp},
}};

std::string lower_extension(std::string_view file_name) {
  // Dropping the folders first keeps their dots from counting: "a.d/x" has no extension, and
  // neither has ".png", while "A.B.PNG" gives ".png".
  const auto slash = file_name.find_last_of('/');
  const std::string_view base =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(base.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

const ImageFormat* ChooseFormat(std::string_view file_name, Bytes data) {
  const std::string ext = lower_extension(file_name);
  const ImageFormat* best = nullptr;
  int best_score = 0;
  for (const ImageFormat& f : kImageFormats) {
    int score = 0;
    if (!ext.empty() && std::find(f.extensions.begin(), f.extensions.end(), ext) !=
                            f.extensions.end())
      score += 1;
    // Shorter data is judged by name alone, so an empty a.png still goes to the PNG decoder. Bytes
    // FF D8 FF E0 in a longer a.png score 2 as JPEG against 1 for PNG.
    if (data.size() >= 8) score += f.content_score(data);
    if (score > best_score) {  // strict: an earlier row keeps a tie
      best = &f;
      best_score = score;
    }
  }
  return best;
}

}  // namespace qim

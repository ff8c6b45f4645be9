/*
 * Chooses a file's format by points: a matching extension earns one, the row's content test adds
 * its own, and the highest total wins. ChooseFormat runs this over a constant table, so the
 * pointers it returns stay valid for the whole program. ChooseFormatFromStart admits only JPEG and
 * PNG openings to the same scoring.
 */
#include "raster/codecs/formats.h"

#include <algorithm>

namespace qim {
namespace {

// A row with a null decoder still competes, so LoadableFormat can refuse its files as not
// supported instead of unknown. Fields left out of a row keep the struct's defaults.
const ImageFormat kImageFormats[] = {
    {"JPEG", {".jpg", ".jpeg"}, ScoreJpeg, DecodeJpeg, true, true, JpegBottomLeftPixel},
    {"PNG", {".png"}, ScorePng, DecodePng, true, false, PngBottomLeftPixel},
    {"GIF", {".gif"}, ScoreGif, DecodeWhole<DecodeGif>},
    {"BMP", {".bmp"}, ScoreBmp, DecodeWhole<DecodeBmp>},
    {"MioMap", {}, ScoreMioMap, DecodeWhole<DecodeMioMap>},
    {"ICO", {".ico"}, ScoreIco, DecodeWhole<DecodeIco>},
    {"CUR", {".cur"}, ScoreCur, DecodeWhole<DecodeCur>},
    {"PCX", {".pcx"}, ScorePcx, DecodeWhole<DecodePcx>},
    {"Paint.NET", {".pdn"}, ScorePaintNet, nullptr},
    {"LazPaint", {".lzp"}, ScoreLazPaint, DecodeWhole<DecodeLazPaint>},
    {"OpenRaster", {".ora"}, ScoreOpenRaster, nullptr},
    {"oXo", {".oxo"}, ScoreOxo, nullptr},
    {"PSD", {".psd"}, ScorePsd, DecodeWhole<DecodePsd>},
    {"TGA", {".tga"}, ScoreTga, DecodeWhole<DecodeTga>},
    {"TIFF", {".tif", ".tiff"}, ScoreTiff, nullptr},
    {"XWD", {".xwd"}, ScoreXwd, DecodeWhole<DecodeXwd>},
    {"XPM", {".xpm"}, ScoreXpm, DecodeWhole<DecodeXpm>},
    {"PNM", {".pbm", ".pgm", ".ppm"}, ScorePnm, DecodeWhole<DecodePnm>},
    {"SVG", {".svg"}, ScoreSvg, nullptr},
    {"WebP", {".webp"}, ScoreWebp, DecodeWhole<DecodeWebp>},
};

}  // namespace

std::span<const ImageFormat> ImageFormats() { return kImageFormats; }

std::string lower_extension(std::string_view file_name) {
  const auto slash = file_name.find_last_of('/');
  // Directories are cut off first, so the dot in a.b/readme yields no extension.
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
  for (const ImageFormat& f : ImageFormats()) {
    int score = 0;
    // Rows with fewer than three extensions leave empty slots in the array, which an empty ext
    // would match.
    if (!ext.empty() && std::find(f.extensions.begin(), f.extensions.end(), ext) !=
                            f.extensions.end())
      score += 1;
    // Content tests such as ScoreIco index the first bytes unchecked, so shorter data scores by
    // name alone. A GIF named a.png earns 2 here, beating PNG's 1 for the name.
    if (data.size() >= 8) score += f.content_score(data);
    if (score > best_score) {  // strict: an earlier row keeps a tie
      best = &f;
      best_score = score;
    }
  }
  return best;
}

const ImageFormat* ChooseFormatFromStart(std::string_view file_name, Bytes start) {
  const bool jpeg = start.size() >= 2 && start[0] == 0xFF && start[1] == 0xD8;
  if (!jpeg && !StartsWithPngSignature(start)) return nullptr;
  return ChooseFormat(file_name, start);
}

}  // namespace qim

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

// fixtures/psd: make_fixtures.sh writes files with ImageMagick and reads
// their expected pixels back with it; make_byte_fixtures.py builds the rest
// byte by byte with chosen pixels. Each NAME.rgba holds R, G, B, A bytes.

namespace qim {
namespace {

using namespace test;

FormatCase MatchesItsRgba(const std::string& stem, std::int32_t width, std::int32_t height) {
  return Decodes(stem, FromFixture("psd/" + stem + ".psd"),
                 Reference("psd/" + stem + ".rgba", width, height));
}

class PsdFiles : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PsdFiles, MatchReference) { ExpectDecodes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    ImageMagick, PsdFiles,
    ::testing::Values(MatchesItsRgba("rgb_rle", 9, 3), MatchesItsRgba("rgb_raw", 9, 3),
                      MatchesItsRgba("rgba_rle", 9, 3), MatchesItsRgba("rgba_raw", 9, 3),
                      MatchesItsRgba("grey", 9, 3), MatchesItsRgba("greya", 9, 3),
                      MatchesItsRgba("indexed", 9, 3), MatchesItsRgba("cmyk", 9, 3),
                      MatchesItsRgba("cmyka", 9, 3), MatchesItsRgba("rgb16", 9, 3),
                      MatchesItsRgba("rgba16", 9, 3), MatchesItsRgba("grey16", 9, 3)),
    ParamName{});

// spot_channel.psd (58 bytes) ends with the four bytes of a channel that is
// never read: only the channels in use must be present.
INSTANTIATE_TEST_SUITE_P(
    ByteBuilt, PsdFiles,
    ::testing::Values(MatchesItsRgba("bitmap", 10, 2), MatchesItsRgba("matte", 3, 2),
                      MatchesItsRgba("no_layers", 5, 1), MatchesItsRgba("spot_channel", 2, 2),
                      MatchesItsRgba("duotone", 3, 1), MatchesItsRgba("lr16", 3, 2),
                      MatchesItsRgba("indexed_transparent", 3, 2),
                      Decodes("UnusedTrailingChannelCut", Cut(FromFixture("psd/spot_channel.psd"), 54),
                              Reference("psd/spot_channel.rgba", 2, 2)),
                      Decodes("AtThePixelLimit", WithLimit(FromFixture("psd/rgb_rle.psd"), 27),
                              Reference("psd/rgb_rle.rgba", 9, 3))),
    ParamName{});

Data Be16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
Data Be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

Input Matte(std::vector<Patch> patches) { return FromFixture("psd/matte.psd", std::move(patches)); }
Input NoLayers(std::vector<Patch> patches) {
  return FromFixture("psd/no_layers.psd", std::move(patches));
}

constexpr FailureKind kTruncated = FailureKind::Truncated;
constexpr FailureKind kCorrupt = FailureKind::Corrupt;
constexpr FailureKind kUnsupported = FailureKind::Unsupported;
constexpr FailureKind kTooLarge = FailureKind::TooLarge;

// A grey 8-bit PackBits document of width x height whose resources and
// layer section hold `padding` bytes each, and whose image data is the row
// count table and one row "81 00".
Data PaddedGreyPsd(std::uint32_t width, std::uint32_t height, std::size_t padding) {
  Data f = AsBytes("8BPS");
  for (const Data& part : {Be16(1), Data(6, 0), Be16(1), Be32(height), Be32(width), Be16(8),
                           Be16(1), Be32(0), Be32(static_cast<std::uint32_t>(padding)),
                           Data(padding, 'r'), Be32(static_cast<std::uint32_t>(padding)),
                           Data(padding, 0), Be16(1)})
    f.insert(f.end(), part.begin(), part.end());
  for (std::uint32_t y = 0; y < height; ++y) {
    const Data count = Be16(y == 0 ? 2 : 0);
    f.insert(f.end(), count.begin(), count.end());
  }
  f.insert(f.end(), {0x81, 0x00});
  return f;
}

class PsdRefusals : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PsdRefusals, FailWithKindAndReason) { ExpectRefused(GetParam()); }

// Header: version at 4, channels 12, height 14, width 18, depth 22, mode 24,
// colour mode data length 26. matte.psd (raw RGBA, 3 x 2): resources length
// 30, layer section length 34 holding the layer info length at 38,
// compression at 48. no_layers.psd (PackBits, 4 channels, 5 x 1): empty
// sections, compression at 38, row counts (6 each) at 40, rows from 48.
INSTANTIATE_TEST_SUITE_P(
    Cases, PsdRefusals,
    ::testing::Values(
        Refused("Signature", Matte({{3, {'s'}}}), kCorrupt, "psd: bad header"),
        Refused("Psb", Matte({{4, Be16(2)}}), kUnsupported, "psd: psb not supported"),
        Refused("Version0", Matte({{4, Be16(0)}}), kCorrupt, "psd: bad header"),
        Refused("NoChannels", Matte({{12, Be16(0)}}), kCorrupt, "psd: bad channel count"),
        Refused("57Channels", Matte({{12, Be16(57)}}), kCorrupt, "psd: bad channel count"),
        Refused("ZeroHeight", Matte({{14, Be32(0)}}), kCorrupt, "empty image"),
        Refused("WidthPastInt32", Matte({{18, Be32(0x80000000u)}}), kTooLarge, "too large"),
        Refused("Depth32", Matte({{22, Be16(32)}}), kUnsupported, "psd: unsupported depth"),
        Refused("Depth4", Matte({{22, Be16(4)}}), kUnsupported, "psd: unsupported depth"),
        Refused("BitmapDepth8", Matte({{24, Be16(0)}}), kUnsupported, "psd: unsupported depth"),
        Refused("Indexed16", FromFixture("psd/lr16.psd", {{24, Be16(2)}}), kUnsupported,
                "psd: unsupported depth"),
        Refused("Multichannel", Matte({{24, Be16(7)}}), kUnsupported, "psd: unsupported colour mode"),
        Refused("Lab", Matte({{24, Be16(9)}}), kUnsupported, "psd: unsupported colour mode"),
        Refused("Mode5", Matte({{24, Be16(5)}}), kUnsupported, "psd: unsupported colour mode"),
        Refused("ShortPalette", Matte({{24, Be16(2)}}), kCorrupt, "psd: bad palette"),
        Refused("TooFewForRgb", Matte({{12, Be16(2)}}), kCorrupt, "psd: too few channels"),
        Refused("TooFewForCmyk", Matte({{24, Be16(4)}, {12, Be16(3)}}), kCorrupt,
                "psd: too few channels"),
        Refused("ColourDataPastEnd", Matte({{26, Be32(1000)}}), kTruncated, "truncated"),
        Refused("ResourcesPastEnd", Matte({{30, Be32(1000)}}), kTruncated, "truncated"),
        Refused("LayersPastEnd", Matte({{34, Be32(1000)}}), kTruncated, "truncated"),
        Refused("LayerInfoPastSection", Matte({{38, Be32(11)}}), kTruncated, "truncated"),
        Refused("Zip", Matte({{48, Be16(2)}}), kUnsupported, "psd: zip not supported"),
        Refused("ZipPrediction", Matte({{48, Be16(3)}}), kUnsupported, "psd: zip not supported"),
        Refused("Compression4", Matte({{48, Be16(4)}}), kCorrupt, "psd: bad compression"),
        // The first row, 00 01 FE 28 00 C8, decodes to five bytes.
        Refused("RowCountShort", NoLayers({{40, Be16(4)}}), kCorrupt, "psd: bad rle row"),
        Refused("RowReadsPastCount", NoLayers({{40, Be16(5)}}), kTruncated, "truncated"),
        Refused("RowRepeatTooLong", NoLayers({{50, {0xFD}}}), kCorrupt, "psd: bad rle row"),
        Refused("RowCountsPastEnd", NoLayers({{40, Be16(0xFFFF)}}), kTruncated, "truncated"),
        Refused("UsedChannelCut", Cut(FromFixture("psd/spot_channel.psd"), 53), kTruncated,
                "truncated"),
        Refused("OverThePixelLimit", WithLimit(FromFixture("psd/rgb_rle.psd"), 26), kTooLarge,
                "too large"),
        // Resources and layers pay for none of 30000 x 1000 pixels; either
        // 32 KB would, and then the rows would be short.
        Refused("ResourcesAndLayersPayForNoPixels",
                FromBytes("a.psd", PaddedGreyPsd(30000, 1000, 32768)), kTooLarge, "too large")),
    ParamName{});

TEST(Psd, EveryCutOfUsedDataIsTruncated) {
  for (const std::string name : {"rgb_rle.psd", "rgba_raw.psd", "cmyka.psd", "grey16.psd",
                                 "indexed.psd", "bitmap.psd", "matte.psd", "lr16.psd"}) {
    const Data full = ReadFile(Fixture("psd/" + name));
    for (std::size_t n = 0; n < full.size(); ++n) {
      const Data cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_TRUE(FailsWith([&] { return DecodeImageData(name, cut); }, kTruncated, "truncated"))
          << name << " cut at " << n;
    }
  }
}

}  // namespace
}  // namespace qim

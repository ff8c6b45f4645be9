#pragma once
// Whole-pipeline outputs pinned by their SHA-256: decode, blend, stretch and
// the JPEG encoder's settings together. The other end-to-end tests compare
// with this build's own encoder, so a change to the encoder settings, the
// blend or the stretch on a real photo would pass them; it cannot pass here.
//
// The digests are `sha256sum` of the files these jobs wrote with a build whose
// tests check every stage against expectations worked out elsewhere: the
// decoders against reference pixels, the blend and the geometry by hand, the
// encoder against plain libjpeg encodings. Four rows (PhotoJpeg, BmpSuiteRgb24,
// BmpSuitePal4Rle, GifInterlaced) were also reproduced byte for byte by
// `convert X ppm:-`, the bottom-left colour turned white, then
// `cjpeg -quality 100 -sample 2x2 -dct int`. The encoder's bytes belong to the
// libjpeg-turbo they were made with: after an upgrade of that
// library, check the new outputs by eye and the other tests, then re-pin.
//
// Paths are relative to a working folder where `samples`, `fixtures` and
// `testdata` stand for the project's samples/, tests/fixtures/ and the shared
// conformance data, so the first job is the README's Quick start as typed.
#include <array>
#include <string_view>

namespace qim::test {

inline constexpr std::string_view kPinnedWithLibjpegTurbo = "2.1.5";

struct PinnedJob {
  std::string_view name;                     // the test's name
  std::array<std::string_view, 6> args;      // the command line; empty entries are left out
  std::string_view output;                   // the file the job writes, in the working folder
  std::string_view sha256;
};

inline constexpr PinnedJob kPinnedJobs[] = {
    {"QuickStart",
     {"WATERMARK", "O=samples/photo.jpg", "W=samples/logo.png", "D=./photo-marked.jpg", "Q=85"},
     "photo-marked.jpg",
     "20c5b9aae1893d5d12d9e2bc28c2db742807b936aa6aacf1c45b98fce0a7c7a3"},
    {"QuickStartScaledTo1080",
     {"WATERMARK", "O=samples/photo.jpg", "W=samples/logo.png", "D=./photo-marked.jpg", "Q=85",
      "H=1080"},
     "photo-marked.jpg",
     "06efca9039a5422e3e4c3d11ee5a9282f22a0ffd636f063bb983beb20393fcc8"},
    {"PhotoJpeg", {"PNG_TO_JPG", "O=samples/photo.jpg", "D=./out.jpg"}, "out.jpg",
     "18f676342874778c1f97fa6d143f95a67c3b6e82ee683c3425270e5193301aa9"},
    {"LogoRgba", {"PNG_TO_JPG", "O=samples/logo.png", "D=./out.jpg"}, "out.jpg",
     "67a7a03f49dce5b09995c15fbeb146de78ead107c5cb1c2de312481f5304bee9"},
    {"PngSuiteRgbaBasn6a08", {"PNG_TO_JPG", "O=testdata/pngsuite/basn6a08.png", "D=./out.jpg"},
     "out.jpg", "012ac860aa3f299cecaf91107286b27b1cedb024584b8559c2566b70ac42b46d"},
    {"PngSuitePaletteBasn3p08", {"PNG_TO_JPG", "O=testdata/pngsuite/basn3p08.png", "D=./out.jpg"},
     "out.jpg", "d6231dbac4c0cc8067317ac3cbf36d986d690a6441d75e5d042fa12f11ba0732"},
    {"PngSuiteInterlacedGrey16Basi0g16",
     {"PNG_TO_JPG", "O=testdata/pngsuite/basi0g16.png", "D=./out.jpg"}, "out.jpg",
     "da404c2570ebaa52f64058066820a9221a502a859e0d1ce81fd07dacbfa235e9"},
    {"PngSuiteColourKeyTbrn2c08", {"PNG_TO_JPG", "O=testdata/pngsuite/tbrn2c08.png", "D=./out.jpg"},
     "out.jpg", "d88835c58b3ce452e26b466e93f18dc665fd1ae5b14eb8edf27ae483e175c4a9"},
    {"PngSuiteRgb16Basn2c16", {"PNG_TO_JPG", "O=testdata/pngsuite/basn2c16.png", "D=./out.jpg"},
     "out.jpg", "a80012f4df2bcd1d56107557c457c9f877871687846714a08d6df29892fe43a4"},
    {"BmpSuiteRgb24", {"PNG_TO_JPG", "O=testdata/bmpsuite/g/rgb24.bmp", "D=./out.jpg"}, "out.jpg",
     "cdc4c0a62f100716cd25093bcfc0c4d1185703fa5fa1412f6413e4b119d48f7a"},
    {"BmpSuitePal4Rle", {"PNG_TO_JPG", "O=testdata/bmpsuite/g/pal4rle.bmp", "D=./out.jpg"}, "out.jpg",
     "ce93a1fe3f1038d671f07b5a0ccfadc7a349327e86d0f645e49c6ffc1581b6bf"},
    {"GifTransparent", {"PNG_TO_JPG", "O=fixtures/gif/transparent.gif", "D=./out.jpg"}, "out.jpg",
     "3e95ecec978d3951e174f48df39b3d4ee90eab7529470d719f18cfff5e9ad746"},
    {"GifInterlaced", {"PNG_TO_JPG", "O=fixtures/gif/interlaced.gif", "D=./out.jpg"}, "out.jpg",
     "e1c7c6a702cd0048972349b2eac83b22940c61aa540961c0afe9b8a7ea2d544a"},
};

// The pinned digest of PNG_TO_JPG on this origin (as written in the table,
// for example "testdata/pngsuite/basn6a08.png"); empty when none is pinned.
constexpr std::string_view PinnedPngToJpgSha256(std::string_view origin) {
  for (const PinnedJob& job : kPinnedJobs)
    if (job.args[0] == "PNG_TO_JPG" && job.args[1].substr(2) == origin) return job.sha256;
  return {};
}

}  // namespace qim::test

#pragma once
// A walk over a zlib stream's deflate blocks that writes nothing: every
// symbol is decoded only far enough to find the next one, and every block
// is held to the rules zlib's inflate checks. ISA-L's inflate takes every
// stream zlib takes and a few more (Huffman codes that leave part of their
// code space unused); where this walk vouches for a stream's deflate data,
// zlib takes it too, so ISA-L's bytes and verdict are zlib's. On an image's
// data it costs about 0.28 of what zlib's inflate of the same data costs.
#include <atomic>
#include <cstdint>
#include <optional>

#include "raster/codecs/zlib_stream.h"

namespace qim {

// How many bytes the stream's deflate data gives, read from `pieces` as
// they come, where zlib's inflate takes the stream's header (deflate with a
// 32 KiB window, a sound check value, no preset dictionary: the only header
// ISA-L is given) and its deflate data up to and including the last block,
// with at most `most` bytes out. Nothing wherever anything is amiss or merely unusual (a code
// that zlib takes although it leaves code space unused), nor once `stop` is
// set: that proves nothing, and zlib must judge. The Adler-32 and whatever
// follows the last block are not looked at.
[[nodiscard]] std::optional<std::uint64_t> VouchedDeflateSize(DeflatePieces& pieces,
                                                              std::uint64_t most,
                                                              const std::atomic<bool>& stop);

}  // namespace qim

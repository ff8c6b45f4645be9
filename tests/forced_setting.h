#pragma once
// A process-wide decoding setting forced for one scope and put back after.
#include "raster/codecs/decoders.h"
#include "raster/codecs/zlib_stream.h"

namespace qim::test {

template <typename Value, Value (*kGet)(), void (*kSet)(Value)>
class ForcedSetting {
 public:
  explicit ForcedSetting(Value value) : before_(kGet()) { kSet(value); }
  ~ForcedSetting() { kSet(before_); }
  ForcedSetting(const ForcedSetting&) = delete;
  ForcedSetting& operator=(const ForcedSetting&) = delete;

 private:
  Value before_;
};

// Which inflater fast streams take.
using ForcedPath = ForcedSetting<InflatePath, FastInflatePath, SetFastInflatePath>;
// Whether zlib judges a PNG's data beside ISA-L's rows.
using ForcedJudge = ForcedSetting<PngJudge, PngJudgeSetting, SetPngJudge>;

}  // namespace qim::test

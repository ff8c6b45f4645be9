/*
 * Feeds raw input to the PCX decoder under kFuzzLimits, tolerating RasterError.
 */
#include "fuzz/fuzz_support.h"
#include "raster/codecs/decoders.h"

QIM_DECODER_FUZZ_TARGET(qim::DecodePcx)

/*
 * Runs the XWD decoder on raw input; exceptions other than RasterError escape.
 */
#include "fuzz/fuzz_support.h"
#include "raster/decoders.h"

QIM_DECODER_FUZZ_TARGET(qim::DecodeXwd)

// Grey-scale TGA output (image types 3 and 11), which the filter does not write: the host saves
// the grey picture as the filter's 8-bit colour-mapped file and rewrites that losslessly.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "picture.h"
#include "plugin.h"
#include "safe_file.h"
#include "tga_extras.h"

namespace tgahost {

// Saves `grey` (one channel) at `out` as an 8-bit grey-scale file, run-length when `*runLength`
// and that is no larger (*runLength then says which was written), with what `extras` asks for
// (its postage stamp is not made: the caller drops it). The rewritten file is loaded again and
// must show `grey` exactly before it replaces `out`. False with the reason otherwise.
bool saveGreyTga(const Plugin& plugin,
                 const Picture& grey,
                 const OutputTarget& out,
                 bool* runLength,
                 const TgaExtras& extras,
                 std::string* error);

// Writes a whole file held in memory to `out` (a file replaced only once complete, "-", a FIFO).
bool writeOutputBytes(const OutputTarget& out,
                      const std::vector<uint8_t>& bytes,
                      std::string* error);

}  // namespace tgahost

// One small TGA file for each feature that some reader takes differently from what the file
// means, plus controls that every reader reads as meant. The compatibility test checks that
// tgaFeatures finds each fixture's feature; the compatibility stage writes them
// (make_fixtures) and runs the real readers on them.
#pragma once

#include <string>
#include <vector>

#include "tests/kit/bytes.h"

namespace compat {

struct Fixture {
  std::string name;     // the file name, without .tga
  std::string feature;  // the feature tgaFeatures must find ("" for a control)
  kit::Bytes bytes;
};

const std::vector<Fixture>& fixtures();

}  // namespace compat

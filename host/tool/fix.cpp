// tgahost fix: not written yet.
#include <stdio.h>

#include "compat.h"

namespace tgahost {

int runFix(const Plugin&, const Arguments&) {
  fprintf(stderr, "tgahost: fix: not available in this build\n");
  return kExitFailed;
}

}  // namespace tgahost

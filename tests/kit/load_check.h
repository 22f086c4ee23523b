// fltLoad run on a file and checked, call by call, against the load model: the records it
// writes, the host calls it makes, the order it releases in, and the rows it hands over.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "bytes.h"
#include "failures.h"
#include "host/kernel/kernel_control.h"
#include "load_model.h"

namespace kit {

struct CheckedLoad {
  LoadModel model;
  int32_t result = 0;
  std::vector<Bytes> rows;      // as handed over
  std::vector<KernelCall> log;  // every host call of the load
};

// Runs fltLoad on the file at path (which holds exactly `size` bytes at `file`) with the kernel
// reset and set to `faults`, the log on during the call, and notes in `failures` where the load
// departs from the model. With read faults the result may also be a read failure (but where a
// read before the pixel data comes back short, exactly that step's result), and the rows are
// checked against the bytes the reads delivered. The kernel is left with the log off; whether
// every block and the file came back is the caller's check.
CheckedLoad checkedLoad(const std::string& path,
                        const uint8_t* file,
                        size_t size,
                        const LoadParams& params,
                        const KernelFaults& faults,
                        Failures& failures);

}  // namespace kit

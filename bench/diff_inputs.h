// The differential's inputs: the files both builds load, and the pictures both save.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "bench_images.h"

namespace diff {

// Pictures whose rows the encoder and decoder see in every shape: noise, runs of every length,
// runs longer than a packet, odd widths, every depth.
std::vector<bench::Picture> savePictures();

// The files loaded: every file under corpusDir (none when it is empty or not a folder; their
// count goes to corpusFiles), then the test kit's small files of every type and the save
// pictures as run-length and raw files, written into dir.
std::vector<std::string> loadFiles(const std::string& corpusDir,
                                   const std::string& dir,
                                   size_t* corpusFiles);

}  // namespace diff

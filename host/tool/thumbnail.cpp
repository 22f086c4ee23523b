// tgahost thumbnail IN.tga OUT.png --size N: the picture made to fit N x N, as a desktop's
// thumbnailer asks for it (tgahost.thumbnailer). The rows are area-averaged as the filter
// delivers them, colour weighted by alpha, in one pass over the file: the command holds the
// thumbnail and a row or two, whatever the size of the picture, so no pixel limit applies. A
// picture that already fits is written at its own size, never enlarged. Grey, grey+alpha, RGB
// and RGBA pictures keep their channels.
#include <ctype.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "area_average.h"
#include "png_io.h"
#include "tga_files.h"
#include "tool.h"

namespace tgahost {

namespace {

int thumbnailUsage(const std::string& message) {
  return commandUsageError("thumbnail", message);
}

bool endsWith(std::string text, const std::string& suffix) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The size of a width x height picture made to fit within box x box, keeping its aspect (each
// side rounded, at least 1), or its own size when it fits already.
void thumbnailSize(int32_t width,
                   int32_t height,
                   int32_t box,
                   int32_t* outWidth,
                   int32_t* outHeight) {
  if (width <= box && height <= box) {
    *outWidth = width;
    *outHeight = height;
    return;
  }
  const int64_t w = width, h = height, n = box;
  if (w >= h) {
    *outWidth = box;
    *outHeight = static_cast<int32_t>(std::max<int64_t>(1, (h * n + w / 2) / w));
  } else {
    *outHeight = box;
    *outWidth = static_cast<int32_t>(std::max<int64_t>(1, (w * n + h / 2) / h));
  }
}

namespace {

// IN and OUT are two files, OUT a PNG; a usage error otherwise.
int checkThumbnailFiles(const std::string& in, const std::string& out) {
  if (out == "-" || in == "-") return thumbnailUsage("IN and OUT are files");
  if (endsWith(out, ".tga")) return thumbnailUsage(out + " would be a PNG file named .tga");
  std::error_code failure;
  if (std::filesystem::equivalent(in, out, failure))
    return thumbnailUsage(out + " is the input file");
  return kExitOk;
}

// The thumbnail, made from the rows as they arrive. Its size is known once the file has been
// probed: the first row makes it.
class ThumbnailRows {
 public:
  ThumbnailRows(const TgaInfo& info, int32_t box) : info_(info), box_(box) {}
  void add(int32_t y, const uint8_t* row) {
    if (!ready_) start();
    if (!average_) {
      std::copy(row, row + thumbnail_.rowBytes(), thumbnail_.row(y));
      return;
    }
    average_->addRow(y, row, [&](int32_t j, const uint8_t* made) {
      std::copy(made, made + thumbnail_.rowBytes(), thumbnail_.row(j));
    });
  }
  const Picture& thumbnail() const { return thumbnail_; }

 private:
  void start() {
    const TgaMeaning& m = info_.meaning();
    int32_t width = 0, height = 0;
    thumbnailSize(m.header.width, m.header.height, box_, &width, &height);
    thumbnail_ = Picture(width, height, m.channels);
    if (width != m.header.width || height != m.header.height)
      average_ =
          std::make_unique<AreaAverage>(m.header.width, m.header.height, width, height, m.channels);
    ready_ = true;
  }

  const TgaInfo& info_;
  int32_t box_;
  bool ready_ = false;
  Picture thumbnail_;
  std::unique_ptr<AreaAverage> average_;
};

}  // namespace

int runThumbnail(const Plugin& plugin, const Arguments& args) {
  const std::string& in = args.positional[0];
  const std::string& out = args.positional[1];
  if (!args.has("--size")) return thumbnailUsage("--size N is needed");
  const int status = checkThumbnailFiles(in, out);
  if (status != kExitOk) return status;

  // Every row is used once: only the thumbnail is allocated, so any picture size will do.
  LoadOptions options;
  options.maxPixels = 65535ull * 65535ull;
  TgaInfo info;
  ThumbnailRows rows(info, args.options.size);
  std::string error;
  auto visit = [&](int32_t y, const uint8_t* row) { rows.add(y, row); };
  if (!visitPictureRows(plugin, in, options, visit, &error, &info)) {
    reportError("thumbnail", in, error);
    return kExitFailed;
  }
  const Picture& thumbnail = rows.thumbnail();
  if (!writePng(out, thumbnail, &error)) {
    reportError("thumbnail", out, error);
    return kExitFailed;
  }
  printf("wrote %s (%d x %d, from %d x %d)\n", out.c_str(), thumbnail.width, thumbnail.height,
         info.meaning().header.width, info.meaning().header.height);
  return kExitOk;
}

}  // namespace tgahost

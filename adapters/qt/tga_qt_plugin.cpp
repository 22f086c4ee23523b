// Qt 6 image plug-in: TGA files read and written through the TGA filter, with the pictures the
// meaning library makes of its rows, so a Qt program shows what `tgahost decode` writes.
//
// Reading gives Grayscale8 for grey files, RGB888 for opaque colour and RGBA8888 (straight alpha)
// for everything with alpha, grey+alpha included. A scaled read (QImageReader::setScaledSize)
// area-averages the rows as the filter delivers them, never holding the whole picture. Writing
// takes the depth from the sub-type ("8", "16", "24", "32"; by default 32 for pictures with
// alpha, 8 for Indexed8 and grey pictures, 24 otherwise) and writes run-length when the
// compression (QImageWriter::setCompression) is above 0, with a TGA 2.0 footer.
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtGui/QImage>
#include <QtGui/QImageIOHandler>
#include <QtGui/QImageIOPlugin>

#include <stdint.h>
#include <string.h>

#include "area_average.h"
#include "tga_adapter.h"

namespace {

// Why a file was not read or written; QT_LOGGING_RULES="tga.filter=false" silences it.
Q_LOGGING_CATEGORY(lcTgaFilter, "tga.filter")

constexpr int kHeaderBytes = 18;

// The 18-byte header says this is a TGA file the filter may read: what Qt can tell from a
// peek, without the file's end (where the TGA 2.0 footer is, which many files lack).
bool headerLooksLikeTga(const QByteArray& header) {
  if (header.size() < kHeaderBytes) return false;
  const auto* h = reinterpret_cast<const uint8_t*>(header.constData());
  const int mapType = h[1], imageType = h[2];
  const int mapLength = h[5] | h[6] << 8, mapEntryBits = h[7];
  const int width = h[12] | h[13] << 8, height = h[14] | h[15] << 8, depth = h[16];
  if (mapType > 1 || width == 0 || height == 0) return false;
  if (mapType == 1 && mapEntryBits != 15 && mapEntryBits != 16 && mapEntryBits != 24 &&
      mapEntryBits != 32)
    return false;
  switch (imageType) {
    case 1:
    case 9:
      return depth == 8 && mapLength > 0;
    case 2:
    case 10:
      return depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
    case 3:
    case 11:
      return depth == 8 || depth == 15 || depth == 16;
    default:
      return false;
  }
}

QImage::Format formatFor(int32_t channels) {
  switch (channels) {
    case 1:
      return QImage::Format_Grayscale8;
    case 3:
      return QImage::Format_RGB888;
    default:
      return QImage::Format_RGBA8888;  // grey+alpha as RGBA
  }
}

int32_t channelsOf(QImage::Format format) {
  return format == QImage::Format_Grayscale8 ? 1 : format == QImage::Format_RGB888 ? 3 : 4;
}

// Rows as the filter delivers them into the area average of a smaller picture.
class ScaledRows {
 public:
  ScaledRows(QImage* image, int32_t width, int32_t height, int32_t channels)
      : image_(image),
        average_(width, height, image->width(), image->height(), channels),
        rowBytes_(static_cast<size_t>(image->width()) * static_cast<size_t>(channels)) {}
  static int visit(void* context, int32_t y, const uint8_t* row) {
    auto* self = static_cast<ScaledRows*>(context);
    self->average_.addRow(y, row, [self](int32_t j, const uint8_t* out) {
      memcpy(self->image_->scanLine(j), out, self->rowBytes_);
    });
    return 0;
  }

 private:
  QImage* image_;
  tgahost::AreaAverage average_;
  size_t rowBytes_;
};

// A 16-bit file keeps 5 bits a channel, which the save takes as the top 5: each channel set to
// its nearest 5-bit value's, so the file holds the nearest colour, not the one below.
void roundToFiveBits(QImage* image) {
  for (int y = 0; y < image->height(); ++y) {
    uint8_t* p = image->scanLine(y);
    for (int x = 0; x < image->width(); ++x)
      for (int c = 0; c < 3; ++c)
        p[x * 4 + c] = static_cast<uint8_t>((p[x * 4 + c] * 31u + 127u) / 255u << 3);
  }
}

int writeToDevice(void* context, const void* bytes, size_t size) {
  auto* device = static_cast<QIODevice*>(context);
  const qint64 wanted = static_cast<qint64>(size);
  return device->write(static_cast<const char*>(bytes), wanted) == wanted ? 0 : 1;
}

class TgaFilterHandler : public QImageIOHandler {
 public:
  ~TgaFilterHandler() override {
    if (sourceOpen_) tgaAdapterSourceClose(&source_);
  }

  static bool canRead(QIODevice* device) {
    return device && headerLooksLikeTga(device->peek(kHeaderBytes));
  }

  bool canRead() const override {
    if (state_ == State::Read || !canRead(device())) return false;
    setFormat("tga");
    return true;
  }

  bool read(QImage* image) override {
    if (!prepare()) return false;
    state_ = State::Read;  // one picture a file
    const int32_t width = info_.width, height = info_.height;
    const QImage::Format format = formatFor(info_.meaning.channels);
    const int32_t channels = channelsOf(format);
    QSize target =
        scaledSize_.isValid() && !scaledSize_.isEmpty() ? scaledSize_ : QSize(width, height);
    const bool smaller = target.width() <= width && target.height() <= height;
    const bool scaled = target != QSize(width, height);
    QImage picture;
    if (!QImageIOHandler::allocateImage(smaller ? target : QSize(width, height), format, &picture))
      return fail("the picture is too large");
    char error[TGA_ADAPTER_ERROR_CAPACITY];
    int loaded;
    if (scaled && smaller) {
      ScaledRows rows(&picture, width, height, channels);
      loaded = tgaAdapterLoadRows(&source_, &info_, 0, height, channels, ScaledRows::visit, &rows,
                                  error, sizeof error);
    } else {
      // Straight into the picture's own scan lines.
      const TgaAdapterTarget lines{picture.bits(), static_cast<size_t>(picture.bytesPerLine()),
                                   channels, nullptr, nullptr};
      loaded = tgaAdapterLoad(&source_, &info_, 0, height, &lines, error, sizeof error);
    }
    if (loaded != TGA_ADAPTER_OK) return fail(error);
    // Larger than the file: Qt's own smooth scaling, from the whole picture.
    if (scaled && !smaller)
      picture = picture.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    *image = picture;
    return true;
  }

  bool write(const QImage& image) override {
    if (image.isNull()) return false;
    int32_t depth = requestedDepth();
    if (depth == 0)
      depth =
          image.hasAlphaChannel() ? 32
          : image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Grayscale8
              ? 8
              : 24;
    QImage rows;
    switch (depth) {
      case 8:
        // Qt's own choice of at most 256 colours (dithered where there are more), which the
        // save takes for the colour map.
        rows = (image.format() == QImage::Format_Indexed8
                    ? image
                    : image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither))
                   .convertToFormat(QImage::Format_RGB888);
        break;
      case 24:
        rows = image.convertToFormat(QImage::Format_RGB888);
        break;
      default:
        rows = image.convertToFormat(QImage::Format_RGBA8888);
        if (depth == 16 && !rows.isNull()) roundToFiveBits(&rows);
        break;
    }
    if (rows.isNull()) return false;
    const TgaAdapterImage picture{rows.width(), rows.height(),
                                  rows.format() == QImage::Format_RGB888 ? 3 : 4, rows.constBits(),
                                  static_cast<size_t>(rows.bytesPerLine())};
    TgaAdapterSaveOptions options{};
    options.depth = depth;
    options.rle = compression_ > 0;
    options.plainSixteen = 1;  // no attribute bits declared at 16 bits, as the filter writes
    char error[TGA_ADAPTER_ERROR_CAPACITY];
    if (tgaAdapterSaveToWith(&picture, &options, writeToDevice, device(), error, sizeof error) !=
        TGA_ADAPTER_OK) {
      qCWarning(lcTgaFilter, "%s", error);
      return false;
    }
    // The filter writes no TGA 2.0 footer, and some readers take no file without one: a footer
    // that points to no extension area or developer directory adds nothing else.
    static const char footer[26] = "\0\0\0\0\0\0\0\0TRUEVISION-XFILE.";
    return device()->write(footer, sizeof footer) == sizeof footer;
  }

  QVariant option(ImageOption option) const override {
    switch (option) {
      case Size: {
        const QByteArray header = device() ? device()->peek(kHeaderBytes) : QByteArray();
        if (state_ == State::Ready) return QSize(info_.width, info_.height);
        if (!headerLooksLikeTga(header)) return {};
        const auto* h = reinterpret_cast<const uint8_t*>(header.constData());
        return QSize(h[12] | h[13] << 8, h[14] | h[15] << 8);
      }
      case ImageFormat:
        if (!const_cast<TgaFilterHandler*>(this)->prepare()) return {};
        return formatFor(info_.meaning.channels);
      case ScaledSize:
        return scaledSize_;
      case SubType:
        return subType_;
      case SupportedSubTypes:
        return QVariant::fromValue(QList<QByteArray>{"8", "16", "24", "32"});
      case CompressionRatio:
        return compression_;
      default:
        return {};
    }
  }

  void setOption(ImageOption option, const QVariant& value) override {
    if (option == ScaledSize) scaledSize_ = value.toSize();
    if (option == SubType) subType_ = value.toByteArray();
    if (option == CompressionRatio) compression_ = value.toInt();
  }

  bool supportsOption(ImageOption option) const override {
    return option == Size || option == ImageFormat || option == ScaledSize || option == SubType ||
           option == SupportedSubTypes || option == CompressionRatio;
  }

 private:
  enum class State { Fresh, Ready, Failed, Read };

  bool fail(const char* why) {
    qCWarning(lcTgaFilter, "%s", why);
    state_ = State::Failed;
    return false;
  }

  int32_t requestedDepth() const {
    for (int32_t depth : {8, 16, 24, 32})
      if (subType_ == QByteArray::number(depth)) return depth;
    return 0;
  }

  // The file for the filter, probed: a local file by its name, anything else (a buffer, a
  // resource, a pipe) as its bytes, which the filter reads from memory.
  bool prepare() {
    if (state_ == State::Ready) return true;
    if (state_ != State::Fresh || !device()) return false;
    char error[TGA_ADAPTER_ERROR_CAPACITY];
    QFile* file = qobject_cast<QFile*>(device());
    const QString name = file ? file->fileName() : QString();
    int made;
    if (file && !file->isSequential() && file->pos() == 0 && !name.startsWith(QLatin1Char(':')) &&
        QFileInfo(name).isFile()) {
      made =
          tgaAdapterSourcePath(&source_, QFile::encodeName(name).constData(), error, sizeof error);
    } else {
      const QByteArray bytes = device()->readAll();
      made = tgaAdapterSourceBytes(&source_, bytes.constData(), static_cast<size_t>(bytes.size()),
                                   error, sizeof error);
    }
    if (made != TGA_ADAPTER_OK) return fail(error);
    sourceOpen_ = true;
    if (tgaAdapterProbe(&source_, &info_, error, sizeof error) != TGA_ADAPTER_OK)
      return fail(error);
    if (info_.width == 0 || info_.height == 0) return fail("the picture has no pixels");
    state_ = State::Ready;
    return true;
  }

  State state_ = State::Fresh;
  TgaAdapterSource source_{};
  bool sourceOpen_ = false;
  TgaAdapterInfo info_{};
  QSize scaledSize_;
  QByteArray subType_;
  int compression_ = 0;
};
}  // namespace

class TgaFilterPlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "tga_filter.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override {
    if (format == "tga") return CanRead | CanWrite;
    if (!format.isEmpty()) return {};
    Capabilities can;
    if (device && device->isReadable() && TgaFilterHandler::canRead(device)) can |= CanRead;
    if (device && device->isWritable()) can |= CanWrite;
    return can;
  }

  QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override {
    auto* handler = new TgaFilterHandler;
    handler->setDevice(device);
    handler->setFormat(format);
    return handler;
  }
};

#include "tga_qt_plugin.moc"

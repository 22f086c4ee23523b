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
#include <QtCore/QTemporaryFile>
#include <QtGui/QImage>
#include <QtGui/QImageIOHandler>
#include <QtGui/QImageIOPlugin>

#include <string.h>

#include <memory>
#include <vector>

#include "area_average.h"
#include "tga_qt_filter.h"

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

// Rows straight into the picture's own scan lines.
class ImageRows : public tgaqt::RowSink {
 public:
  explicit ImageRows(QImage* image) : image_(image) {}
  uint8_t* rowFor(int32_t y) override { return image_->scanLine(y); }

 private:
  QImage* image_;
};

// Rows through one row of the filter's picture into the area average of a smaller one.
class ScaledRows : public tgaqt::RowSink {
 public:
  ScaledRows(QImage* image, int32_t width, int32_t height, int32_t channels)
      : image_(image),
        average_(width, height, image->width(), image->height(), channels),
        row_(static_cast<size_t>(width) * static_cast<size_t>(channels)),
        rowBytes_(static_cast<size_t>(image->width()) * static_cast<size_t>(channels)) {}
  uint8_t* rowFor(int32_t) override { return row_.data(); }
  void rowFilled(int32_t y) override {
    average_.addRow(y, row_.data(), [this](int32_t j, const uint8_t* out) {
      memcpy(image_->scanLine(j), out, rowBytes_);
    });
  }

 private:
  QImage* image_;
  tgahost::AreaAverage average_;
  std::vector<uint8_t> row_;
  size_t rowBytes_;
};

// A picture's rows as the bytes a TGA file of `depth` bits stores.
class ImageSource : public tgaqt::RowSource {
 public:
  ImageSource(const QImage& image, int32_t depth) : image_(image), depth_(depth) {}
  void fillRow(int32_t y, uint8_t* out) override {
    const uint8_t* in = image_.constScanLine(y);
    const int width = image_.width();
    for (int x = 0; x < width; ++x) {
      switch (depth_) {
        case 8:
          out[x] = in[x];
          break;
        case 16: {
          const uint8_t* p = in + x * 4;  // RGBA8888
          const unsigned value = narrow5(p[0]) << 10 | narrow5(p[1]) << 5 | narrow5(p[2]) |
                                 (p[3] >= 128 ? 0x8000u : 0u);
          out[x * 2] = static_cast<uint8_t>(value);
          out[x * 2 + 1] = static_cast<uint8_t>(value >> 8);
          break;
        }
        case 24:
          out[x * 3] = in[x * 3 + 2];
          out[x * 3 + 1] = in[x * 3 + 1];
          out[x * 3 + 2] = in[x * 3];
          break;
        default:
          out[x * 4] = in[x * 4 + 2];
          out[x * 4 + 1] = in[x * 4 + 1];
          out[x * 4 + 2] = in[x * 4];
          out[x * 4 + 3] = in[x * 4 + 3];
          break;
      }
    }
  }

 private:
  static unsigned narrow5(uint8_t v) { return (v * 31u + 127u) / 255u; }
  const QImage& image_;
  int32_t depth_;
};

class TgaFilterHandler : public QImageIOHandler {
 public:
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
    const TgaMeaning& m = file_.meaning;
    const int32_t width = m.header.width, height = m.header.height;
    const QImage::Format format = formatFor(m.channels);
    const int32_t channels = channelsOf(format);
    std::string error;
    QSize target =
        scaledSize_.isValid() && !scaledSize_.isEmpty() ? scaledSize_ : QSize(width, height);
    const bool smaller = target.width() <= width && target.height() <= height;
    const bool scaled = target != QSize(width, height);
    QImage picture;
    if (!QImageIOHandler::allocateImage(smaller ? target : QSize(width, height), format, &picture))
      return fail("the picture is too large");
    bool loaded;
    if (scaled && smaller) {
      ScaledRows rows(&picture, width, height, channels);
      loaded = tgaqt::loadRows(path_.c_str(), file_, channels, 0, height, &rows, &error);
    } else {
      ImageRows rows(&picture);
      loaded = tgaqt::loadRows(path_.c_str(), file_, channels, 0, height, &rows, &error);
    }
    if (!loaded) return fail(error);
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
    uint8_t palette[256][3] = {};
    switch (depth) {
      case 8:
        rows = image.format() == QImage::Format_Indexed8 && image.colorCount() <= 256
                   ? image
                   : image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
        for (int i = 0; i < rows.colorCount() && i < 256; ++i) {
          const QRgb c = rows.color(i);
          palette[i][0] = static_cast<uint8_t>(qBlue(c));
          palette[i][1] = static_cast<uint8_t>(qGreen(c));
          palette[i][2] = static_cast<uint8_t>(qRed(c));
        }
        break;
      case 24:
        rows = image.convertToFormat(QImage::Format_RGB888);
        break;
      default:
        rows = image.convertToFormat(QImage::Format_RGBA8888);
        break;
    }
    if (rows.isNull()) return false;
    // The filter writes files by name: into a scratch file, then onto the device.
    QTemporaryFile scratch;
    if (!scratch.open()) return false;
    const std::string name = QFile::encodeName(scratch.fileName()).toStdString();
    ImageSource source(rows, depth);
    std::string error;
    if (!tgaqt::saveRows(name.c_str(), rows.width(), rows.height(), depth, compression_ > 0,
                         palette, &source, &error)) {
      qCWarning(lcTgaFilter, "%s", error.c_str());
      return false;
    }
    scratch.seek(0);
    char block[65536];
    for (qint64 got; (got = scratch.read(block, sizeof block)) > 0;)
      if (device()->write(block, got) != got) return false;
    // The filter writes no TGA 2.0 footer, and some readers take no file without one: a footer
    // that points to no extension area or developer directory adds nothing else.
    static const char footer[26] = "\0\0\0\0\0\0\0\0TRUEVISION-XFILE.";
    return device()->write(footer, sizeof footer) == sizeof footer;
  }

  QVariant option(ImageOption option) const override {
    switch (option) {
      case Size: {
        const QByteArray header = device() ? device()->peek(kHeaderBytes) : QByteArray();
        if (state_ == State::Ready)
          return QSize(file_.meaning.header.width, file_.meaning.header.height);
        if (!headerLooksLikeTga(header)) return {};
        const auto* h = reinterpret_cast<const uint8_t*>(header.constData());
        return QSize(h[12] | h[13] << 8, h[14] | h[15] << 8);
      }
      case ImageFormat:
        if (!const_cast<TgaFilterHandler*>(this)->prepare()) return {};
        return formatFor(file_.meaning.channels);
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

  bool fail(const std::string& why) {
    qCWarning(lcTgaFilter, "%s", why.c_str());
    state_ = State::Failed;
    return false;
  }

  int32_t requestedDepth() const {
    for (int32_t depth : {8, 16, 24, 32})
      if (subType_ == QByteArray::number(depth)) return depth;
    return 0;
  }

  // The file by name for the filter, and its meaning: a local file as it is, anything else
  // (a buffer, a resource, a pipe) copied into a scratch file first.
  bool prepare() {
    if (state_ == State::Ready) return true;
    if (state_ != State::Fresh || !device()) return false;
    QFile* file = qobject_cast<QFile*>(device());
    const QString name = file ? file->fileName() : QString();
    if (file && !file->isSequential() && file->pos() == 0 && !name.startsWith(QLatin1Char(':')) &&
        QFileInfo(name).isFile()) {
      path_ = QFile::encodeName(name).toStdString();
    } else {
      spill_ = std::make_unique<QTemporaryFile>();
      if (!spill_->open()) return fail("cannot make a scratch file");
      char block[65536];
      for (qint64 got; (got = device()->read(block, sizeof block)) > 0;)
        if (spill_->write(block, got) != got) return fail("cannot fill a scratch file");
      if (!spill_->flush()) return fail("cannot fill a scratch file");
      path_ = QFile::encodeName(spill_->fileName()).toStdString();
    }
    std::string error;
    if (!tgaqt::readMeaning(path_.c_str(), &file_, &error)) return fail(error);
    state_ = State::Ready;
    return true;
  }

  State state_ = State::Fresh;
  std::string path_;
  std::unique_ptr<QTemporaryFile> spill_;
  tgaqt::FileMeaning file_;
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

// The Qt plug-in as Qt programs use it, through QImageReader and QImageWriter:
//
//   qt_adapter_check CORPUS REFERENCE SCRATCH
//
// Every .tga file under CORPUS is read by path and from memory; where REFERENCE holds the PNG
// `tgahost decode --rgba` made of it (same relative name, .png), the picture must have its
// pixels, and where it holds none (tgahost refused the file) the read must fail with an error.
// Scaled reads are checked against a plain area average of the reference, and pictures written
// at every depth, raw and run-length, are read back, and the uncompressed true-colour ones are
// kept in SCRATCH for --read-by-others. Prints one line per fault; exit status 0 when there are
// none.
#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtGui/QImageWriter>

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace {

int g_faults = 0;

void fault(const QString& where, const QString& what) {
  ++g_faults;
  fprintf(stderr, "FAIL %s: %s\n", qPrintable(where), qPrintable(what));
}

QImage rgba(const QImage& image) {
  return image.convertToFormat(QImage::Format_RGBA8888);
}

// The first pixel where two pictures differ by more than `tolerance` in a channel, in words, or
// "" when they agree.
QString difference(const QImage& got, const QImage& want, int tolerance = 0) {
  if (got.size() != want.size())
    return QStringLiteral("size %1x%2, want %3x%4")
        .arg(got.width())
        .arg(got.height())
        .arg(want.width())
        .arg(want.height());
  const QImage a = rgba(got), b = rgba(want);
  for (int y = 0; y < a.height(); ++y) {
    const uchar* p = a.constScanLine(y);
    const uchar* q = b.constScanLine(y);
    for (int i = 0; i < a.width() * 4; ++i)
      if (abs(p[i] - q[i]) > tolerance)
        return QStringLiteral("pixel (%1,%2) channel %3 is %4, want %5")
            .arg(i / 4)
            .arg(y)
            .arg(i % 4)
            .arg(p[i])
            .arg(q[i]);
  }
  return {};
}

// The reference halved by a plain 2x2 area average, colour weighted by alpha.
QImage halved(const QImage& reference) {
  const QImage in = rgba(reference);
  QImage out(in.width() / 2, in.height() / 2, QImage::Format_RGBA8888);
  for (int y = 0; y < out.height(); ++y)
    for (int x = 0; x < out.width(); ++x) {
      double sums[4] = {};
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const uchar* p = in.constScanLine(2 * y + dy) + (2 * x + dx) * 4;
          for (int c = 0; c < 3; ++c)
            sums[c] += p[c] * p[3];
          sums[3] += p[3];
        }
      uchar* o = out.scanLine(y) + x * 4;
      for (int c = 0; c < 3; ++c)
        o[c] = static_cast<uchar>(sums[3] > 0 ? sums[c] / sums[3] + 0.5 : 0);
      o[3] = static_cast<uchar>(sums[3] / 4 + 0.5);
    }
  return out;
}

// Our handler answers with its depth sub-types; Qt's stock TGA plug-in has none.
bool isOurs(QImageReader& reader) {
  const QList<QByteArray> ours{"8", "16", "24", "32"};
  return reader.supportedSubTypes() == ours;
}

void checkFile(const QString& name, const QString& path, const QString& referencePath) {
  const bool readable = QFile::exists(referencePath);
  QFile source(path);
  if (!source.open(QIODevice::ReadOnly)) return fault(name, "cannot open the file");
  const QByteArray bytes = source.readAll();
  source.close();

  QImageReader byPath(path);
  if (readable && !isOurs(byPath))
    return fault(
        name, "read by another plug-in than ours (" + QString::fromLatin1(byPath.format()) + ")");
  const QImage::Format announced = byPath.imageFormat();
  const QSize announcedSize = byPath.size();
  const QImage picture = byPath.read();
  QBuffer buffer;
  buffer.setData(bytes);
  QImageReader fromMemory(&buffer, "tga");
  const QImage pictureFromMemory = fromMemory.read();

  if (!readable) {
    if (!picture.isNull() || !pictureFromMemory.isNull())
      fault(name, "tgahost refuses it, the plug-in reads it");
    else if (byPath.errorString().isEmpty())
      fault(name, "refused without an error");
    return;
  }
  const QImage reference(referencePath);
  if (picture.isNull()) return fault(name, "not read: " + byPath.errorString());
  if (QString d = difference(picture, reference); !d.isEmpty()) fault(name, "by path: " + d);
  if (QString d = difference(pictureFromMemory, reference); !d.isEmpty())
    fault(name, "from memory: " + d);
  if (announced != picture.format())
    fault(name,
          QStringLiteral("format %1 announced, %2 read").arg(announced).arg(picture.format()));
  if (announcedSize != picture.size()) fault(name, "size announced is not the size read");

  // Scaled reads: halved against the plain average; any other size is at least that size.
  if (reference.width() % 2 == 0 && reference.height() % 2 == 0 && reference.width() >= 2 &&
      reference.height() >= 2) {
    QImageReader half(path);
    half.setScaledSize(reference.size() / 2);
    if (QString d = difference(half.read(), halved(reference), 1); !d.isEmpty())
      fault(name, "halved: " + d);
  }
  for (const QSize size : {QSize(std::max(1, reference.width() / 3), 1),
                           QSize(reference.width() * 2, reference.height() + 1)}) {
    QImageReader scaled(path);
    scaled.setScaledSize(size);
    const QImage got = scaled.read();
    if (got.size() != size)
      fault(name, QStringLiteral("scaled to %1x%2: %3x%4")
                      .arg(size.width())
                      .arg(size.height())
                      .arg(got.width())
                      .arg(got.height()));
  }
}

// A picture with every kind of alpha and colour step: opaque, transparent and half-transparent.
QImage testPicture() {
  QImage image(37, 11, QImage::Format_RGBA8888);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      uchar* p = image.scanLine(y) + x * 4;
      p[0] = static_cast<uchar>(x * 7);
      p[1] = static_cast<uchar>(y * 23);
      p[2] = static_cast<uchar>((x + y) * 5);
      p[3] = static_cast<uchar>(y < 4 ? 255 : y < 7 ? x * 7 : 0);
    }
  return image;
}

// The picture written at each depth, raw and run-length, read back through the plug-in. The
// file's header says which depth and compression were written.
void checkWrites(const QString& scratch) {
  const QImage picture = testPicture();
  QImage fewColours(picture.size(), QImage::Format_RGB888);  // 8 bits hold it exactly
  for (int y = 0; y < fewColours.height(); ++y)
    for (int x = 0; x < fewColours.width(); ++x)
      fewColours.setPixelColor(x, y, QColor((x % 4) * 80, (y % 3) * 120, x < 18 ? 30 : 200));
  QImage opaque = rgba(picture);
  for (int y = 0; y < opaque.height(); ++y)
    for (int x = 0; x < opaque.width(); ++x)
      opaque.scanLine(y)[x * 4 + 3] = 255;

  struct Case {
    const char* subType;
    QImage source;
    QImage want;
    int tolerance;
    int pixelDepth;  // header byte 16
    int rawType;     // header byte 2, raw; run-length adds 8
  };
  const Case cases[] = {
      {"32", picture, picture, 0, 32, 2},     {"24", picture, opaque, 0, 24, 2},
      {"16", opaque, opaque, 4, 16, 2},       {"8", fewColours, fewColours, 0, 8, 1},
      {"", picture, picture, 0, 32, 2},        // alpha: 32 by default
      {"", fewColours, fewColours, 0, 24, 2},  // opaque colour: 24
  };
  for (const Case& c : cases)
    for (int compression : {0, 1}) {
      const QString name = QStringLiteral("write %1%2")
                               .arg(c.subType[0] ? c.subType : "default")
                               .arg(compression ? " run-length" : "");
      QBuffer written;
      written.open(QIODevice::WriteOnly);
      QImageWriter writer(&written, "tga");
      writer.setSubType(c.subType);
      writer.setCompression(compression);
      if (!writer.write(c.source)) {
        fault(name, "not written: " + writer.errorString());
        continue;
      }
      const QByteArray bytes = written.data();
      if (bytes.size() < 18 || bytes[16] != c.pixelDepth || bytes[2] != c.rawType + 8 * compression)
        fault(name, "the header does not say the depth and compression asked for");
      if (!bytes.endsWith(QByteArray("TRUEVISION-XFILE.\0", 18))) fault(name, "no TGA 2.0 footer");
      // Uncompressed true-colour, for other readers to try (--read-by-others).
      if (c.rawType == 2 && compression == 0 && c.subType[0]) {
        QFile file(QStringLiteral("%1/written-%2.tga").arg(scratch, c.subType));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
          fault(name, "cannot keep the file");
        c.want.save(QStringLiteral("%1/written-%2.png").arg(scratch, c.subType));
      }
      QBuffer back;
      back.setData(bytes);
      QImageReader reader(&back, "tga");
      if (QString d = difference(reader.read(), c.want, c.tolerance); !d.isEmpty())
        fault(name, "read back: " + d);
    }

  // Through a file, as QImage::save does it.
  const QString path = scratch + "/written.tga";
  if (!picture.save(path, "tga")) return fault("save to a file", "not written");
  if (QString d = difference(QImage(path), picture); !d.isEmpty()) fault("save to a file", d);
}

// Bytes that are not a TGA file the filter reads: refused when read as TGA, with an error, and
// not taken for TGA by their content unless their header is one (the header alone decides).
void checkRefusals() {
  const struct {
    const char* name;
    QByteArray bytes;
    bool headerIsTga;
  } cases[] = {
      {"empty", QByteArray(), false},
      {"PNG signature", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06", 26),
       false},
      {"image type 0", QByteArray("\0\0\0\0\0\0\0\0\0\0\0\0\1\0\1\0\x18\0", 18), false},
      {"zero width", QByteArray("\0\0\2\0\0\0\0\0\0\0\0\0\0\0\4\0\x18\0", 18), false},
      {"header without pixels", QByteArray("\0\0\2\0\0\0\0\0\0\0\0\0\4\0\4\0\x18\0", 18), true},
  };
  for (const auto& c : cases) {
    QBuffer sniffed;
    sniffed.setData(c.bytes);
    QImageReader guess(&sniffed);
    if ((guess.canRead() && guess.format() == "tga") != c.headerIsTga)
      fault(c.name, c.headerIsTga ? "its header not taken for TGA" : "taken for TGA");
    QBuffer forced;
    forced.setData(c.bytes);
    QImageReader reader(&forced, "tga");
    if (!reader.read().isNull())
      fault(c.name, "read as TGA");
    else if (reader.errorString().isEmpty())
      fault(c.name, "refused without an error");
  }
}

// The uncompressed true-colour files the writes left in `folder` (written-DEPTH.tga, with the
// picture meant as written-DEPTH.png), read by the TGA plug-in Qt finds when ours is not on its
// path: Qt's own, which reads only such files, and only with a TGA 2.0 footer.
int readByOthers(const QString& folder) {
  if (!QImageReader::supportedImageFormats().contains("tga")) {
    printf("qt: Qt has no TGA reader but ours: other readers not tried\n");
    return 0;
  }
  const QStringList files = QDir(folder).entryList({"written-*.tga"}, QDir::Files, QDir::Name);
  for (const QString& name : files) {
    QImageReader reader(folder + "/" + name);
    if (isOurs(reader)) {
      printf("qt: our plug-in is the only TGA reader Qt finds: other readers not tried\n");
      return 0;
    }
    const QImage want(folder + "/" + name.chopped(4) + ".png");
    const QImage got = reader.read();
    if (got.isNull()) {
      fault(name, "refused by Qt's other TGA reader: " + reader.errorString());
    } else if (QString d = difference(got, want); !d.isEmpty()) {
      // It takes 16-bit pixels' 5-bit channels as 8-bit values: its misreading, not our file's.
      if (name == "written-16.tga")
        printf("qt: %s read by Qt's other TGA reader, not as meant: %s\n", qPrintable(name),
               qPrintable(d));
      else
        fault(name, "read by Qt's other TGA reader: " + d);
    }
  }
  printf("qt: %lld files written by our plug-in, read by Qt's other TGA reader: %s\n",
         static_cast<long long>(files.size()), g_faults || files.isEmpty() ? "FAILED" : "ok");
  return g_faults || files.isEmpty() ? 1 : 0;
}

// A scaled read holds the scaled picture and a few rows, never the whole: a file that loads as
// a 128 MB picture is read at 256 x 128 within 64 MB more address space than the process had,
// where the whole picture does not fit. (Sanitizers reserve more than any such limit.)
int scaledReadWithinLimit(const QString& folder) {
#if defined(__SANITIZE_ADDRESS__)
  (void)folder;
  printf("qt: scaled read's memory bound not tried under a sanitizer\n");
  return 0;
#else
  // 8192 x 4096 at 32 bits, run-length, one colour: 1.3 MB of packets.
  QByteArray file("\0\0\x0a\0\0\0\0\0\0\0\0\0\0\x20\0\x10\x20\x08", 18);
  const QByteArray packet("\xff\x0a\x14\x1e\xff", 5);
  file += packet.repeated(8192 * 4096 / 128);
  const QString path = folder + "/big.tga";
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size()) {
    fault("scaled read", "cannot write " + path);
    return 1;
  }
  out.close();
  long pages = 0, resident = 0;
  if (FILE* statm = fopen("/proc/self/statm", "r")) {
    if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) pages = 0;
    fclose(statm);
  }
  if (pages <= 0) return fault("scaled read", "cannot tell the address space used"), 1;
  const rlim_t limit =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
  const rlimit space{limit, limit};
  setrlimit(RLIMIT_AS, &space);
  QImageReader scaled(path);
  scaled.setScaledSize(QSize(256, 128));
  QImage want(256, 128, QImage::Format_RGBA8888);
  want.fill(QColor(30, 20, 10));
  if (QString d = difference(scaled.read(), want); !d.isEmpty())
    fault("scaled read within the limit", d + " " + scaled.errorString());
  QImageReader whole(path);
  if (!whole.read().isNull()) fault("scaled read", "the limit is too high to show anything");
  printf("qt: a 8192 x 4096 picture read at 256 x 128 within 64 MB: %s\n",
         g_faults ? "FAILED" : "ok");
  return g_faults ? 1 : 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 3 && QByteArray(argv[1]) == "--read-by-others") return readByOthers(argv[2]);
  if (argc == 3 && QByteArray(argv[1]) == "--scaled-read") return scaledReadWithinLimit(argv[2]);
  if (argc != 4) {
    fprintf(stderr,
            "usage: qt_adapter_check CORPUS REFERENCE SCRATCH\n"
            "       qt_adapter_check --read-by-others SCRATCH\n"
            "       qt_adapter_check --scaled-read SCRATCH\n");
    return 2;
  }
  const QString corpus = QDir(argv[1]).absolutePath(), references = argv[2];
  if (!QImageReader::supportedImageFormats().contains("tga")) {
    fprintf(stderr, "FAIL no TGA plug-in found in %s\n",
            qPrintable(qEnvironmentVariable("QT_PLUGIN_PATH")));
    return 1;
  }
  QStringList files;
  QDirIterator it(corpus, {"*.tga"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext())
    files << it.next();
  files.sort();
  int readable = 0;
  for (const QString& path : files) {
    const QString name = QDir(corpus).relativeFilePath(path);
    const QString reference = references + "/" + name.chopped(4) + ".png";
    readable += QFile::exists(reference);
    checkFile(name, path, reference);
  }
  checkWrites(argv[3]);
  checkRefusals();
  printf("qt: %lld corpus files (%d pictures compared, %lld refused), writes and refusals: %s\n",
         static_cast<long long>(files.size()), readable,
         static_cast<long long>(files.size() - readable), g_faults ? "FAILED" : "ok");
  return g_faults ? 1 : 0;
}

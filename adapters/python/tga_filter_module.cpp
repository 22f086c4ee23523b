// The CPython extension behind the tga_filter package: the TGA plug-in, loaded through the
// reference kernel as tgahost loads it, and the meaning library, which turns the rows the
// plug-in delivers into the picture the file means. Python gets that picture (its buffer, with
// no copy for NumPy), what the file says of itself, and a save through the plug-in.
//
// Only the SDK's public calls: the four exports, the kernel's services and palette store, and
// tga_meaning.h. Every filter call runs without the GIL: the plug-in and the kernel keep no state
// between calls, so Python threads may load files at the same time.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <tga_filter/flt_codes.h>
#include <tga_filter/flt_exports.h>
#include <tga_filter/flt_records.h>
#include <tga_filter/host_services.h>
#include <tga_filter/kernel_host.h>
#include <tga_filter/tga_meaning.h>

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// ---- errors: a reason in the words tgahost uses, raised as tga_filter.TgaError ----

struct Failure {
  std::string reason;
  int cause = 0;  // errno when the file itself could not be opened
};

py::object errorType;

[[noreturn]] void raise(const std::string& where, const Failure& failure) {
  const std::string text = where.empty() ? failure.reason : where + ": " + failure.reason;
  // Paths are bytes as the file system holds them: words of any name, as os.fsdecode gives them.
  py::object message = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) throw py::error_already_set();
  py::object error = errorType(message);
  // A file that cannot be opened keeps its errno, as open() would give it.
  if (failure.cause) error.attr("errno") = failure.cause;
  PyErr_SetObject(errorType.ptr(), error.ptr());
  throw py::error_already_set();
}

std::string describeResult(int32_t code) {
  const char* meaning = fltResultMeaning(code);
  return std::string(meaning ? meaning : "unexpected result") + " (" + std::to_string(code) + ")";
}

std::string verdictText(const TgaMeaning& m) {
  char text[256];
  tgaMeaningVerdictText(&m, text, sizeof text);
  return text;
}

// ---- the plug-in, found once per process ----

struct Filter {
  FltInfoFunction info = nullptr;
  FltLoadFunction load = nullptr;
  FltSaveFunction save = nullptr;
  std::string path;
};

std::string moduleDir() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&moduleDir), &self) == 0 || !self.dli_fname) return "";
  std::error_code failure;
  const fs::path file = fs::canonical(self.dli_fname, failure);
  return failure ? fs::path(self.dli_fname).parent_path().string() : file.parent_path().string();
}

// Where the plug-in may be, in order: $TGA_FILTER_PLUGIN (as tgahost's $TGAHOST_PLUGIN, for a
// build tree or a plug-in of one's own), beside this extension (the build tree), then the SDK's
// layouts around the package folder: Debian's lib/python3/dist-packages/tga_filter, a
// lib/pythonX.Y/site-packages/tga_filter of a prefix, each with the plug-in in lib/tga_filter/
// (or lib/<multiarch>/tga_filter/).
std::vector<std::string> candidates(std::string* fromEnvironment) {
  std::vector<std::string> list;
  if (const char* env = getenv("TGA_FILTER_PLUGIN"); env && *env) {
    *fromEnvironment = env;
    return {env};
  }
  const std::string dir = moduleDir();
  if (dir.empty()) return list;
  const fs::path here(dir);
  const fs::path lib = here.parent_path().parent_path().parent_path();  // .../lib
  list.push_back((here / "libtga.so").string());
  list.push_back((lib / "tga_filter" / "libtga.so").lexically_normal().string());
#if defined(TGA_MULTIARCH)
  list.push_back((lib / TGA_MULTIARCH / "tga_filter" / "libtga.so").lexically_normal().string());
#endif
  return list;
}

bool openFilter(const std::string& path, Filter* filter, std::string* why) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* text = dlerror();
    *why = path + ": " + (text ? text : "cannot be loaded");
    return false;
  }
  void* info = dlsym(library, FLT_EXPORT_INFO);
  void* load = dlsym(library, FLT_EXPORT_LOAD);
  void* save = dlsym(library, FLT_EXPORT_SAVE);
  void* registration = dlsym(library, FLT_EXPORT_REGISTER);
  if (!info || !load || !save || !registration) {
    *why = path + ": not a loadable filter plug-in";
    dlclose(library);
    return false;
  }
  FltRegisterFunction registerFilter;
  memcpy(&filter->info, &info, sizeof info);
  memcpy(&filter->load, &load, sizeof load);
  memcpy(&filter->save, &save, sizeof save);
  memcpy(&registerFilter, &registration, sizeof registration);
  if (registerFilter() < 1) {
    *why = path + ": the filter refused to register";
    return false;
  }
  filter->path = path;
  return true;  // kept loaded for the life of the process
}

const Filter& filter() {
  static std::once_flag once;
  static Filter found;
  static std::string error;
  std::call_once(once, [] {
    std::string fromEnvironment;
    const std::vector<std::string> list = candidates(&fromEnvironment);
    if (!fromEnvironment.empty()) {
      if (!openFilter(fromEnvironment, &found, &error)) error += " ($TGA_FILTER_PLUGIN)";
      return;
    }
    std::string tried;
    for (const std::string& path : list) {
      std::error_code failure;
      if (fs::exists(path, failure)) {
        openFilter(path, &found, &error);
        return;
      }
      tried += (tried.empty() ? "" : ", ") + path;
    }
    error = "no plug-in found (looked for " + (tried.empty() ? std::string("libtga.so") : tried) +
            "); give one with $TGA_FILTER_PLUGIN";
  });
  if (!found.load) raise("", Failure{error});
  return found;
}

// ---- sources: a path, or the bytes of a file ----

// What the filter opens by name. Bytes go into a memory file, named through /proc/self/fd, which
// the kernel opens and seeks like any file; it goes with this object.
class Source {
 public:
  Source() = default;
  ~Source() {
    if (fd_ >= 0) close(fd_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // False with *failure set when the bytes cannot be held.
  bool fromBytes(const uint8_t* data, size_t size, Failure* failure) {
    fd_ = memfd_create("tga_filter", MFD_CLOEXEC);
    if (fd_ < 0) {
      failure->reason = std::string("cannot hold the bytes: ") + strerror(errno);
      return false;
    }
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure->reason = std::string("cannot hold the bytes: ") + strerror(errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    bytes_ = data;
    size_ = size;
    return true;
  }
  void fromPath(std::string path) { path_ = std::move(path); }

  const std::string& path() const { return path_; }
  // The file's meaning, from the bytes when there are some, else from the path.
  bool readMeaning(TgaMeaning* m, Failure* failure) const {
    std::error_code bad;
    if (!bytes_ && fs::is_directory(path_, bad)) {
      failure->reason = "is a folder";
      return false;
    }
    errno = 0;
    const int result =
        bytes_ ? tgaMeaningReadBytes(bytes_, size_, m) : tgaMeaningReadPath(path_.c_str(), m);
    if (result == TGA_MEANING_OK) return true;
    const int cause = errno;
    if (result == TGA_MEANING_ERROR_OPEN) {
      failure->reason = std::string("cannot open: ") + (cause ? strerror(cause) : "not a file");
      failure->cause = cause;
    } else {
      failure->reason =
          std::string("cannot read the file: ") + (cause ? strerror(cause) : "read failed");
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string path_;
  const uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
};

// The most a stream (a FIFO, a character device) is read into memory: 1 GiB, as tgahost.
constexpr size_t kStreamByteLimit = size_t{1} << 30;

// A path that names no regular file cannot be seeked (the filter and the meaning library both
// seek): it is read to its end, as tgahost reads standard input and FIFOs. The GIL is released by
// the caller.
bool readStream(const std::string& path, std::string* bytes, Failure* failure) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failure->cause = errno;
    failure->reason = std::string("cannot open: ") + strerror(errno);
    return false;
  }
  char block[65536];
  bool good = true;
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure->reason = std::string("cannot read the file: ") + strerror(errno);
      good = false;
      break;
    }
    if (n == 0) break;
    if (bytes->size() + static_cast<size_t>(n) > kStreamByteLimit) {
      failure->reason = "holds more than 1 GiB, the most read from a stream";
      good = false;
      break;
    }
    bytes->append(block, static_cast<size_t>(n));
  }
  close(fd);
  return good;
}

// The argument as a source, and the name errors give it ("bytes" for bytes).
struct Input {
  Source source;
  std::string name;
  std::string streamed;   // what a path that is not a regular file held
  py::object contiguous;  // a bytes-like argument, as one C-contiguous memoryview
  Py_buffer view{};
  bool viewHeld = false;
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (viewHeld) PyBuffer_Release(&view);  // with the GIL: inputs end in the calls that hold it
  }
};

void openInput(const py::object& what, Input* input) {
  Failure failure;
  if (PyUnicode_Check(what.ptr()) || PyObject_HasAttrString(what.ptr(), "__fspath__")) {
    input->name = py::module_::import("os").attr("fsencode")(what).cast<std::string>();
    struct stat status {};
    if (stat(input->name.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
        !S_ISDIR(status.st_mode)) {
      bool good;
      {
        py::gil_scoped_release unlocked;
        good = readStream(input->name, &input->streamed, &failure) &&
               input->source.fromBytes(reinterpret_cast<const uint8_t*>(input->streamed.data()),
                                       input->streamed.size(), &failure);
      }
      if (!good) raise(input->name, failure);
      return;
    }
    input->source.fromPath(input->name);
    return;
  }
  if (!PyObject_CheckBuffer(what.ptr()))
    throw py::type_error("a path or the bytes of a TGA file is needed, not " +
                         std::string(Py_TYPE(what.ptr())->tp_name));
  input->contiguous =
      py::reinterpret_steal<py::object>(PyMemoryView_GetContiguous(what.ptr(), PyBUF_READ, 'C'));
  if (!input->contiguous ||
      PyObject_GetBuffer(input->contiguous.ptr(), &input->view, PyBUF_SIMPLE) != 0)
    throw py::error_already_set();
  input->viewHeld = true;
  input->name = "bytes";
  if (!input->source.fromBytes(static_cast<const uint8_t*>(input->view.buf),
                               static_cast<size_t>(input->view.len), &failure))
    raise(input->name, failure);
}

// ---- the probe ----

struct Probe {
  int32_t result = 0;
  FileInfoRecord record{};
};

bool probe(const Filter& f, const std::string& path, Probe* out, Failure* failure) {
  errno = 0;
  const HostFileHandle handle =
      hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  if (handle == HOST_INVALID_FILE) {
    const int cause = errno;
    failure->reason =
        std::string("cannot open: ") + (cause ? strerror(cause) : "the host refused it");
    failure->cause = cause;
    return false;
  }
  FltInfoRequest request{};
  request.fileHandle = handle;
  request.info = &out->record;
  out->result = f.info(&request);
  hostFileClose(handle);
  return true;
}

std::string probeRefusal(const Probe& p) {
  std::string why = "probe failed: " + describeResult(p.result);
  if (p.result == FLT_FAILURE)
    why += ": shorter than a TGA header, or a pixel depth other than 8, 15, 16, 24 or 32";
  return why;
}

// ---- the picture ----

const char* modeName(int32_t channels) {
  switch (channels) {
    case 1:
      return "L";
    case 2:
      return "LA";
    case 3:
      return "RGB";
    default:
      return "RGBA";
  }
}

int32_t modeChannels(const std::string& mode) {
  if (mode == "L") return 1;
  if (mode == "LA") return 2;
  if (mode == "RGB") return 3;
  if (mode == "RGBA") return 4;
  throw py::value_error("mode must be L, LA, RGB or RGBA, not " + mode);
}

// A picture as meant: top row first, left to right, 8-bit channels. The pixels live in a Python
// bytes object, filled once before anyone else sees it, so that `picture.bytes` is that object
// itself and Pillow and NumPy take the pixels without a copy. Made and dropped with the GIL held;
// filled and read without it (a pointer into an object this Picture keeps).
struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 4;
  py::object data;
  uint8_t* pixels = nullptr;
  size_t bytes = 0;
  size_t rowBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
  // False when Python cannot have the bytes (its MemoryError is cleared). GIL held.
  bool allocate() {
    bytes = rowBytes() * static_cast<size_t>(height);
    PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes));
    if (!made) {
      PyErr_Clear();
      return false;
    }
    data = py::reinterpret_steal<py::object>(made);
    pixels = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(made));
    return true;
  }
};

// A row callback's own result, outside the filter's codes: a row the picture has no place for.
constexpr int32_t kRowOutsidePicture = -1001;

struct Delivery {
  const TgaMeaning* meaning = nullptr;
  Picture* picture = nullptr;
  int32_t requestFirst = 0;
  std::vector<uint8_t> arrived;
  int32_t rows = 0;
};

// The k-th row delivered is not the picture's k-th: the library says which it is.
int32_t FLT_CALL receiveRow(void* userData,
                            BitmapDesc* /*bitmap*/,
                            uint8_t* row,
                            int32_t /*rowFlags*/,
                            int32_t rowsDelivered,
                            int32_t /*rowCount*/,
                            void* /*callbackParam*/) {
  auto* d = static_cast<Delivery*>(userData);
  Picture& p = *d->picture;
  const int32_t y = tgaMeaningPictureRow(d->meaning, d->requestFirst, p.height, rowsDelivered);
  if (y < 0 || y >= p.height || d->arrived[static_cast<size_t>(y)]) return kRowOutsidePicture;
  d->arrived[static_cast<size_t>(y)] = 1;
  ++d->rows;
  if (p.rowBytes())
    tgaMeaningConvertRow(d->meaning, row, p.channels,
                         p.pixels + static_cast<size_t>(y) * p.rowBytes());
  return FLT_SUCCESS;
}

std::string describePixelCount(uint64_t pixels) {
  if (pixels >= 10000000) return std::to_string((pixels + 500000) / 1000000) + " M pixels";
  return std::to_string(pixels) + (pixels == 1 ? " pixel" : " pixels");
}

std::string declaredSize(const TgaMeaning& m) {
  return "declares " + std::to_string(m.header.width) + " x " + std::to_string(m.header.height) +
         " (" + describePixelCount(uint64_t{m.header.width} * m.header.height) + ")";
}

// tgahost's default limit: no picture of more pixels is allocated for.
constexpr uint64_t kDefaultMaxPixels = 178956970;

// Why the file has no picture to load, in tgahost's words; empty when it has one. A truncated
// file is worded by what its length alone shows, as tgahost words it: the bytes an uncompressed
// picture needs, or the least its run-length packets can take, when the file holds fewer.
std::string refusalOf(const Probe& p, const TgaMeaning& m, uint64_t maxPixels) {
  if (p.result != FLT_SUCCESS) return probeRefusal(p);
  if (m.verdict == TGA_MEANING_REFUSED) return verdictText(m);
  if (m.verdict == TGA_MEANING_TRUNCATED) {
    const uint32_t rows = tgaMeaningFileRowsNeeded(&m, 0, m.header.height);
    const uint64_t held = m.fileBytes > m.pixelDataOffset ? m.fileBytes - m.pixelDataOffset : 0;
    const uint64_t bytesPerPixel = (m.header.pixelDepth + 7u) / 8u;
    const uint64_t needed =
        m.runLength ? (uint64_t{m.header.width} * m.header.height + 127) / 128 * (1 + bytesPerPixel)
                    : uint64_t{rows} * m.rowBytes;
    if (held >= needed) return "truncated: " + verdictText(m);
    return declaredSize(m) + " but holds " + std::to_string(held) + " byte" +
           (held == 1 ? "" : "s") + " of pixel data (" + (m.runLength ? "at least " : "") +
           std::to_string(needed) + " needed)";
  }
  if (uint64_t{m.header.width} * m.header.height > maxPixels)
    return declaredSize(m) + ", more than the limit of " + describePixelCount(maxPixels);
  return "";
}

// The whole load: probe, meaning, verdict, then the rows. The GIL is released by the caller.
bool loadPicture(const Filter& f,
                 const Source& source,
                 uint64_t maxPixels,
                 Picture* picture,
                 Failure* failure) {
  Probe p;
  if (!probe(f, source.path(), &p, failure)) return false;
  TgaMeaning meaning;
  if (!source.readMeaning(&meaning, failure)) return false;
  failure->reason = refusalOf(p, meaning, maxPixels);
  if (!failure->reason.empty()) return false;
  picture->width = meaning.header.width;
  picture->height = meaning.header.height;
  picture->channels = meaning.channels;
  bool allocated;
  {
    py::gil_scoped_acquire locked;
    allocated = picture->allocate();
  }
  if (!allocated) {
    failure->reason = "out of memory";
    return false;
  }
  memset(picture->pixels, 0, picture->bytes);
  if (picture->height == 0 || picture->width == 0) return true;
  Delivery delivery;
  delivery.meaning = &meaning;
  delivery.picture = picture;
  delivery.requestFirst = tgaMeaningFilterFirstRow(&meaning, 0, picture->height);
  delivery.arrived.assign(static_cast<size_t>(picture->height), 0);
  BitmapDesc bitmap{};
  bitmap.width = p.record.width;
  bitmap.height = p.record.height;
  bitmap.bitsPerPixel = p.record.bitsPerPixel;
  FltLoadRequest request{};
  request.fileName = source.path().c_str();
  request.bitmap = &bitmap;
  request.rowCallback = receiveRow;
  request.userData = &delivery;
  request.readBufferSize = 65536;
  request.firstRow = delivery.requestFirst;
  request.rowCount = picture->height;
  const int32_t result = f.load(&request);
  // The palette the filter gave the kernel is the file's as stored; the library's is the one
  // the picture uses.
  kernelForgetBitmapPalette(&bitmap);
  if (result != FLT_SUCCESS) {
    failure->reason =
        "load failed: " + (result == kRowOutsidePicture
                               ? std::string("the plug-in delivered a row outside the picture")
                               : describeResult(result));
    return false;
  }
  if (delivery.rows != picture->height) {
    failure->reason = "the plug-in delivered " + std::to_string(delivery.rows) + " of " +
                      std::to_string(picture->height) + " rows";
    return false;
  }
  return true;
}

// ---- info ----

py::object text(const char* s) {
  return py::reinterpret_steal<py::object>(
      PyUnicode_DecodeLatin1(s, static_cast<Py_ssize_t>(strlen(s)), "replace"));
}

const char* alphaName(TgaMeaningAlpha alpha) {
  switch (alpha) {
    case TGA_MEANING_ALPHA_STRAIGHT:
      return "straight";
    case TGA_MEANING_ALPHA_PREMULTIPLIED:
      return "premultiplied";
    default:
      return "none";
  }
}

const char* verdictName(TgaMeaningVerdict verdict) {
  switch (verdict) {
    case TGA_MEANING_COMPLETE:
      return "complete";
    case TGA_MEANING_TRUNCATED:
      return "truncated";
    default:
      return "refused";
  }
}

py::dict metadataOf(const TgaMeaning& m) {
  py::dict out;
  out["image_id"] = py::bytes(reinterpret_cast<const char*>(m.imageId), m.imageIdBytes);
  out["footer"] = bool(m.footer);
  if (m.extensionValid) {
    const TgaMeaningExtension& e = m.extension;
    py::dict x;
    x["author"] = text(e.author);
    py::list comments;
    for (const auto& line : e.comments)
      comments.append(text(line));
    x["comments"] = comments;
    x["date"] = py::make_tuple(e.date[2], e.date[0], e.date[1], e.date[3], e.date[4], e.date[5]);
    x["job_name"] = text(e.jobName);
    x["job_time"] = py::make_tuple(e.jobTime[0], e.jobTime[1], e.jobTime[2]);
    x["software"] = text(e.software);
    x["software_version"] = py::make_tuple(e.softwareVersion, std::string(1, e.softwareLetter));
    x["key_colour"] = e.keyColor;
    x["pixel_aspect"] = py::make_tuple(e.pixelAspect[0], e.pixelAspect[1]);
    x["gamma"] = py::make_tuple(e.gamma[0], e.gamma[1]);
    x["attribute_type"] = e.attributeType;
    x["attribute_type_name"] = text(tgaMeaningAttributeTypeName(e.attributeType));
    out["extension"] = x;
  } else {
    out["extension"] = py::none();
  }
  py::list tags;
  if (m.developerValid) {
    const uint32_t kept = std::min<uint32_t>(m.developerTagCount, TGA_MEANING_MAX_DEVELOPER_TAGS);
    for (uint32_t i = 0; i < kept; ++i)
      tags.append(py::make_tuple(m.developerTags[i].tag, m.developerTags[i].offset,
                                 m.developerTags[i].size));
  }
  out["developer_tags"] = tags;
  py::list problems;
  const uint32_t kept = std::min<uint32_t>(m.problemCount, TGA_MEANING_MAX_PROBLEMS);
  for (uint32_t i = 0; i < kept; ++i) {
    char line[256];
    tgaMeaningProblemText(&m.problems[i], line, sizeof line);
    problems.append(text(line));
  }
  out["problems"] = problems;
  return out;
}

py::dict info(const py::object& what) {
  Input input;
  openInput(what, &input);
  const Filter& f = filter();
  Probe p;
  TgaMeaning meaning;
  Failure failure;
  bool good;
  {
    py::gil_scoped_release unlocked;
    good =
        probe(f, input.source.path(), &p, &failure) && input.source.readMeaning(&meaning, &failure);
  }
  if (!good) raise(input.name, failure);
  const TgaMeaningHeader& h = meaning.header;
  py::dict out;
  out["width"] = h.width;
  out["height"] = h.height;
  out["depth"] = h.pixelDepth;
  const char* typeName = tgaMeaningImageTypeName(h.imageType);
  out["image_type"] = h.imageType;
  out["image_type_name"] = typeName ? py::object(text(typeName)) : py::object(py::none());
  out["run_length"] = bool(meaning.runLength);
  out["origin"] = text(tgaMeaningOriginName(h.descriptor));
  out["attribute_bits"] = meaning.alphaBits;
  out["alpha"] = alphaName(meaning.alpha);
  const bool refused = meaning.verdict == TGA_MEANING_REFUSED || p.result != FLT_SUCCESS;
  out["mode"] = refused ? py::object(py::none()) : py::object(py::str(modeName(meaning.channels)));
  out["colour_map"] =
      meaning.colorMapPresent
          ? py::object(py::make_tuple(h.colorMapFirst, h.colorMapLength, h.colorMapEntrySize))
          : py::object(py::none());
  out["verdict"] = p.result != FLT_SUCCESS ? "refused" : verdictName(meaning.verdict);
  out["verdict_text"] = p.result != FLT_SUCCESS ? probeRefusal(p) : verdictText(meaning);
  // What load() would raise for it (None: it loads).
  const std::string refusal = refusalOf(p, meaning, kDefaultMaxPixels);
  out["refusal"] = refusal.empty() ? py::object(py::none()) : py::object(py::str(refusal));
  out["rows_complete"] = meaning.rowsComplete;
  out["file_size"] = meaning.fileBytes;
  py::dict probed;
  probed["result"] = p.result;
  probed["format"] = p.record.format;
  probed["bits_per_pixel"] = p.record.bitsPerPixel;
  probed["view"] = p.record.viewPerspective;
  out["probe"] = probed;
  out["metadata"] = metadataOf(meaning);
  return out;
}

Picture load(const py::object& what, uint64_t maxPixels) {
  Input input;
  openInput(what, &input);
  const Filter& f = filter();
  Picture picture;
  Failure failure;
  bool good;
  {
    py::gil_scoped_release unlocked;
    good = loadPicture(f, input.source, maxPixels, &picture, &failure);
  }
  if (!good) raise(input.name, failure);
  return picture;
}

// ---- save ----

struct SaveContext {
  const Picture* picture = nullptr;
  int32_t depth = 32;
  BitmapDesc converted{};
  std::vector<uint8_t> row;
  std::vector<uint8_t> colourTable;
  std::vector<uint8_t> indices;  // 8 bits: the picture's pixels as indices into the table
};

int32_t FLT_CALL prepareRows(BitmapDesc* /*bitmap*/,
                             BitmapDesc** converted,
                             int32_t bitsPerPixel,
                             uint32_t* /*flags*/,
                             uint8_t** rowBuffer,
                             int32_t /*rowsPerFetch*/,
                             void* userData,
                             void* /*userData2*/,
                             uint8_t** colourTable) {
  auto* save = static_cast<SaveContext*>(userData);
  const Picture& p = *save->picture;
  BitmapDesc& desc = save->converted;
  desc.width = p.width;
  desc.height = p.height;
  desc.bitsPerPixel = bitsPerPixel;
  desc.colorsUsed = bitsPerPixel == 8 ? 256 : 0;
  desc.viewPerspective = VIEW_TOP_FIRST;
  desc.colorOrder = bitsPerPixel == 8 ? 0 : 1;
  *converted = &desc;
  *rowBuffer = save->row.data();
  *colourTable = bitsPerPixel == 8 ? save->colourTable.data() : nullptr;
  return FLT_SUCCESS;
}

int32_t FLT_CALL fetchRow(BitmapDesc* /*bitmap*/,
                          BitmapDesc* /*converted*/,
                          uint8_t* out,
                          int32_t rowIndex,
                          int32_t /*rowsPerFetch*/,
                          uint32_t /*flags*/,
                          void* userData,
                          void* /*userData2*/,
                          uint8_t* /*colourTable*/) {
  auto* save = static_cast<SaveContext*>(userData);
  const Picture& p = *save->picture;
  if (rowIndex < 0 || rowIndex >= p.height) return FLT_FAILURE;
  const size_t width = static_cast<size_t>(p.width);
  // The source is held top row first, so the index is the picture row.
  const size_t y = static_cast<size_t>(rowIndex);
  if (save->depth == 8) {
    memcpy(out, save->indices.data() + y * width, width);
    return FLT_SUCCESS;
  }
  const int32_t c = p.channels;
  const uint8_t* s = p.pixels + y * p.rowBytes();
  for (size_t x = 0; x < width; ++x, s += c) {
    const uint8_t r = s[0];
    const uint8_t g = c <= 2 ? s[0] : s[1];
    const uint8_t b = c <= 2 ? s[0] : s[2];
    const uint8_t a = c == 2 || c == 4 ? s[c - 1] : 255;
    if (save->depth == 16) {
      // 5 bits a channel, the top bits kept, as tgahost narrows them.
      const uint32_t v = (uint32_t{r} >> 3 << 10) | (uint32_t{g} >> 3 << 5) | (uint32_t{b} >> 3) |
                         (a >= 128 ? 0x8000u : 0u);
      out[2 * x] = static_cast<uint8_t>(v);
      out[2 * x + 1] = static_cast<uint8_t>(v >> 8);
    } else {
      uint8_t* o = out + x * static_cast<size_t>(save->depth / 8);
      o[0] = b;
      o[1] = g;
      o[2] = r;
      if (save->depth == 32) o[3] = a;
    }
  }
  return FLT_SUCCESS;
}

int32_t FLT_CALL releaseRows(BitmapDesc* /*bitmap*/,
                             BitmapDesc** converted,
                             uint32_t* /*flags*/,
                             uint8_t** rowBuffer,
                             uint8_t** colourTable) {
  // The buffers belong to the SaveContext, which outlives the save.
  *converted = nullptr;
  *rowBuffer = nullptr;
  *colourTable = nullptr;
  return FLT_SUCCESS;
}

// More than 256 colours at 8 bits: median cut over a histogram of 5 bits a channel. The box
// holding the most pixels is split at its median along its longest side until there are 256
// boxes (or none can be split); each box's colour is the mean of its pixels, and each pixel takes
// its box's entry.
void quantize(const Picture& p, uint8_t* table, std::vector<uint8_t>* indices) {
  constexpr int kBins = 1 << 15;
  const size_t pixels = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
  const size_t c = static_cast<size_t>(p.channels);
  auto binOf = [&](size_t i) {
    const uint8_t* s = p.pixels + i * c;
    return (static_cast<uint32_t>(s[0] >> 3) << 10) | (static_cast<uint32_t>(s[1] >> 3) << 5) |
           static_cast<uint32_t>(s[2] >> 3);
  };
  std::vector<uint64_t> count(kBins, 0);
  std::vector<uint64_t> sum(size_t{kBins} * 3, 0);
  for (size_t i = 0; i < pixels; ++i) {
    const uint32_t bin = binOf(i);
    ++count[bin];
    for (size_t k = 0; k < 3; ++k)
      sum[bin * 3 + k] += p.pixels[i * c + k];
  }
  struct Box {
    int lo[3], hi[3];  // inclusive, in 5-bit units
    uint64_t pixels;
  };
  auto weigh = [&](Box* box) {
    // Shrinks the box to the bins it holds and counts their pixels.
    int lo[3] = {31, 31, 31}, hi[3] = {0, 0, 0};
    box->pixels = 0;
    for (int r = box->lo[0]; r <= box->hi[0]; ++r)
      for (int g = box->lo[1]; g <= box->hi[1]; ++g)
        for (int b = box->lo[2]; b <= box->hi[2]; ++b) {
          const uint64_t n = count[static_cast<size_t>((r << 10) | (g << 5) | b)];
          if (!n) continue;
          box->pixels += n;
          const int v[3] = {r, g, b};
          for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], v[k]);
            hi[k] = std::max(hi[k], v[k]);
          }
        }
    if (box->pixels)
      for (int k = 0; k < 3; ++k)
        box->lo[k] = lo[k], box->hi[k] = hi[k];
  };
  std::vector<Box> boxes{Box{{0, 0, 0}, {31, 31, 31}, 0}};
  weigh(&boxes[0]);
  while (boxes.size() < 256) {
    size_t pick = boxes.size();
    for (size_t i = 0; i < boxes.size(); ++i) {
      const Box& b = boxes[i];
      const bool splittable = b.lo[0] < b.hi[0] || b.lo[1] < b.hi[1] || b.lo[2] < b.hi[2];
      if (splittable && (pick == boxes.size() || b.pixels > boxes[pick].pixels)) pick = i;
    }
    if (pick == boxes.size()) break;
    Box box = boxes[pick];
    int axis = 0;
    for (int k = 1; k < 3; ++k)
      if (box.hi[k] - box.lo[k] > box.hi[axis] - box.lo[axis]) axis = k;
    // The pixels in each plane along the axis, to cut where half of them lie below.
    uint64_t plane[32] = {};
    for (int r = box.lo[0]; r <= box.hi[0]; ++r)
      for (int g = box.lo[1]; g <= box.hi[1]; ++g)
        for (int b = box.lo[2]; b <= box.hi[2]; ++b) {
          const int v[3] = {r, g, b};
          plane[v[axis]] += count[static_cast<size_t>((r << 10) | (g << 5) | b)];
        }
    int cut = box.lo[axis];
    uint64_t below = plane[cut];
    while (cut + 1 < box.hi[axis] && below * 2 < box.pixels)
      below += plane[++cut];
    Box low = box, high = box;
    low.hi[axis] = cut;
    high.lo[axis] = cut + 1;
    weigh(&low);
    weigh(&high);
    boxes[pick] = low;
    boxes.push_back(high);
  }
  std::vector<uint8_t> entryOf(kBins, 0);
  for (size_t e = 0; e < boxes.size(); ++e) {
    const Box& box = boxes[e];
    uint64_t total[3] = {0, 0, 0};
    for (int r = box.lo[0]; r <= box.hi[0]; ++r)
      for (int g = box.lo[1]; g <= box.hi[1]; ++g)
        for (int b = box.lo[2]; b <= box.hi[2]; ++b) {
          const auto bin = static_cast<size_t>((r << 10) | (g << 5) | b);
          entryOf[bin] = static_cast<uint8_t>(e);
          for (size_t k = 0; k < 3; ++k)
            total[k] += sum[bin * 3 + k];
        }
    const uint64_t n = std::max<uint64_t>(box.pixels, 1);
    // The table's entries are blue, green, red, and a byte the filter does not read.
    for (size_t k = 0; k < 3; ++k)
      table[4 * e + 2 - k] = static_cast<uint8_t>((total[k] + n / 2) / n);
  }
  for (size_t i = 0; i < pixels; ++i)
    (*indices)[i] = entryOf[binOf(i)];
}

// At 8 bits the file is colour-mapped with 24-bit entries: a grey picture takes the grey ramp,
// any other its own colours when it has at most 256, else 256 found by quantize(). A picture
// with alpha below 255 is refused: the map holds none.
bool makeIndices(SaveContext* save, Failure* failure) {
  const Picture& p = *save->picture;
  const size_t pixels = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
  save->colourTable.assign(COLOR_TABLE_MIN_BYTES, 0);
  save->indices.assign(pixels, 0);
  uint8_t* table = save->colourTable.data() + COLOR_TABLE_ENTRIES_OFFSET;
  const size_t c = static_cast<size_t>(p.channels);
  if (c == 2 || c == 4) {
    for (size_t i = c - 1; i < p.bytes; i += c) {
      if (p.pixels[i] != 255) {
        failure->reason =
            "an 8-bit file holds no alpha, and the picture has some: save it at 32 bits";
        return false;
      }
    }
  }
  if (c <= 2) {
    for (uint32_t i = 0; i < 256; ++i)
      table[4 * i] = table[4 * i + 1] = table[4 * i + 2] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < pixels; ++i)
      save->indices[i] = p.pixels[i * c];
    return true;
  }
  std::unordered_map<uint32_t, uint8_t> slot;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* s = p.pixels + i * c;
    const uint32_t key = (uint32_t{s[0]} << 16) | (uint32_t{s[1]} << 8) | s[2];
    auto found = slot.find(key);
    if (found == slot.end()) {
      if (slot.size() == 256) {
        memset(table, 0, 256 * 4);
        quantize(p, table, &save->indices);
        return true;
      }
      const auto entry = static_cast<uint8_t>(slot.size());
      found = slot.emplace(key, entry).first;
      table[4 * entry] = s[2];
      table[4 * entry + 1] = s[1];
      table[4 * entry + 2] = s[0];
    }
    save->indices[i] = found->second;
  }
  return true;
}

bool savePicture(const Filter& f,
                 const Picture& p,
                 const std::string& path,
                 int32_t depth,
                 bool runLength,
                 Failure* failure) {
  SaveContext save;
  save.picture = &p;
  save.depth = depth;
  try {
    save.row.assign(static_cast<size_t>(p.width) * static_cast<size_t>(depth / 8) + 4, 0);
    if (depth == 8 && !makeIndices(&save, failure)) return false;
  } catch (const std::bad_alloc&) {
    failure->reason = "out of memory";
    return false;
  }
  BitmapDesc source{};
  source.width = p.width;
  source.height = p.height;
  source.bitsPerPixel = p.channels * 8;
  source.viewPerspective = VIEW_TOP_FIRST;
  source.colorOrder = 1;
  FltSaveRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &source;
  request.bitsPerPixel = depth;
  request.format = runLength ? FORMAT_TGA_RLE : FORMAT_TGA;
  request.userData = &save;
  request.prepareCallback = prepareRows;
  request.fetchRowCallback = fetchRow;
  request.releaseCallback = releaseRows;
  const uint32_t closeErrors = kernelCloseWriteErrors();
  const int32_t result = f.save(&request);
  if (result != FLT_SUCCESS) {
    failure->reason = "save failed: " + describeResult(result);
    return false;
  }
  if (kernelCloseWriteErrors() != closeErrors) {
    failure->reason = "save failed: the file could not be written in full (the disk may be full)";
    return false;
  }
  return true;
}

int32_t checkedDepth(const py::object& depth, const Picture& p) {
  if (depth.is_none()) return p.channels == 1 ? 8 : p.channels == 3 ? 24 : 32;
  const int32_t d = depth.cast<int32_t>();
  if (d != 8 && d != 16 && d != 24 && d != 32)
    throw py::value_error("depth must be 8, 16, 24 or 32, not " + std::to_string(d));
  return d;
}

// What a save at this depth loses, told to Python as tgahost warns of it: the alpha of a picture
// that has some, in a 16 or 24-bit file the filter writes (no attribute bits), and colours beyond
// 256 at 8 bits. GIL held.
void warnOfLosses(const Picture& p, int32_t depth) {
  const size_t c = static_cast<size_t>(p.channels);
  bool translucent = false;
  for (size_t i = c - 1; (c == 2 || c == 4) && i < p.bytes && !translucent; i += c)
    translucent = p.pixels[i] != 255;
  std::string lost;
  if ((depth == 16 || depth == 24) && translucent)
    lost = "alpha dropped: a " + std::to_string(depth) +
           "-bit file holds none (save at 32 bits to keep it)";
  // (An 8-bit save of a translucent picture is refused.)
  if (depth == 8 && c >= 3 && !translucent) {
    std::unordered_map<uint32_t, bool> seen;
    for (size_t i = 0; i + 2 < p.bytes && seen.size() <= 256; i += c)
      seen.emplace(
          (uint32_t{p.pixels[i]} << 16) | (uint32_t{p.pixels[i + 1]} << 8) | p.pixels[i + 2], true);
    if (seen.size() > 256) lost = "colours quantized to 256";
  }
  if (!lost.empty() && PyErr_WarnEx(PyExc_UserWarning, lost.c_str(), 2) < 0)
    throw py::error_already_set();
}

void checkSize(const Picture& p) {
  if (p.width > 65535 || p.height > 65535)
    throw py::value_error("the picture is " + std::to_string(p.width) + " x " +
                          std::to_string(p.height) +
                          " pixels, larger than a TGA file holds (at most 65535 x 65535)");
}

// The file a path names once symbolic links are followed (a link is kept: its target is what
// is written), even when the last one points at nothing yet.
fs::path finalTarget(fs::path path) {
  std::error_code failure;
  for (int hops = 0; hops < 40 && fs::is_symlink(path, failure); ++hops) {
    const fs::path next = fs::read_symlink(path, failure);
    if (failure) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

bool writeAll(int fd, const std::string& bytes, Failure* failure) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure->cause = errno;
      failure->reason = std::string("save failed: cannot write: ") + strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool encodeInMemory(const Filter& f,
                    const Picture& p,
                    int32_t depth,
                    bool rle,
                    std::string* bytes,
                    Failure* failure);

// Puts the finished file in place without ever leaving the target half written or replaced
// by something else, as tgahost does:
// - a new file, or a regular file of one link, gets a fresh file in its folder, renamed over it
//   only once the save succeeded, with the old file's permission bits (and owner, where this
//   process may set it);
// - a regular file with several hard links is rewritten in place from the complete new content,
//   its space reserved first and under an exclusive lock, so every link sees the new picture;
// - a symbolic link is followed, and its target written as above: the link stays;
// - a node that is not a regular file (a FIFO, a character device) is written straight through.
bool saveTo(const Filter& f,
            const Picture& p,
            const std::string& path,
            int32_t depth,
            bool rle,
            Failure* failure) {
  const fs::path target = finalTarget(path);
  struct stat status {};
  const bool exists = stat(target.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) {
    failure->reason = "is a folder";
    return false;
  }
  if (exists && (!S_ISREG(status.st_mode) || status.st_nlink > 1)) {
    std::string bytes;
    if (!encodeInMemory(f, p, depth, rle, &bytes, failure)) return false;
    const bool regular = S_ISREG(status.st_mode);
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      failure->cause = errno;
      failure->reason = std::string("cannot open for writing: ") + strerror(errno);
      return false;
    }
    bool good = true;
    if (regular) {
      flock(fd, LOCK_EX);
      const int reserved =
          bytes.empty() ? 0 : posix_fallocate(fd, 0, static_cast<off_t>(bytes.size()));
      if (reserved != 0) {
        failure->cause = reserved;
        failure->reason =
            std::string("save failed: cannot reserve the space: ") + strerror(reserved);
        good = false;
      }
    }
    good = good && writeAll(fd, bytes, failure);
    if (good && regular && ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
      failure->reason = std::string("save failed: ") + strerror(errno);
      good = false;
    }
    if (close(fd) != 0 && good) {
      failure->reason = std::string("save failed: ") + strerror(errno);
      good = false;
    }
    return good;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string scratch = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(scratch.data());
  if (fd < 0) {
    failure->cause = errno;
    failure->reason =
        std::string("cannot create a file in ") + folder.string() + ": " + strerror(errno);
    return false;
  }
  if (exists) {
    fchmod(fd, status.st_mode & 07777);
    if (fchown(fd, status.st_uid, status.st_gid) != 0) {
      // Not this process's to give away: the file stays its own, with the same bits.
    }
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  close(fd);
  bool good = savePicture(f, p, scratch, depth, rle, failure);
  if (good && rename(scratch.c_str(), target.c_str()) != 0) {
    failure->cause = errno;
    failure->reason = std::string("save failed: cannot rename over the file: ") + strerror(errno);
    good = false;
  }
  if (!good) unlink(scratch.c_str());
  return good;
}

void save(const py::object& where, const Picture& p, const py::object& depthArgument, bool rle) {
  const std::string path = py::module_::import("os").attr("fsencode")(where).cast<std::string>();
  const int32_t depth = checkedDepth(depthArgument, p);
  checkSize(p);
  warnOfLosses(p, depth);
  const Filter& f = filter();
  Failure failure;
  bool good;
  {
    py::gil_scoped_release unlocked;
    good = saveTo(f, p, path, depth, rle, &failure);
  }
  if (!good) raise(path, failure);
}

bool encodeInMemory(const Filter& f,
                    const Picture& p,
                    int32_t depth,
                    bool rle,
                    std::string* bytes,
                    Failure* failure) {
  const int fd = memfd_create("tga_filter", MFD_CLOEXEC);
  if (fd < 0) {
    failure->reason = std::string("cannot write: ") + strerror(errno);
    return false;
  }
  bool good = savePicture(f, p, "/proc/self/fd/" + std::to_string(fd), depth, rle, failure);
  if (good) {
    const off_t size = lseek(fd, 0, SEEK_END);
    bytes->resize(static_cast<size_t>(size > 0 ? size : 0));
    good = pread(fd, bytes->data(), bytes->size(), 0) == static_cast<ssize_t>(bytes->size());
    if (!good) failure->reason = std::string("cannot read back the file: ") + strerror(errno);
  }
  close(fd);
  return good;
}

// The file's bytes, written through the filter into a memory file.
py::bytes encode(const Picture& p, const py::object& depthArgument, bool rle) {
  const int32_t depth = checkedDepth(depthArgument, p);
  checkSize(p);
  warnOfLosses(p, depth);
  const Filter& f = filter();
  Failure failure;
  std::string bytes;
  bool good;
  {
    py::gil_scoped_release unlocked;
    good = encodeInMemory(f, p, depth, rle, &bytes, &failure);
  }
  if (!good) raise("", failure);
  return py::bytes(bytes);
}

Picture makePicture(int32_t width,
                    int32_t height,
                    const std::string& mode,
                    const py::buffer& data) {
  if (width < 0 || height < 0) throw py::value_error("width and height must not be negative");
  Picture p;
  p.width = width;
  p.height = height;
  p.channels = modeChannels(mode);
  const py::buffer_info b = data.request();
  const size_t need = p.rowBytes() * static_cast<size_t>(height);
  const size_t have = static_cast<size_t>(b.size * b.itemsize);
  if (have != need)
    throw py::value_error(std::to_string(width) + " x " + std::to_string(height) + " " + mode +
                          " takes " + std::to_string(need) + " bytes, not " + std::to_string(have));
  py::object contiguous =
      py::reinterpret_steal<py::object>(PyMemoryView_GetContiguous(data.ptr(), PyBUF_READ, 'C'));
  if (!contiguous) throw py::error_already_set();
  const py::buffer_info c = py::reinterpret_borrow<py::buffer>(contiguous).request();
  const auto* start = static_cast<const uint8_t*>(c.ptr);
  if (!p.allocate()) throw std::bad_alloc();
  if (need) memcpy(p.pixels, start, need);
  return p;
}

}  // namespace

PYBIND11_MODULE(_tga_filter, m) {
  m.doc() = "TGA files through the TGA filter plug-in and the meaning library";
  // TgaError: the tool's reason for a file it cannot read or write. An OSError, so that a file
  // that cannot be opened is caught as one (with its errno), and a ValueError for the rest.
  errorType = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "tga_filter.TgaError", "A TGA file the filter cannot read or write, with tgahost's reason.",
      py::make_tuple(py::handle(PyExc_OSError), py::handle(PyExc_ValueError)).ptr(), nullptr));
  m.attr("TgaError") = errorType;

  py::class_<Picture>(m, "Picture", py::buffer_protocol(),
                      "A picture as the file means it: top row first, left to right, 8-bit "
                      "channels (mode L, LA, RGB or RGBA).")
      .def(py::init(&makePicture), py::arg("width"), py::arg("height"), py::arg("mode"),
           py::arg("data"), "A picture of width x height pixels of mode, from its bytes (copied).")
      .def_readonly("width", &Picture::width)
      .def_readonly("height", &Picture::height)
      .def_property_readonly("mode", [](const Picture& p) { return modeName(p.channels); })
      .def_property_readonly("size",
                             [](const Picture& p) { return py::make_tuple(p.width, p.height); })
      .def_property_readonly(
          "bytes", [](const Picture& p) { return p.data; },
          "The pixels as bytes: the picture's own, not a copy.")
      .def("__len__", [](const Picture& p) { return p.bytes; })
      .def("__repr__",
           [](const Picture& p) {
             return "<tga_filter.Picture " + std::to_string(p.width) + " x " +
                    std::to_string(p.height) + " " + modeName(p.channels) + ">";
           })
      // Rows, columns, channels: np.asarray(picture) is that array over these very bytes.
      .def_buffer([](Picture& p) {
        return py::buffer_info(
            p.pixels, 1, py::format_descriptor<uint8_t>::format(), 3,
            {static_cast<py::ssize_t>(p.height), static_cast<py::ssize_t>(p.width),
             static_cast<py::ssize_t>(p.channels)},
            {static_cast<py::ssize_t>(p.rowBytes()), static_cast<py::ssize_t>(p.channels),
             py::ssize_t{1}},
            true);
      });

  m.def("info", &info, py::arg("source"),
        "What a TGA file (a path, or its bytes) means: size, depth, origin, alpha, verdict, "
        "metadata.");
  m.def("load", &load, py::arg("source"), py::kw_only(), py::arg("max_pixels") = kDefaultMaxPixels,
        "The picture a TGA file (a path, or its bytes) means, read through the filter; a file "
        "declaring more than max_pixels pixels is refused before anything is allocated.");
  m.def("save", &save, py::arg("path"), py::arg("picture"), py::kw_only(),
        py::arg("depth") = py::none(), py::arg("rle") = false,
        "Saves a picture through the filter at depth 8, 16, 24 or 32 (by default 8 for L, 24 "
        "for RGB, 32 for LA and RGBA), run-length when rle is true.");
  m.def("encode", &encode, py::arg("picture"), py::kw_only(), py::arg("depth") = py::none(),
        py::arg("rle") = false, "The bytes of the TGA file save() would write.");
  m.def(
      "plugin_path", [] { return filter().path; }, "The plug-in this module loaded.");
}

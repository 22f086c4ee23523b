// The CPython extension behind the tga_filter package: the TGA plug-in, loaded through the
// reference kernel as tgahost loads it, and the meaning library, which turns the rows the
// plug-in delivers into the picture the file means. Python gets that picture (its buffer, with
// no copy for NumPy), what the file says of itself, and a save through the plug-in.
//
// The host side (finding the plug-in, naming paths and bytes for it, probing, loading band by
// band, saving) is the adapters' shared one, tga_adapter.h; what is here is Python's: arguments,
// the Picture and its buffer, exceptions, warnings. Every filter call runs without the GIL: the
// plug-in and the kernel keep no state between calls, so Python threads may load files at the
// same time.
#include <errno.h>
#include <string.h>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include <tga_adapter.h>
#include <tga_filter/flt_codes.h>
#include <tga_filter/tga_meaning.h>

namespace py = pybind11;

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

// What the shared host side said of a failure: its sentence, and errno when the system's.
struct Said {
  char text[TGA_ADAPTER_ERROR_CAPACITY] = "";
  int cause = 0;
  bool failed(int result) {
    cause = result == TGA_ADAPTER_OK ? 0 : errno;
    return result != TGA_ADAPTER_OK;
  }
  Failure failure() const { return Failure{text, cause}; }
};

std::string verdictText(const TgaMeaning& m) {
  char text[256];
  tgaMeaningVerdictText(&m, text, sizeof text);
  return text;
}

// The plug-in, loaded once per process; its failure is raised as it is, naming no file.
void ready() {
  Said said;
  if (said.failed(tgaAdapterReady(said.text, sizeof said.text))) raise("", said.failure());
}

// ---- sources: a path, or the bytes of a file ----

// The argument as a source, and the name errors give it ("bytes" for bytes). Bytes are copied
// into an in-memory file the filter opens by name; a path that names no regular file (a FIFO) is
// read to its end into one, as tgahost reads it.
struct Input {
  TgaAdapterSource source{};
  std::string name;
  Input() { source.ownedFd = -1; }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() { tgaAdapterSourceClose(&source); }
};

void openInput(const py::object& what, Input* input) {
  Said said;
  if (PyUnicode_Check(what.ptr()) || PyObject_HasAttrString(what.ptr(), "__fspath__")) {
    input->name = py::module_::import("os").attr("fsencode")(what).cast<std::string>();
    bool failed;
    {
      py::gil_scoped_release unlocked;  // a FIFO is read until its writer is done
      failed = said.failed(
          tgaAdapterSourcePath(&input->source, input->name.c_str(), said.text, sizeof said.text));
    }
    if (failed) raise(input->name, said.failure());
    return;
  }
  if (!PyObject_CheckBuffer(what.ptr()))
    throw py::type_error("a path or the bytes of a TGA file is needed, not " +
                         std::string(Py_TYPE(what.ptr())->tp_name));
  // A bytes-like argument, as one C-contiguous memoryview, held only while it is copied.
  py::object contiguous =
      py::reinterpret_steal<py::object>(PyMemoryView_GetContiguous(what.ptr(), PyBUF_READ, 'C'));
  Py_buffer view{};
  if (!contiguous || PyObject_GetBuffer(contiguous.ptr(), &view, PyBUF_SIMPLE) != 0)
    throw py::error_already_set();
  input->name = "bytes";
  const bool failed = said.failed(tgaAdapterSourceBytes(
      &input->source, view.buf, static_cast<size_t>(view.len), said.text, sizeof said.text));
  PyBuffer_Release(&view);
  if (failed) raise(input->name, said.failure());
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

// tgahost's default limit: no picture of more pixels is allocated for.
constexpr uint64_t kDefaultMaxPixels = TGA_ADAPTER_DEFAULT_MAX_PIXELS;

// Why the file has no picture to load, in tgahost's words; empty when it has one.
std::string refusalOf(const TgaAdapterInfo& about, uint64_t maxPixels) {
  char text[TGA_ADAPTER_ERROR_CAPACITY];
  return tgaAdapterRefusal(&about, maxPixels, text, sizeof text) == TGA_ADAPTER_OK ? "" : text;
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

// The argument opened and probed, without the GIL; true when it holds a picture to load. A
// failure to open or read it is raised; a refusal of what it holds is left to the caller.
bool probeInput(const py::object& what,
                uint64_t maxPixels,
                Input* input,
                TgaAdapterInfo* about,
                Said* said) {
  openInput(what, input);
  ready();
  bool failed;
  {
    py::gil_scoped_release unlocked;
    failed = said->failed(
        tgaAdapterProbeWithin(&input->source, maxPixels, about, said->text, sizeof said->text));
  }
  if (failed && !about->examined) raise(input->name, said->failure());
  return !failed;
}

py::dict info(const py::object& what) {
  Input input;
  TgaAdapterInfo about;
  Said said;
  // A file refused for what it holds is described all the same.
  probeInput(what, UINT64_MAX, &input, &about, &said);
  const TgaMeaning& meaning = about.meaning;
  const bool probed = about.probeResult == FLT_SUCCESS;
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
  const bool refused = meaning.verdict == TGA_MEANING_REFUSED || !probed;
  out["mode"] = refused ? py::object(py::none()) : py::object(py::str(modeName(meaning.channels)));
  out["colour_map"] =
      meaning.colorMapPresent
          ? py::object(py::make_tuple(h.colorMapFirst, h.colorMapLength, h.colorMapEntrySize))
          : py::object(py::none());
  out["verdict"] = probed ? tgaMeaningVerdictName(meaning.verdict) : "refused";
  out["verdict_text"] = probed ? verdictText(meaning) : refusalOf(about, UINT64_MAX);
  // What load() would raise for it (None: it loads).
  const std::string refusal = refusalOf(about, kDefaultMaxPixels);
  out["refusal"] = refusal.empty() ? py::object(py::none()) : py::object(py::str(refusal));
  out["rows_complete"] = meaning.rowsComplete;
  out["file_size"] = meaning.fileBytes;
  py::dict probe;
  probe["result"] = about.probeResult;
  probe["format"] = about.probe.format;
  probe["bits_per_pixel"] = about.probe.bitsPerPixel;
  probe["view"] = about.probe.viewPerspective;
  out["probe"] = probe;
  out["metadata"] = metadataOf(meaning);
  return out;
}

// Probe, meaning, verdict, then the rows, band by band, into the Picture's own bytes.
Picture load(const py::object& what, uint64_t maxPixels) {
  Input input;
  TgaAdapterInfo about;
  Said said;
  // A picture of no rows or columns is refused by the probe, but is one: empty.
  if (!probeInput(what, maxPixels, &input, &about, &said) && !refusalOf(about, maxPixels).empty())
    raise(input.name, said.failure());
  Picture picture;
  picture.width = about.meaning.header.width;
  picture.height = about.meaning.header.height;
  picture.channels = about.meaning.channels;
  if (!picture.allocate()) raise(input.name, Failure{"out of memory"});
  if (picture.bytes == 0) return picture;
  const TgaAdapterTarget target = {picture.pixels, picture.rowBytes(), picture.channels, nullptr,
                                   nullptr};
  bool failed;
  {
    py::gil_scoped_release unlocked;
    failed = said.failed(
        tgaAdapterLoad(&input.source, &about, 0, 0, &target, said.text, sizeof said.text));
  }
  if (failed) raise(input.name, said.failure());
  return picture;
}

// ---- save ----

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

// The picture as the shared side saves it, with tgahost's choices: more than 256 colours at 8
// bits are quantized (and said so), 16-bit files declare no attribute bits.
TgaAdapterImage imageOf(const Picture& p) {
  return TgaAdapterImage{p.width, p.height, p.channels, p.pixels, p.rowBytes()};
}

TgaAdapterSaveOptions optionsOf(int32_t depth, bool rle) {
  TgaAdapterSaveOptions options{};
  options.depth = depth;
  options.rle = rle;
  options.quantize = 1;
  options.plainSixteen = 1;
  return options;
}

// An 8-bit file's map holds no alpha: a picture with some is refused rather than made opaque.
void refuseLostAlpha(const Picture& p, int32_t depth, const std::string& where) {
  const size_t c = static_cast<size_t>(p.channels);
  if (depth != 8 || (c != 2 && c != 4)) return;
  for (size_t i = c - 1; i < p.bytes; i += c)
    if (p.pixels[i] != 255)
      raise(where, Failure{"an 8-bit file holds no alpha, and the picture has some: save it at 32 "
                           "bits"});
}

void save(const py::object& where, const Picture& p, const py::object& depthArgument, bool rle) {
  const std::string path = py::module_::import("os").attr("fsencode")(where).cast<std::string>();
  const int32_t depth = checkedDepth(depthArgument, p);
  checkSize(p);
  warnOfLosses(p, depth);
  ready();
  refuseLostAlpha(p, depth, path);
  const TgaAdapterImage image = imageOf(p);
  const TgaAdapterSaveOptions options = optionsOf(depth, rle);
  Said said;
  bool failed;
  {
    py::gil_scoped_release unlocked;
    failed = said.failed(
        tgaAdapterSavePathWith(path.c_str(), &image, &options, said.text, sizeof said.text));
  }
  if (failed) raise(path, said.failure());
}

int appendTo(void* context, const void* bytes, size_t size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), size);
  return 0;
}

// The file's bytes, written through the filter into a memory file.
py::bytes encode(const Picture& p, const py::object& depthArgument, bool rle) {
  const int32_t depth = checkedDepth(depthArgument, p);
  checkSize(p);
  warnOfLosses(p, depth);
  ready();
  refuseLostAlpha(p, depth, "");
  const TgaAdapterImage image = imageOf(p);
  const TgaAdapterSaveOptions options = optionsOf(depth, rle);
  Said said;
  std::string bytes;
  bool failed;
  {
    py::gil_scoped_release unlocked;
    failed = said.failed(
        tgaAdapterSaveToWith(&image, &options, appendTo, &bytes, said.text, sizeof said.text));
  }
  if (failed) raise("", said.failure());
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
      "plugin_path",
      [] {
        ready();
        return std::string(tgaAdapterPluginPath());
      },
      "The plug-in this module loaded.");
}

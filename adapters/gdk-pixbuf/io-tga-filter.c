/* gdk-pixbuf loader "tga-filter": TGA files through the TGA filter plug-in and the meaning
 * library, so GTK programs and GNOME's thumbnails show the picture a file means, the pixels
 * `tgahost decode --rgba` writes.
 *
 * Reading: whole files (a FILE* gdk-pixbuf opened, which the filter opens again by name) and
 * incrementally. The alpha a TGA file means can depend on its very last bytes (the TGA 2.0
 * extension area's attribute type) and on every pixel (bit 15 of 16-bit files), so an
 * incremental load announces the size as soon as the header is there, keeps the bytes in an
 * in-memory file, and makes the picture band by band, each band announced as it is in place,
 * once the last bytes have come. It holds the incoming bytes and the picture, nothing more.
 *
 * Writing: "depth" (8, 16, 24 or 32; default 32 with alpha, 24 without) and "rle" ("yes"/"no").
 *
 * Errors are GErrors in GDK_PIXBUF_ERROR with tgahost's words; nothing here aborts. */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <errno.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gmodule.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tga_adapter.h"

typedef struct Context {
  GdkPixbufModuleSizeFunc sizeFunc;
  GdkPixbufModulePreparedFunc preparedFunc;
  GdkPixbufModuleUpdatedFunc updatedFunc;
  gpointer userData;
  TgaAdapterSource bytes; /* what has come so far */
  guint8 header[18];
  gsize received;
  gboolean sized;
  gboolean failed;   /* an increment failed: nothing more is made */
  GdkPixbuf* pixbuf; /* while a load runs */
} Context;

static void setError(GError** error, int code, const char* message) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message);
}

/* A file the probe or the meaning refuses is not one this loader reads. */
static int refusalCode(const TgaAdapterInfo* info) {
  if (info->probeResult != 1 || info->meaning.verdict == TGA_MEANING_REFUSED)
    return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
  return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
}

static int announceRows(void* context, int32_t first, int32_t count) {
  Context* c = (Context*)context;
  if (c->updatedFunc)
    c->updatedFunc(c->pixbuf, 0, first, gdk_pixbuf_get_width(c->pixbuf), count, c->userData);
  return 0;
}

/* Probes and loads the source into a new pixbuf; with a context, tells it as an incremental load
 * does (prepared, then each band). */
static GdkPixbuf* loadSource(const TgaAdapterSource* source, Context* c, GError** error) {
  char message[TGA_ADAPTER_ERROR_CAPACITY];
  TgaAdapterInfo* info = g_try_new0(TgaAdapterInfo, 1);
  TgaAdapterTarget target;
  GdkPixbuf* pixbuf;
  if (!info) {
    setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
    return NULL;
  }
  if (tgaAdapterReady(message, sizeof message) != TGA_ADAPTER_OK) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, message);
    g_free(info);
    return NULL;
  }
  if (tgaAdapterProbe(source, info, message, sizeof message) != TGA_ADAPTER_OK) {
    setError(error, refusalCode(info), message);
    g_free(info);
    return NULL;
  }
  pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, info->hasAlpha, 8, info->width, info->height);
  if (!pixbuf) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "not enough memory for a picture of %d x %d pixels", (int)info->width,
                (int)info->height);
    g_free(info);
    return NULL;
  }
  memset(&target, 0, sizeof target);
  target.pixels = gdk_pixbuf_get_pixels(pixbuf);
  target.stride = (size_t)gdk_pixbuf_get_rowstride(pixbuf);
  target.channels = info->hasAlpha ? 4 : 3;
  if (c) {
    c->pixbuf = pixbuf;
    target.rows = announceRows;
    target.context = c;
    if (c->preparedFunc) c->preparedFunc(pixbuf, NULL, c->userData);
  }
  if (tgaAdapterLoad(source, info, 0, 0, &target, message, sizeof message) != TGA_ADAPTER_OK) {
    setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, message);
    g_object_unref(pixbuf);
    pixbuf = NULL;
  }
  if (c) c->pixbuf = NULL;
  g_free(info);
  return pixbuf;
}

static GdkPixbuf* loadFile(FILE* file, GError** error) {
  char message[TGA_ADAPTER_ERROR_CAPACITY];
  TgaAdapterSource source;
  GdkPixbuf* pixbuf;
  if (tgaAdapterSourceFd(&source, fileno(file), message, sizeof message) != TGA_ADAPTER_OK) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, message);
    return NULL;
  }
  pixbuf = loadSource(&source, NULL, error);
  tgaAdapterSourceClose(&source);
  return pixbuf;
}

static gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc,
                          GdkPixbufModulePreparedFunc preparedFunc,
                          GdkPixbufModuleUpdatedFunc updatedFunc,
                          gpointer userData,
                          GError** error) {
  char message[TGA_ADAPTER_ERROR_CAPACITY];
  Context* c = g_try_new0(Context, 1);
  if (!c) {
    setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
    return NULL;
  }
  if (tgaAdapterReady(message, sizeof message) != TGA_ADAPTER_OK ||
      tgaAdapterSourceBytes(&c->bytes, NULL, 0, message, sizeof message) != TGA_ADAPTER_OK) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, message);
    g_free(c);
    return NULL;
  }
  c->sizeFunc = sizeFunc;
  c->preparedFunc = preparedFunc;
  c->updatedFunc = updatedFunc;
  c->userData = userData;
  return c;
}

/* Once the header is in: a file whose header alone refuses it fails now; otherwise the size is
 * announced, and a size of 0 asked back means the caller wants no picture (as
 * gdk_pixbuf_get_file_info does). */
static gboolean announceSize(Context* c, GError** error) {
  TgaMeaning* header = g_try_new0(TgaMeaning, 1);
  gint width, height;
  gboolean going = FALSE;
  if (!header) {
    setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
    return FALSE;
  }
  tgaMeaningReadBytes(c->header, sizeof c->header, header);
  switch (header->refusal) {
    case TGA_MEANING_REFUSAL_COLOR_MAP_TYPE:
    case TGA_MEANING_REFUSAL_IMAGE_TYPE:
    case TGA_MEANING_REFUSAL_INDEXED_DEPTH:
    case TGA_MEANING_REFUSAL_NO_COLOR_MAP:
    case TGA_MEANING_REFUSAL_PIXEL_DEPTH:
    case TGA_MEANING_REFUSAL_LAYOUT: {
      char why[256];
      tgaMeaningVerdictText(header, why, sizeof why);
      setError(error, GDK_PIXBUF_ERROR_UNKNOWN_TYPE, why);
      break;
    }
    default:
      width = header->header.width;
      height = header->header.height;
      if (width < 1 || height < 1) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                    "a picture of %d x %d pixels", width, height);
        break;
      }
      c->sized = TRUE;
      if (c->sizeFunc) c->sizeFunc(&width, &height, c->userData);
      if (width == 0 || height == 0) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, "no picture wanted (a size of 0 was asked)");
        break;
      }
      going = TRUE;
      break;
  }
  g_free(header);
  return going;
}

static gboolean loadIncrement(gpointer context, const guchar* bytes, guint size, GError** error) {
  Context* c = (Context*)context;
  const guchar* at = bytes;
  guint left = size;
  if (c->received < sizeof c->header) {
    const gsize take = MIN(sizeof c->header - c->received, (gsize)size);
    memcpy(c->header + c->received, bytes, take);
  }
  while (left > 0) {
    const ssize_t n = write(c->bytes.ownedFd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "cannot keep the bytes that came");
      c->failed = TRUE;
      return FALSE;
    }
    at += n;
    left -= (guint)n;
  }
  c->received += size;
  if (!c->sized && c->received >= sizeof c->header && !announceSize(c, error)) {
    c->failed = TRUE;
    return FALSE;
  }
  return TRUE;
}

static gboolean stopLoad(gpointer context, GError** error) {
  Context* c = (Context*)context;
  gboolean loaded = FALSE;
  if (!c) return FALSE;
  if (c->failed) {
    /* Said when it happened; a caller that goes on to close hears it again. */
    setError(error, GDK_PIXBUF_ERROR_FAILED, "the load had already failed");
  } else if (!c->sized) {
    if (c->received < sizeof c->header)
      setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
               "probe failed: shorter than a TGA header (18 bytes)");
  } else {
    GdkPixbuf* pixbuf = loadSource(&c->bytes, c, error);
    /* The loader took its own reference when it was told the picture was prepared. */
    if (pixbuf) g_object_unref(pixbuf);
    loaded = pixbuf != NULL;
  }
  tgaAdapterSourceClose(&c->bytes);
  g_free(c);
  return loaded;
}

/* ---- saving ---- */

static gboolean optionsOf(gchar** keys,
                          gchar** values,
                          const TgaAdapterImage* image,
                          int32_t* depth,
                          int* rle,
                          GError** error) {
  *depth = tgaAdapterDefaultDepth(image);
  *rle = 0;
  for (; keys && *keys; ++keys, ++values) {
    if (strcmp(*keys, "depth") == 0) {
      const char* v = *values;
      if (strcmp(v, "8") && strcmp(v, "16") && strcmp(v, "24") && strcmp(v, "32")) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                    "TGA depth must be 8, 16, 24 or 32; value '%s' is not allowed", v);
        return FALSE;
      }
      *depth = (int32_t)atoi(v);
    } else if (strcmp(*keys, "rle") == 0) {
      const char* v = *values;
      if (!strcmp(v, "yes") || !strcmp(v, "true") || !strcmp(v, "1")) {
        *rle = 1;
      } else if (!strcmp(v, "no") || !strcmp(v, "false") || !strcmp(v, "0")) {
        *rle = 0;
      } else {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                    "TGA rle must be yes or no; value '%s' is not allowed", v);
        return FALSE;
      }
    } else {
      g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                  "unknown TGA option '%s' (the options are depth and rle)", *keys);
      return FALSE;
    }
  }
  return TRUE;
}

typedef struct Writer {
  FILE* file;
  GdkPixbufSaveFunc saveFunc;
  gpointer userData;
  GError** error; /* what the callback reported */
} Writer;

static int writeOut(void* context, const void* bytes, size_t size) {
  Writer* w = (Writer*)context;
  if (w->file) return fwrite(bytes, 1, size, w->file) == size ? 0 : 1;
  return w->saveFunc((const gchar*)bytes, size, w->error, w->userData) ? 0 : 1;
}

static gboolean saveThrough(Writer* writer,
                            GdkPixbuf* pixbuf,
                            gchar** keys,
                            gchar** values,
                            GError** error) {
  char message[TGA_ADAPTER_ERROR_CAPACITY];
  TgaAdapterImage image;
  int32_t depth;
  int rle;
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
    setError(error, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
             "only 8-bit RGB or RGBA pictures are saved as TGA");
    return FALSE;
  }
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  image.channels = gdk_pixbuf_get_n_channels(pixbuf);
  image.pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.stride = (size_t)gdk_pixbuf_get_rowstride(pixbuf);
  if (!optionsOf(keys, values, &image, &depth, &rle, error)) return FALSE;
  if (tgaAdapterSaveTo(&image, depth, rle, writeOut, writer, message, sizeof message) !=
      TGA_ADAPTER_OK) {
    /* A callback that failed has said why already. */
    if (!(writer->error && *writer->error)) setError(error, GDK_PIXBUF_ERROR_FAILED, message);
    return FALSE;
  }
  return TRUE;
}

static gboolean saveFile(FILE* file,
                         GdkPixbuf* pixbuf,
                         gchar** keys,
                         gchar** values,
                         GError** error) {
  Writer writer = {file, NULL, NULL, NULL};
  return saveThrough(&writer, pixbuf, keys, values, error);
}

static gboolean saveToCallback(GdkPixbufSaveFunc saveFunc,
                               gpointer userData,
                               GdkPixbuf* pixbuf,
                               gchar** keys,
                               gchar** values,
                               GError** error) {
  Writer writer = {NULL, saveFunc, userData, error};
  return saveThrough(&writer, pixbuf, keys, values, error);
}

static gboolean isSaveOptionSupported(const gchar* key) {
  return strcmp(key, "depth") == 0 || strcmp(key, "rle") == 0;
}

/* ---- the module ---- */

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module) {
  module->load = loadFile;
  module->begin_load = beginLoad;
  module->stop_load = stopLoad;
  module->load_increment = loadIncrement;
  module->save = saveFile;
  module->save_to_callback = saveToCallback;
  module->is_save_option_supported = isSaveOptionSupported;
}

void fill_info(GdkPixbufFormat* info) {
  /* TGA has no magic number: the colour-map type (byte 1) and the image type (byte 2) are what
   * a TGA file's first bytes always hold. Colour-mapped files have a map; true-colour and grey
   * ones have none or, rarely, one they do not use. (A zero byte is asked for with the mask's
   * 'z': the pattern is a C string.) */
  static GdkPixbufModulePattern signature[] = {{(char*)" \x01\x01", (char*)"x  ", 100},
                                               {(char*)" \x01\x09", (char*)"x  ", 100},
                                               {(char*)" z\x02", (char*)"xz ", 100},
                                               {(char*)" z\x0a", (char*)"xz ", 100},
                                               {(char*)" z\x03", (char*)"xz ", 100},
                                               {(char*)" z\x0b", (char*)"xz ", 100},
                                               {(char*)" \x01\x02", (char*)"x  ", 80},
                                               {(char*)" \x01\x0a", (char*)"x  ", 80},
                                               {(char*)" \x01\x03", (char*)"x  ", 80},
                                               {(char*)" \x01\x0b", (char*)"x  ", 80},
                                               {NULL, NULL, 0}};
  static gchar* mimeTypes[] = {
      (gchar*)"image/x-tga",       (gchar*)"image/x-targa",       (gchar*)"image/tga",
      (gchar*)"image/targa",       (gchar*)"image/x-icb",         (gchar*)"application/tga",
      (gchar*)"application/x-tga", (gchar*)"application/x-targa", NULL};
  static gchar* extensions[] = {(gchar*)"tga", (gchar*)"targa", (gchar*)"icb", (gchar*)"tpic",
                                (gchar*)"vda", (gchar*)"vst",   NULL};
  info->name = (gchar*)"tga-filter";
  info->signature = signature;
  info->description = (gchar*)"TGA (Truevision Targa) through the TGA filter";
  info->mime_types = mimeTypes;
  info->extensions = extensions;
  info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = (gchar*)"MIT";
}

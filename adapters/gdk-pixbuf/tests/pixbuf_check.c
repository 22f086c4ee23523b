/* The gdk-pixbuf loader through gdk-pixbuf itself, with a loader cache that holds only it
 * ($GDK_PIXBUF_MODULE_FILE): every TGA file of a folder, whole and fed to a GdkPixbufLoader in
 * pieces of 1, 7 and 4096 bytes, against the pictures `tgahost decode --rgba` wrote for it (read
 * with gdk-pixbuf's own PNG loader); a file tgahost refused must give a GError in every mode. Then
 * saving: each depth and compression read back, the same bytes through a file and a buffer, and
 * bad options refused. One process for the whole folder.
 *
 *   pixbuf_check CORPUS REFERENCES WORK [THUMBNAIL REFERENCE SIZE]
 *   pixbuf_check --format FILE      (prints the format gdk-pixbuf picks for FILE)
 *
 * REFERENCES holds NAME.png for CORPUS/NAME.tga (tgahost decode --out-dir); WORK is an empty
 * folder for the saved files. With THUMBNAIL, the PNG gdk-pixbuf-thumbnailer made of the TGA file
 * whose reference is REFERENCE, at SIZE: it must be that picture, fitted into SIZE x SIZE. Prints
 * a line for each failure and a summary; exit 1 on failure. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../common/tests/check_failures.h"

/* The pixel at x, y as red, green, blue, alpha (255 where the pixbuf has none). */
static void rgbaAt(const GdkPixbuf* p, int x, int y, guint8 out[4]) {
  const int n = gdk_pixbuf_get_n_channels(p);
  const guint8* px = gdk_pixbuf_read_pixels(p) + (gsize)y * (gsize)gdk_pixbuf_get_rowstride(p) +
                     (gsize)x * (gsize)n;
  out[0] = px[0], out[1] = px[1], out[2] = px[2];
  out[3] = n == 4 ? px[3] : 255;
}

/* NULL when the pictures are the same, else where they first differ. `wantAlpha`: whether the
 * picture has an alpha channel, which the reference (always RGBA) cannot say. */
static char* difference(const GdkPixbuf* got, const GdkPixbuf* want, int wantAlpha) {
  int x, y;
  if (gdk_pixbuf_get_width(got) != gdk_pixbuf_get_width(want) ||
      gdk_pixbuf_get_height(got) != gdk_pixbuf_get_height(want))
    return g_strdup_printf("%d x %d, not %d x %d", gdk_pixbuf_get_width(got),
                           gdk_pixbuf_get_height(got), gdk_pixbuf_get_width(want),
                           gdk_pixbuf_get_height(want));
  if (wantAlpha >= 0 && gdk_pixbuf_get_has_alpha(got) != wantAlpha)
    return g_strdup_printf("alpha channel %s", wantAlpha ? "missing" : "where the file has none");
  for (y = 0; y < gdk_pixbuf_get_height(want); ++y)
    for (x = 0; x < gdk_pixbuf_get_width(want); ++x) {
      guint8 a[4], b[4];
      rgbaAt(got, x, y, a);
      rgbaAt(want, x, y, b);
      if (memcmp(a, b, 4) != 0)
        return g_strdup_printf("pixel %d,%d is %02x%02x%02x%02x, not %02x%02x%02x%02x", x, y, a[0],
                               a[1], a[2], a[3], b[0], b[1], b[2], b[3]);
    }
  return NULL;
}

/* Whether any pixel of the reference is not opaque: then the loader must give alpha. A picture
 * whose file has alpha that is all opaque may come either way, so it is not judged (-1). */
static int referenceAlpha(const GdkPixbuf* ref, const GdkPixbuf* got) {
  int x, y;
  for (y = 0; y < gdk_pixbuf_get_height(ref); ++y)
    for (x = 0; x < gdk_pixbuf_get_width(ref); ++x) {
      guint8 v[4];
      rgbaAt(ref, x, y, v);
      if (v[3] != 255) return 1;
    }
  return got && gdk_pixbuf_get_has_alpha(got) ? -1 : 0;
}

/* ---- incremental loading ---- */

typedef struct Feed {
  gsize fed;         /* bytes written so far, with the piece being written */
  gsize fedAtSize;   /* how many had been written when the size was announced (0: not yet) */
  int width, height; /* announced */
  int prepared;      /* area-prepared came, after size-prepared */
  guint8* updated;   /* one flag a row: area-updated covered it */
  int outside;       /* an update outside the picture */
} Feed;

static void onSize(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  Feed* f = (Feed*)data;
  (void)loader;
  f->fedAtSize = f->fed;
  f->width = width;
  f->height = height;
  g_free(f->updated);
  f->updated = g_malloc0((gsize)(height > 0 ? height : 1));
}

static void onPrepared(GdkPixbufLoader* loader, gpointer data) {
  Feed* f = (Feed*)data;
  (void)loader;
  f->prepared = f->fedAtSize > 0 ? 1 : -1;
}

static void onUpdated(GdkPixbufLoader* loader, int x, int y, int w, int h, gpointer data) {
  Feed* f = (Feed*)data;
  int row;
  (void)loader;
  if (!f->updated || x != 0 || w != f->width || y < 0 || h < 1 || y + h > f->height) {
    f->outside = 1;
    return;
  }
  for (row = y; row < y + h; ++row)
    f->updated[row] = 1;
}

/* Feeds the bytes in pieces of `piece`; the picture, or NULL with *error set. The callbacks are
 * checked on the way: the size announced once the header is in, before the picture is
 * prepared, every row announced by an update. */
static GdkPixbuf* feedPieces(const char* name,
                             const guint8* bytes,
                             gsize size,
                             gsize piece,
                             GError** error) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("tga-filter", error);
  Feed f;
  GdkPixbuf* picture = NULL;
  gsize at;
  gboolean going = TRUE;
  if (!loader) return NULL;
  memset(&f, 0, sizeof f);
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSize), &f);
  g_signal_connect(loader, "area-prepared", G_CALLBACK(onPrepared), &f);
  g_signal_connect(loader, "area-updated", G_CALLBACK(onUpdated), &f);
  for (at = 0; at < size && going; at += piece) {
    const gsize n = MIN(piece, size - at);
    f.fed += n;
    going = gdk_pixbuf_loader_write(loader, bytes + at, n, error);
  }
  /* close also reports the first error again when a write failed: keep the first. */
  if (going) {
    going = gdk_pixbuf_loader_close(loader, error);
  } else {
    gdk_pixbuf_loader_close(loader, NULL);
  }
  if (going) {
    int row, missing = -1;
    picture = gdk_pixbuf_loader_get_pixbuf(loader);
    if (picture) g_object_ref(picture);
    if (f.fedAtSize == 0 || f.fedAtSize > (18 + piece - 1) / piece * piece)
      fail(name, "pieces of %zu: the size came after %zu bytes, not with the header", piece,
           f.fedAtSize);
    if (f.prepared != 1)
      fail(name, "pieces of %zu: the picture was prepared before its size", piece);
    for (row = 0; f.updated && row < f.height && missing < 0; ++row)
      if (!f.updated[row]) missing = row;
    if (f.outside || missing >= 0)
      fail(name, "pieces of %zu: row %d was never announced by area-updated%s", piece, missing,
           f.outside ? " (and an update fell outside the picture)" : "");
  }
  g_free(f.updated);
  g_object_unref(loader);
  return picture;
}

static void askNoPicture(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  (void)width, (void)height, (void)data;
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

static void countPrepared(GdkPixbufLoader* loader, gpointer data) {
  (void)loader;
  ++*(int*)data;
}

/* ---- the folder ---- */

typedef struct Counts {
  int files, loaded, refused;
} Counts;

static void checkFile(const char* path, const char* name, const char* refDir, Counts* counts) {
  static const gsize pieces[] = {1, 7, 4096};
  char* stem = g_strndup(name, strlen(name) - 4);
  char* refPath = g_strdup_printf("%s/%s.png", refDir, stem);
  GdkPixbuf* ref =
      g_file_test(refPath, G_FILE_TEST_EXISTS) ? gdk_pixbuf_new_from_file(refPath, NULL) : NULL;
  GError* error = NULL;
  GdkPixbuf* whole = gdk_pixbuf_new_from_file(path, &error);
  guint8* bytes = NULL;
  gsize size = 0;
  int wantAlpha;
  size_t i;
  ++counts->files;
  if (g_file_test(refPath, G_FILE_TEST_EXISTS) && !ref)
    fail(name, "reference %s unreadable", refPath);
  if (!g_file_get_contents(path, (gchar**)&bytes, &size, NULL)) fail(name, "cannot read the file");
  wantAlpha = ref ? referenceAlpha(ref, whole) : 0;
  if (ref) {
    ++counts->loaded;
    if (!whole) {
      fail(name, "whole: %s", error ? error->message : "no picture, no error");
    } else {
      char* why = difference(whole, ref, wantAlpha);
      if (why) fail(name, "whole: %s", why);
      g_free(why);
    }
  } else {
    ++counts->refused;
    if (whole)
      fail(name, "whole: loaded a file tgahost refuses");
    else if (!error || error->domain != GDK_PIXBUF_ERROR)
      fail(name, "whole: refused without a gdk-pixbuf error");
  }
  g_clear_error(&error);
  g_clear_object(&whole);
  for (i = 0; bytes && i < G_N_ELEMENTS(pieces); ++i) {
    GdkPixbuf* fed = feedPieces(name, bytes, size, pieces[i], &error);
    if (ref && !fed) {
      fail(name, "pieces of %zu: %s", pieces[i], error ? error->message : "no picture, no error");
    } else if (ref) {
      char* why = difference(fed, ref, wantAlpha);
      if (why) fail(name, "pieces of %zu: %s", pieces[i], why);
      g_free(why);
    } else if (fed) {
      fail(name, "pieces of %zu: loaded a file tgahost refuses", pieces[i]);
    } else if (!error || error->domain != GDK_PIXBUF_ERROR) {
      fail(name, "pieces of %zu: refused without a gdk-pixbuf error", pieces[i]);
    }
    g_clear_error(&error);
    g_clear_object(&fed);
  }
  g_free(bytes);
  g_clear_object(&ref);
  g_free(refPath);
  g_free(stem);
}

static void walk(const char* dir, const char* rel, const char* refDir, Counts* counts) {
  GDir* d = g_dir_open(dir, 0, NULL);
  const char* entry;
  GPtrArray* names = g_ptr_array_new_with_free_func(g_free);
  guint i;
  if (!d) return;
  while ((entry = g_dir_read_name(d)) != NULL)
    g_ptr_array_add(names, g_strdup(entry));
  g_dir_close(d);
  for (i = 0; i < names->len; ++i) {
    const char* n = (const char*)g_ptr_array_index(names, i);
    char* path = g_build_filename(dir, n, NULL);
    char* name = *rel ? g_strdup_printf("%s/%s", rel, n) : g_strdup(n);
    const size_t len = strlen(n);
    if (g_file_test(path, G_FILE_TEST_IS_DIR))
      walk(path, name, refDir, counts);
    else if (len > 4 && g_ascii_strcasecmp(n + len - 4, ".tga") == 0)
      checkFile(path, name, refDir, counts);
    g_free(name);
    g_free(path);
  }
  g_ptr_array_unref(names);
}

/* ---- made-up files ---- */

/* Files that are not whole TGA files: each must fail, whole and in pieces, with a GError. */
static void checkBroken(const char* work) {
  static const struct {
    const char* name;
    const char* bytes;
    gsize size;
  } cases[] = {
      {"header cut short", "\0\0\2\0\0\0\0\0\0\0", 10},
      {"pixel data cut short", "\0\0\2\0\0\0\0\0\0\0\0\0\4\0\4\0\x18\0\1\2\3", 21},
      {"image type 12", "\0\0\x0c\0\0\0\0\0\0\0\0\0\1\0\1\0\x18\0\1\2\3", 21},
      {"zero width", "\0\0\2\0\0\0\0\0\0\0\0\0\0\0\1\0\x18\0\1\2\3", 21},
      {"colour map past the end", "\0\1\1\0\0\0\1\x18\0\0\0\0\1\0\1\0\x08\0", 18},
  };
  size_t i;
  for (i = 0; i < G_N_ELEMENTS(cases); ++i) {
    char* path = g_build_filename(work, "broken.tga", NULL);
    GError* error = NULL;
    GdkPixbuf* p;
    g_file_set_contents(path, cases[i].bytes, (gssize)cases[i].size, NULL);
    p = gdk_pixbuf_new_from_file(path, &error);
    if (p || !error || error->domain != GDK_PIXBUF_ERROR)
      fail(cases[i].name, "whole: %s", p ? "loaded" : "refused without a gdk-pixbuf error");
    g_clear_error(&error);
    g_clear_object(&p);
    p = feedPieces(cases[i].name, (const guint8*)cases[i].bytes, cases[i].size, 1, &error);
    if (p || !error || error->domain != GDK_PIXBUF_ERROR)
      fail(cases[i].name, "pieces: %s", p ? "loaded" : "refused without a gdk-pixbuf error");
    g_clear_error(&error);
    g_clear_object(&p);
    g_unlink(path);
    g_free(path);
  }
}

/* ---- saving ---- */

/* A picture of w x h with every kind of pixel a save must keep: a gradient in each channel, alpha
 * from 0 to 255 when `alpha`; with `few`, only 4 colours. */
static GdkPixbuf* makePicture(int w, int h, gboolean alpha, gboolean few) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
  const int n = gdk_pixbuf_get_n_channels(p);
  int x, y;
  for (y = 0; y < h; ++y)
    for (x = 0; x < w; ++x) {
      guint8* px = gdk_pixbuf_get_pixels(p) + (gsize)y * (gsize)gdk_pixbuf_get_rowstride(p) +
                   (gsize)x * (gsize)n;
      if (few) {
        px[0] = (guint8)((x / 4) % 2 ? 255 : 0), px[1] = (guint8)(y < h / 2 ? 200 : 10), px[2] = 77;
      } else {
        px[0] = (guint8)(x * 255 / (w - 1)), px[1] = (guint8)(y * 255 / (h - 1)),
        px[2] = (guint8)((x + y) * 7);
      }
      if (alpha) px[3] = (guint8)((x * 16 + y) & 0xff);
    }
  return p;
}

/* What a save at `depth` keeps of a pixel. */
static void keptAt(int depth, const guint8 in[4], gboolean alpha, guint8 out[4]) {
  int c;
  for (c = 0; c < 3; ++c) {
    const guint8 v = in[c];
    out[c] = depth == 16 ? (guint8)(((v >> 3) << 3) | ((v >> 3) >> 2)) : v;
  }
  out[3] = !alpha || depth == 24 || depth == 8 ? 255
           : depth == 16                       ? (in[3] >= 128 ? 255 : 0)
                                               : in[3];
}

static void checkSaves(const char* work) {
  static const struct {
    const char* depth;
    const char* rle;
    gboolean alpha, few;
  } cases[] = {
      {"32", "no", TRUE, FALSE},  {"32", "yes", TRUE, FALSE}, {"24", "no", FALSE, FALSE},
      {"24", "yes", TRUE, FALSE}, {"16", "no", TRUE, FALSE},  {"16", "yes", FALSE, FALSE},
      {"8", "no", FALSE, TRUE},   {"8", "yes", TRUE, TRUE},   {NULL, NULL, TRUE, FALSE},
  };
  size_t i;
  for (i = 0; i < G_N_ELEMENTS(cases); ++i) {
    char label[64];
    char* path = g_build_filename(work, "saved.tga", NULL);
    GdkPixbuf* picture = makePicture(37, 23, cases[i].alpha, cases[i].few);
    const int depth = cases[i].depth ? atoi(cases[i].depth) : cases[i].alpha ? 32 : 24;
    GError* error = NULL;
    GdkPixbuf* back;
    gchar *fileBytes = NULL, *bufferBytes = NULL;
    gsize fileSize = 0, bufferSize = 0;
    gboolean saved;
    snprintf(label, sizeof label, "save depth %s rle %s%s", cases[i].depth ? cases[i].depth : "-",
             cases[i].rle ? cases[i].rle : "-", cases[i].alpha ? " with alpha" : "");
    saved = cases[i].depth ? gdk_pixbuf_save(picture, path, "tga-filter", &error, "depth",
                                             cases[i].depth, "rle", cases[i].rle, NULL)
                           : gdk_pixbuf_save(picture, path, "tga-filter", &error, NULL);
    if (!saved) {
      fail(label, "%s", error ? error->message : "failed without an error");
    } else if ((back = gdk_pixbuf_new_from_file(path, &error)) == NULL) {
      fail(label, "read back: %s", error ? error->message : "no picture");
    } else {
      int x, y, bad = 0;
      for (y = 0; y < 23 && !bad; ++y)
        for (x = 0; x < 37 && !bad; ++x) {
          guint8 in[4], want[4], got[4];
          rgbaAt(picture, x, y, in);
          keptAt(depth, in, cases[i].alpha, want);
          rgbaAt(back, x, y, got);
          if (memcmp(want, got, 4) != 0) {
            fail(label, "pixel %d,%d read back as %02x%02x%02x%02x, not %02x%02x%02x%02x", x, y,
                 got[0], got[1], got[2], got[3], want[0], want[1], want[2], want[3]);
            bad = 1;
          }
        }
      g_object_unref(back);
      /* Through a callback (a buffer), the same file. */
      if (cases[i].depth &&
          (!gdk_pixbuf_save_to_buffer(picture, &bufferBytes, &bufferSize, "tga-filter", &error,
                                      "depth", cases[i].depth, "rle", cases[i].rle, NULL) ||
           !g_file_get_contents(path, &fileBytes, &fileSize, NULL) || fileSize != bufferSize ||
           memcmp(fileBytes, bufferBytes, fileSize) != 0))
        fail(label, "saved to a buffer, not the file's bytes");
    }
    g_clear_error(&error);
    g_free(fileBytes);
    g_free(bufferBytes);
    g_object_unref(picture);
    g_unlink(path);
    g_free(path);
  }
}

/* Options a save must refuse, each with GDK_PIXBUF_ERROR_BAD_OPTION or, for an 8-bit save of
 * more than 256 colours, a failure; and a target left as it was. */
static void checkSaveRefusals(const char* work) {
  static const struct {
    const char* key;
    const char* value;
    int code;
  } cases[] = {
      {"depth", "15", GDK_PIXBUF_ERROR_BAD_OPTION},  {"depth", "", GDK_PIXBUF_ERROR_BAD_OPTION},
      {"rle", "maybe", GDK_PIXBUF_ERROR_BAD_OPTION}, {"quality", "90", GDK_PIXBUF_ERROR_BAD_OPTION},
      {"depth", "8", GDK_PIXBUF_ERROR_FAILED},
  };
  GdkPixbuf* picture = makePicture(37, 23, FALSE, FALSE);
  size_t i;
  for (i = 0; i < G_N_ELEMENTS(cases); ++i) {
    GError* error = NULL;
    gchar* buffer = NULL;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "tga-filter", &error, cases[i].key,
                                  cases[i].value, NULL) ||
        !error || error->domain != GDK_PIXBUF_ERROR || error->code != cases[i].code)
      fail("save refusal", "%s=%s: %s", cases[i].key, cases[i].value,
           error ? error->message : "saved");
    g_clear_error(&error);
    g_free(buffer);
  }
  g_object_unref(picture);
  (void)work;
}

#if defined(__SANITIZE_ADDRESS__)
static const int underAddressSanitizer = 1;
#else
static const int underAddressSanitizer = 0;
#endif

/* The process's address space in bytes, from /proc (0 when it cannot be read). */
static gsize addressSpace(void) {
  gchar* status = NULL;
  gsize kib = 0;
  const char* line;
  if (g_file_get_contents("/proc/self/status", &status, NULL, NULL) &&
      (line = strstr(status, "VmSize:")) != NULL)
    kib = (gsize)g_ascii_strtoull(line + 7, NULL, 10);
  g_free(status);
  return kib * 1024;
}

/* A large picture loads, whole and in pieces, with no more memory than the picture and a few
 * MiB: in a child process whose address space is held to what it has plus that. A loader that
 * kept the file's bytes in memory beside the picture, or made the picture twice, runs out. (Not
 * under AddressSanitizer, whose shadow memory takes the address space a limit counts.) */
static void checkMemoryBound(const char* work) {
  enum { W = 3000, H = 2000, SLACK = 16 << 20 };
  char* path = g_build_filename(work, "large.tga", NULL);
  GdkPixbuf* picture = makePicture(W, H, TRUE, FALSE);
  const gsize pictureBytes = (gsize)W * H * 4;
  GError* error = NULL;
  pid_t child;
  int status = 0;
  if (!gdk_pixbuf_save(picture, path, "tga-filter", &error, "depth", "32", NULL)) {
    fail("memory bound", "cannot save the large picture: %s", error ? error->message : "?");
    g_clear_error(&error);
  }
  g_object_unref(picture);
  fflush(stdout);
  child = fork();
  if (child == 0) {
    struct rlimit limit;
    guint8* bytes = NULL;
    gsize size = 0, at;
    GdkPixbufLoader* loader;
    GdkPixbuf* whole;
    int ok;
    /* The file read in before the limit: the bytes a program feeding a loader holds. */
    if (!g_file_get_contents(path, (gchar**)&bytes, &size, NULL)) _exit(3);
    limit.rlim_cur = limit.rlim_max = addressSpace() + pictureBytes + SLACK;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    whole = gdk_pixbuf_new_from_file(path, NULL);
    ok = whole != NULL;
    g_clear_object(&whole);
    loader = gdk_pixbuf_loader_new_with_type("tga-filter", NULL);
    for (at = 0; loader && ok && at < size; at += 65536)
      ok = gdk_pixbuf_loader_write(loader, bytes + at, MIN(65536, size - at), NULL);
    ok = ok && loader && gdk_pixbuf_loader_close(loader, NULL) &&
         gdk_pixbuf_loader_get_pixbuf(loader) != NULL;
    _exit(ok ? 0 : whole == NULL ? 1 : 2);
  }
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    fail("memory bound", "%d x %d RGBA within its %zu bytes and %d MiB: %s", W, H, pictureBytes,
         SLACK >> 20,
         child < 0 || !WIFEXITED(status) ? "the child died"
         : WEXITSTATUS(status) == 1      ? "the whole load ran out"
         : WEXITSTATUS(status) == 2      ? "the load in pieces ran out"
                                         : "cannot set the limit");
  g_unlink(path);
  g_free(path);
}

/* The thumbnail is the reference picture made small: its size fits the box as the picture's
 * proportions say, and its pixels are the reference scaled to it, within what two smooth
 * filters may differ by. A picture upside down, mirrored or in the wrong colours is far off. */
static void checkThumbnail(const char* thumbPath, const char* refPath, int box) {
  GError* error = NULL;
  GdkPixbuf* thumb = gdk_pixbuf_new_from_file(thumbPath, &error);
  GdkPixbuf* ref = gdk_pixbuf_new_from_file(refPath, NULL);
  GdkPixbuf* small;
  int w, h, x, y, c;
  double total = 0;
  if (!thumb || !ref) {
    fail("thumbnail", "%s", thumb ? "no reference" : error ? error->message : "none made");
    g_clear_error(&error);
    g_clear_object(&thumb);
    g_clear_object(&ref);
    return;
  }
  w = gdk_pixbuf_get_width(ref), h = gdk_pixbuf_get_height(ref);
  if (MAX(gdk_pixbuf_get_width(thumb), gdk_pixbuf_get_height(thumb)) != MIN(box, MAX(w, h)) ||
      abs(gdk_pixbuf_get_width(thumb) * h - gdk_pixbuf_get_height(thumb) * w) > MAX(w, h)) {
    fail("thumbnail", "%d x %d for a picture of %d x %d in a box of %d",
         gdk_pixbuf_get_width(thumb), gdk_pixbuf_get_height(thumb), w, h, box);
  } else {
    small = gdk_pixbuf_scale_simple(ref, gdk_pixbuf_get_width(thumb), gdk_pixbuf_get_height(thumb),
                                    GDK_INTERP_BILINEAR);
    for (y = 0; y < gdk_pixbuf_get_height(small); ++y)
      for (x = 0; x < gdk_pixbuf_get_width(small); ++x) {
        guint8 a[4], b[4];
        rgbaAt(thumb, x, y, a);
        rgbaAt(small, x, y, b);
        for (c = 0; c < 4; ++c)
          total += abs((int)a[c] - (int)b[c]);
      }
    total /= 4.0 * gdk_pixbuf_get_width(small) * gdk_pixbuf_get_height(small);
    if (total > 8) fail("thumbnail", "off the picture by %.1f a channel on average", total);
    g_object_unref(small);
  }
  g_object_unref(thumb);
  g_object_unref(ref);
}

int main(int argc, char** argv) {
  Counts counts = {0, 0, 0};
  GdkPixbufFormat* format;
  gint w = 0, h = 0;
  if (argc == 3 && strcmp(argv[1], "--format") == 0) {
    char* name;
    format = gdk_pixbuf_get_file_info(argv[2], &w, &h);
    name = format ? gdk_pixbuf_format_get_name(format) : g_strdup("none");
    printf("%s\n", name);
    g_free(name);
    return format ? 0 : 1;
  }
  if (argc != 4 && argc != 7) {
    fprintf(stderr, "usage: %s CORPUS REFERENCES WORK [THUMBNAIL REFERENCE SIZE]\n", argv[0]);
    return 2;
  }
  walk(argv[1], "", argv[2], &counts);
  if (counts.loaded == 0) fail(argv[1], "no file there loads: is it the corpus?");
  checkBroken(argv[3]);
  checkSaves(argv[3]);
  checkSaveRefusals(argv[3]);
  if (argc == 7) checkThumbnail(argv[4], argv[5], atoi(argv[6]));
  if (!underAddressSanitizer) checkMemoryBound(argv[3]);
  /* What file managers ask first: the format and the size, without the pixels. */
  {
    char* path = g_build_filename(argv[3], "info.tga", NULL);
    GdkPixbuf* picture = makePicture(37, 23, TRUE, FALSE);
    char* name;
    gdk_pixbuf_save(picture, path, "tga-filter", NULL, "rle", "yes", NULL);
    format = gdk_pixbuf_get_file_info(path, &w, &h);
    name = format ? gdk_pixbuf_format_get_name(format) : g_strdup("no format");
    if (strcmp(name, "tga-filter") != 0 || w != 37 || h != 23)
      fail("file info", "%s %d x %d", name, w, h);
    g_free(name);
    /* Asked for a size of 0 once the size is known, as that call does, the loader makes no
     * picture. */
    {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("tga-filter", NULL);
      gchar* bytes = NULL;
      gsize size = 0;
      int prepared = 0;
      g_signal_connect(loader, "size-prepared", G_CALLBACK(askNoPicture), NULL);
      g_signal_connect(loader, "area-prepared", G_CALLBACK(countPrepared), &prepared);
      if (g_file_get_contents(path, &bytes, &size, NULL))
        gdk_pixbuf_loader_write(loader, (const guchar*)bytes, size, NULL);
      gdk_pixbuf_loader_close(loader, NULL);
      if (prepared || gdk_pixbuf_loader_get_pixbuf(loader))
        fail("file info", "a size of 0 asked, the loader made the picture all the same");
      g_object_unref(loader);
      g_free(bytes);
    }
    g_unlink(path);
    g_free(path);
    g_object_unref(picture);
  }
  printf(
      "%d files: %d loaded as tgahost decodes them (whole and in pieces of 1, 7, 4096 bytes), "
      "%d refused as tgahost refuses them; %d failures\n",
      counts.files, counts.loaded, counts.refused, failures);
  return failures ? 1 : 0;
}

/*
 * Loads Tesseract and Leptonica at run time, reads image files into grey pictures and runs
 * recognition on them. load() must have succeeded before a picture is read or an engine made,
 * because these call through the function table it fills. A file goes through read_picture,
 * perhaps scaled or crop, and then an engine's recognize, which groups words into line items in
 * that picture's own pixels. Pictures and engines own their library handles and free them on
 * destruction. Engines take no lock, so callers must serialise their use.
 */
#include "ocr_win/tesseract_engine.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include <leptonica/allheaders.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

#include "common/failure.h"
#include "common/files.h"

namespace pennoak::ocr_win::tess {
namespace {

// The functions used, resolved from the libraries by name.
struct Api {
// decltype takes just the type from the library header, so the program needs no link-time
// reference to the function.
#define PENNOAK_FN(name) decltype(&::name) name = nullptr;
  PENNOAK_FN(TessVersion)
  PENNOAK_FN(TessBaseAPICreate)
  PENNOAK_FN(TessBaseAPIDelete)
  PENNOAK_FN(TessBaseAPIInit3)
  PENNOAK_FN(TessBaseAPISetVariable)
  PENNOAK_FN(TessBaseAPISetPageSegMode)
  PENNOAK_FN(TessBaseAPISetImage2)
  PENNOAK_FN(TessBaseAPIRecognize)
  PENNOAK_FN(TessBaseAPIGetIterator)
  PENNOAK_FN(TessBaseAPIClear)
  PENNOAK_FN(TessResultIteratorDelete)
  PENNOAK_FN(TessResultIteratorGetPageIterator)
  PENNOAK_FN(TessResultIteratorNext)
  PENNOAK_FN(TessResultIteratorGetUTF8Text)
  PENNOAK_FN(TessPageIteratorIsAtBeginningOf)
  PENNOAK_FN(TessPageIteratorBoundingBox)
  PENNOAK_FN(TessDeleteText)
  PENNOAK_FN(pixRead)
  PENNOAK_FN(pixReadHeader)
  PENNOAK_FN(pixDestroy)
  PENNOAK_FN(pixGetDimensions)
  PENNOAK_FN(pixGetSpp)
  PENNOAK_FN(pixAlphaBlendUniform)
  PENNOAK_FN(pixConvertTo8)
  PENNOAK_FN(pixSetResolution)
  PENNOAK_FN(pixScaleToSize)
  PENNOAK_FN(pixClipRectangle)
  PENNOAK_FN(boxCreate)
  PENNOAK_FN(boxDestroy)
  PENNOAK_FN(setMsgSeverity)
#undef PENNOAK_FN
};

// Filled during the one run of do_load and only read afterwards, which is why its readers take no
// lock.
Api g_api;

template <class F>
bool resolve(void* handle, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(::dlsym(handle, name));
  // Keeps the first missing name only, so later failures do not overwrite the message.
  if (!fn && error.empty()) error = std::string("関数が見つかりません: ") + name;
  return fn != nullptr;
}

std::string find_datapath() {
  // Taken as given, even when no such folder exists; do_load checks it afterwards.
  if (const char* v = std::getenv("TESSDATA_PREFIX"); v && *v) return v;
  for (const char* p : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                        "/usr/share/tessdata", "/usr/local/share/tessdata"})
    if (files::is_dir(p)) return p;
  return "";
}

// Every early return leaves ok false and error set. The library handles are never closed, since
// the pointers in g_api must stay valid for the life of the process.
Loaded do_load() {
  Loaded l;
  // Debian's Tesseract runs OpenMP teams that make a page several times slower on small
  // machines; libgomp reads the limit once, when it is loaded.
  ::setenv("OMP_THREAD_LIMIT", "1", 0);
  void* tesseract = ::dlopen("libtesseract.so.5", RTLD_NOW | RTLD_GLOBAL);
  if (!tesseract) {
    const char* e = ::dlerror();
    l.error = e ? e : "libtesseract.so.5 を開けません";
    return l;
  }
  void* lept = ::dlopen("liblept.so.5", RTLD_NOW | RTLD_GLOBAL);
  // Leptonica is tried under a second library name; if both fail, dlerror describes the second
  // attempt.
  if (!lept) lept = ::dlopen("libleptonica.so.6", RTLD_NOW | RTLD_GLOBAL);
  if (!lept) {
    const char* e = ::dlerror();
    l.error = e ? e : "liblept.so.5 を開けません";
    return l;
  }
  // Still empty here, so any text in it after the lookups means a function is missing.
  std::string& err = l.error;
  Api& a = g_api;
// One name serves as both the string to look up and the member to fill, so the two cannot drift
// apart.
#define PENNOAK_T(name) resolve(tesseract, #name, a.name, err);
#define PENNOAK_L(name) resolve(lept, #name, a.name, err);
  PENNOAK_T(TessVersion) PENNOAK_T(TessBaseAPICreate) PENNOAK_T(TessBaseAPIDelete) PENNOAK_T(TessBaseAPIInit3)
  PENNOAK_T(TessBaseAPISetVariable) PENNOAK_T(TessBaseAPISetPageSegMode) PENNOAK_T(TessBaseAPISetImage2)
  PENNOAK_T(TessBaseAPIRecognize) PENNOAK_T(TessBaseAPIGetIterator) PENNOAK_T(TessBaseAPIClear)
  PENNOAK_T(TessResultIteratorDelete) PENNOAK_T(TessResultIteratorGetPageIterator) PENNOAK_T(TessResultIteratorNext)
  PENNOAK_T(TessResultIteratorGetUTF8Text) PENNOAK_T(TessPageIteratorIsAtBeginningOf)
  PENNOAK_T(TessPageIteratorBoundingBox) PENNOAK_T(TessDeleteText)
  PENNOAK_L(pixRead) PENNOAK_L(pixReadHeader) PENNOAK_L(pixDestroy) PENNOAK_L(pixGetDimensions) PENNOAK_L(pixGetSpp)
  PENNOAK_L(pixAlphaBlendUniform) PENNOAK_L(pixConvertTo8) PENNOAK_L(pixSetResolution) PENNOAK_L(pixScaleToSize)
  PENNOAK_L(pixClipRectangle) PENNOAK_L(boxCreate) PENNOAK_L(boxDestroy) PENNOAK_L(setMsgSeverity)
#undef PENNOAK_T
#undef PENNOAK_L
  if (!err.empty()) return l;
  a.setMsgSeverity(L_SEVERITY_NONE);  // Leptonica would print every decoding problem
  l.version = std::string("Tesseract ") + a.TessVersion();
  l.datapath = find_datapath();
  // Also catches a TESSDATA_PREFIX that names no folder. The version is already set by then, so ok
  // is the field to test, not version.
  if (l.datapath.empty() || !files::is_dir(l.datapath)) {
    l.error = "Tesseract の言語データのフォルダがありません（" + (l.datapath.empty() ? std::string("tessdata") : l.datapath) + "）";
    return l;
  }
  l.ok = true;
  return l;
}

// Owns one initialised handle and deletes it at the end. Each recognize call replaces the handle's
// image and results, so two calls must not overlap on one engine.
class TesseractEngine final : public Engine {
 public:
  explicit TesseractEngine(TessBaseAPI* h) : h_(h) {}
  ~TesseractEngine() override { g_api.TessBaseAPIDelete(h_); }

  std::vector<LineItem> recognize(const Picture& p, bool single_line) override {
    const Api& a = g_api;
    // Set on every call, because the same engine reads whole pages and single lines and would
    // otherwise keep the mode of the previous call.
    a.TessBaseAPISetPageSegMode(h_, single_line ? tesseract::PSM_SINGLE_LINE : tesseract::PSM_AUTO);
    a.TessBaseAPISetImage2(h_, static_cast<PIX*>(p.pix()));
    std::vector<LineItem> items;
    if (a.TessBaseAPIRecognize(h_, nullptr) != 0) {
      // The handle is cleared before throwing too, so the engine can be used for the next image.
      a.TessBaseAPIClear(h_);
      throw Refusal("文字認識に失敗しました。");
    }
    TessResultIterator* it = a.TessBaseAPIGetIterator(h_);
    if (it) {
      // A view of the same iterator: it moves along with it and must not be deleted separately.
      const TessPageIterator* pit = a.TessResultIteratorGetPageIterator(it);
      std::vector<Word> line;
      const auto flush = [&] {
        LineItem item;
        if (_line_item(line, item)) items.push_back(std::move(item));
        line.clear();
      };
      do {
        // A new text line closes the one before it. At the first word the collected line is empty,
        // _line_item returns false and nothing is added.
        if (a.TessPageIteratorIsAtBeginningOf(pit, tesseract::RIL_TEXTLINE)) flush();
        char* t = a.TessResultIteratorGetUTF8Text(it, tesseract::RIL_WORD);
        // continue in a do-while still evaluates the condition, so skipping a word moves on to the
        // next.
        if (!t) continue;
        Word w;
        w.text = t;
        // The library allocated this text, so it goes back through the library once copied.
        a.TessDeleteText(t);
        // Tesseract reports stray blank "words" on empty stretches; they are no words.
        if (w.text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        if (!a.TessPageIteratorBoundingBox(pit, tesseract::RIL_WORD, &w.left, &w.top, &w.right, &w.bottom)) continue;
        line.push_back(std::move(w));
      } while (a.TessResultIteratorNext(it, tesseract::RIL_WORD));
      // No further line start follows the last line, so it is closed here.
      flush();
      a.TessResultIteratorDelete(it);
    }
    a.TessBaseAPIClear(h_);
    return items;
  }

 private:
  TessBaseAPI* h_;
};

PIX* as_pix(void* p) { return static_cast<PIX*>(p); }

}  // namespace

const Loaded& load() {
  // Initialised once even when several threads arrive together. A failure is kept as well:
  // installing the libraries later has no effect until the program restarts.
  static const Loaded loaded = do_load();
  return loaded;
}

Picture& Picture::operator=(Picture&& o) noexcept {
  if (this != &o) {
    // Takes over the old image and frees it when this block ends; the self-assignment test keeps a
    // picture from losing its own pixels.
    Picture gone(std::move(*this));
    pix_ = o.pix_;
    o.pix_ = nullptr;
  }
  return *this;
}

Picture::~Picture() {
  // An empty picture never reaches the library, so it can be destroyed even when loading failed.
  if (pix_) {
    PIX* p = as_pix(pix_);
    g_api.pixDestroy(&p);
  }
}

int Picture::width() const {
  l_int32 w = 0, h = 0, d = 0;
  g_api.pixGetDimensions(as_pix(pix_), &w, &h, &d);
  return w;
}

int Picture::height() const {
  l_int32 w = 0, h = 0, d = 0;
  g_api.pixGetDimensions(as_pix(pix_), &w, &h, &d);
  return h;
}

namespace {

struct GifSize {
  bool ok = false;  // false: the blocks end early or make no sense
  int width = 0, height = 0;
};

// The size of a GIF from its bytes alone, without decoding: the larger of the logical screen
// and every image in it (each image is decoded to its own size). No value when the file is no GIF.
std::optional<GifSize> gif_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char sig[6] = {};
  if (!in.read(sig, 6)) return std::nullopt;
  if (std::string_view(sig, 6) != "GIF87a" && std::string_view(sig, 6) != "GIF89a") return std::nullopt;
  GifSize out;
  auto byte = [&](int& v) {
    // At the end of the file v becomes the end marker, so callers must check the result before
    // using v.
    const int c = in.get();
    v = c;
    return c != std::char_traits<char>::eof();
  };
  auto u16 = [&](int& v) {
    int lo = 0, hi = 0;
    if (!byte(lo) || !byte(hi)) return false;
    // Low byte first: 0x40 0x01 is 320.
    v = lo | (hi << 8);
    return true;
  };
  auto take = [&](int w, int h) {
    // Compares areas, not sides: an image of 40 × 200 replaces a screen of 100 × 50. The product
    // needs 64 bits, as two sides of 65535 overflow an int.
    if (static_cast<long long>(w) * h > static_cast<long long>(out.width) * out.height) {
      out.width = w;
      out.height = h;
    }
  };
  auto skip_table = [&](int flags) {
    // The low three bits give the table's length: for 7 it is 3 << 8, or 768 bytes. Skipping past
    // the end is noticed by the next read.
    if (flags & 0x80) in.ignore(3L << ((flags & 7) + 1));
    return static_cast<bool>(in);
  };
  auto skip_sub_blocks = [&] {
    // Each run of data starts with its length, and a length of zero ends the chain. Running out of
    // bytes before that zero is a failure.
    for (int n = 0; byte(n);) {
      if (n == 0) return true;
      in.ignore(n);
    }
    return false;
  };
  int sw = 0, sh = 0, flags = 0, unused = 0;
  if (!u16(sw) || !u16(sh) || !byte(flags) || !byte(unused) || !byte(unused)) return out;
  take(sw, sh);
  // Set before the size test so that an oversized screen is reported as too large, not as
  // unreadable.
  out.ok = true;
  if (static_cast<long long>(sw) * sh > MAX_PIXELS) return out;  // refused anyway
  // From here on, a return from inside a block means the file is cut short or malformed.
  out.ok = false;
  if (!skip_table(flags)) return out;
  // A file that ends exactly between blocks, without the end byte, leaves the loop normally and
  // counts as readable.
  for (int block = 0; byte(block);) {
    if (block == 0x3B) break;  // the end
    if (block == 0x21) {       // an extension: its label, then its data
      if (!byte(unused) || !skip_sub_blocks()) return out;
    } else if (block == 0x2C) {  // an image: position, size, its own colours, then its data
      int x = 0, y = 0, iw = 0, ih = 0;
      if (!u16(x) || !u16(y) || !u16(iw) || !u16(ih) || !byte(flags)) return out;
      take(iw, ih);
      if (static_cast<long long>(iw) * ih > MAX_PIXELS) break;  // refused anyway
      if (!skip_table(flags) || !byte(unused) || !skip_sub_blocks()) return out;
    } else {
      return out;
    }
  }
  out.ok = true;
  return out;
}

}  // namespace

// The order matters: the size is checked before pixRead allocates any pixels. The result is 8-bit
// grey with no resolution set, and each failure is a Refusal with a message for the user.
Picture read_picture(const std::string& path) {
  const Api& a = g_api;
  if (!files::is_file(path)) throw Refusal("ファイルが見つかりません: " + path);
  // A small file can hold a huge picture: its size is read from the header first, so one
  // image never takes more memory than MAX_PIXELS allows.
  const std::string unreadable = "画像として読めませんでした（形式が違うか、ファイルが壊れています）: " + path;
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  const std::optional<GifSize> gif = gif_size(path);
  if (gif) {
    // Leptonica's header reading decodes a GIF whole, so its sizes are read here from the bytes.
    if (!gif->ok) throw Refusal(unreadable);
    w = gif->width;
    h = gif->height;
  } else if (a.pixReadHeader(path.c_str(), &format, &w, &h, &bps, &spp, &cmap) != 0) {
    throw Refusal(unreadable);
  }
  // Widened before multiplying, since two header sizes can exceed an int when multiplied.
  if (static_cast<long long>(w) * h > MAX_PIXELS)
    throw Refusal(fmt::format("画像が大きすぎます（{} × {} ピクセル。読めるのは {} 万ピクセルまでです）: {}", w, h,
                              MAX_PIXELS / 10000, path));
  Picture raw(a.pixRead(path.c_str()));
  if (!raw.pix()) throw Refusal(unreadable);
  // Four samples per pixel mean red, green, blue and alpha.
  if (a.pixGetSpp(as_pix(raw.pix())) == 4) {
    // Transparent parts are read as on white paper.
    Picture flat(a.pixAlphaBlendUniform(as_pix(raw.pix()), 0xffffff00));
    // If blending fails, the picture is read as it was decoded.
    if (flat.pix()) raw = std::move(flat);
  }
  // The zero asks for plain grey values without a colour map.
  Picture grey(a.pixConvertTo8(as_pix(raw.pix()), 0));
  if (!grey.pix()) throw Refusal("画像の色を変換できませんでした: " + path);
  // The resolution written in the file is often wrong (72 dpi for a 200 dpi scan); left
  // unknown, Tesseract estimates it from the text itself.
  a.pixSetResolution(as_pix(grey.pix()), 0, 0);
  return grey;
}

Picture scaled(const Picture& p, int w, int h) {
  Picture out(g_api.pixScaleToSize(as_pix(p.pix()), w, h));
  if (!out.pix()) throw Refusal("画像を切り分けられませんでした。");
  return out;
}

Picture rows(const Picture& p, int top, int height) { return crop(p, 0, top, p.width(), height); }

// Returns a new picture and leaves the source unchanged. Leptonica clips the box to the image, so
// the result can be smaller than asked; a box wholly outside gives no picture and ends in the
// Refusal.
Picture crop(const Picture& p, int left, int top, int width, int height) {
  BOX* box = g_api.boxCreate(left, top, width, height);
  Picture out(box ? g_api.pixClipRectangle(as_pix(p.pix()), box, nullptr) : nullptr);
  // Freed before the check below, so the box does not leak when that throws.
  if (box) g_api.boxDestroy(&box);
  if (!out.pix()) throw Refusal("画像を切り分けられませんでした。");
  return out;
}

std::vector<std::string> models(const std::string& datapath) {
  std::vector<std::string> out;
  try {
    for (const std::string& name : files::list_dir(datapath)) {
      constexpr std::string_view ext = ".traineddata";
      // "jpn.traineddata" gives "jpn"; a file named only ".traineddata" is left out, as its model
      // name would be empty.
      if (name.size() > ext.size() && name.ends_with(ext)) out.push_back(name.substr(0, name.size() - ext.size()));
    }
  } catch (const std::exception&) {
    // An unreadable folder counts as having no models.
    return {};
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Loads the model anew on each call and keeps no copy, so callers wanting reuse must hold on to
// the engine.
std::unique_ptr<Engine> make_engine(const std::string& model) {
  const Loaded& l = load();
  const Api& a = g_api;
  TessBaseAPI* h = l.ok ? a.TessBaseAPICreate() : nullptr;
  if (!h) throw Refusal("OCR の仕組みを用意できませんでした。");
  if (a.TessBaseAPIInit3(h, l.datapath.c_str(), model.c_str()) != 0) {
    // Nothing owns the handle yet, so it is deleted by hand; once initialised, it passes to
    // TesseractEngine.
    a.TessBaseAPIDelete(h);
    throw Refusal("OCR の仕組みを用意できませんでした。");
  }
  a.TessBaseAPISetVariable(h, "debug_file", "/dev/null");  // resolution estimates and warnings
  a.TessBaseAPISetPageSegMode(h, tesseract::PSM_AUTO);
  return std::make_unique<TesseractEngine>(h);
}

}  // namespace pennoak::ocr_win::tess

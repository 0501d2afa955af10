#pragma once
// Tesseract 5 and Leptonica, loaded with dlopen on first use. Loading late lets the adapter
// set OMP_THREAD_LIMIT before libgomp reads it, and lets the component load (and say why
// OCR is missing) on a machine without the libraries.
#include <memory>
#include <string>
#include <vector>

#include "ocr_win/layout.h"

namespace pennoak::ocr_win::tess {

// The libraries, or the reason they cannot be used. Tried once per process.
struct Loaded {
  bool ok = false;
  std::string error;    // the load failure's text
  std::string version;  // "Tesseract 5.3.0"
  std::string datapath; // the folder of the .traineddata models
};
const Loaded& load();

// A decoded image in 8-bit grey. Empty when moved from.
class Picture {
 public:
  Picture() = default;
  explicit Picture(void* pix) : pix_(pix) {}
  Picture(Picture&& o) noexcept : pix_(o.pix_) { o.pix_ = nullptr; }
  Picture& operator=(Picture&& o) noexcept;
  ~Picture();
  int width() const;
  int height() const;
  void* pix() const { return pix_; }
 private:
  void* pix_ = nullptr;
};

// The most pixels one image may have (an A4 page at 600 dpi has 35 million): decoding and
// greying one takes about 5 bytes a pixel.
inline constexpr long long MAX_PIXELS = 40'000'000;
// Decodes an image file (PNG, JPEG, GIF, BMP, TIFF, ...). Throws Refusal when it is not one,
// or when its header gives more than MAX_PIXELS (nothing is decoded then).
Picture read_picture(const std::string& path);
// The picture scaled to w × h (area averaging when shrinking), then the rows top .. top+h.
Picture scaled(const Picture& p, int w, int h);
Picture rows(const Picture& p, int top, int height);
// The rectangle of the picture (within its bounds).
Picture crop(const Picture& p, int left, int top, int width, int height);

// The model names of the folder: "jpn", "eng", ... in file-name order.
std::vector<std::string> models(const std::string& datapath);

// A recogniser for one model. Not thread-safe: the adapter holds its lock around every use.
class Engine {
 public:
  virtual ~Engine() = default;
  // `single_line`: the picture holds one line of text, and no page layout is looked for.
  virtual std::vector<LineItem> recognize(const Picture& p, bool single_line = false) = 0;
};
// Throws Refusal "OCR の仕組みを用意できませんでした。" when the model cannot be started.
std::unique_ptr<Engine> make_engine(const std::string& model);

}  // namespace pennoak::ocr_win::tess

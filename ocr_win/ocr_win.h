#pragma once
// The OCR adapter: the only place that talks to an OCR engine (Tesseract 5 here). It reads an
// image file and returns its text as lines in reading order. Images larger than the engine
// takes are read in overlapping bands; lines the Japanese engine reads as mostly Latin may be
// replaced by the English engine's reading; words are joined with a space only between two
// ASCII characters.
//
// The component `ocr_win` exports `pennoak_ocr_win_component()`, returning `const Adapter*`.
// Every operation may be called from any thread; the engine itself is used under one lock.
#include <optional>
#include <string>
#include <vector>

namespace pennoak::ocr_win {

inline constexpr double LATIN_RATIO = 0.6;
inline constexpr int OVERLAP = 300;
inline constexpr int FALLBACK_DIMENSION = 4000;

// How the latest image was read (replaced at the start of every recognition).
struct Last {
  double zoom = 1.0;     // scale actually applied, rounded to 2 decimals
  bool english = false;  // the English engine helped
  int bands = 1;         // bands read; 1 when read whole
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Language tags of the installed models ("ja", "en-US"), Japanese first; empty when the
  // engine is not loaded.
  virtual std::vector<std::string> languages() const = 0;
  virtual std::optional<std::string> japanese_tag() const = 0;
  virtual std::optional<std::string> english_tag() const = 0;
  // The engine loads and a Japanese tag exists.
  virtual bool available() const = 0;
  // A sentence for the user; "" when available().
  virtual std::string unavailable_reason() const = 0;
  // One line for the version report.
  virtual std::string state() const = 0;
  // The longest image side the engine takes.
  virtual int max_dimension() const = 0;
  // The two settings, read afresh from the settings file on every call.
  virtual bool english_enabled() const = 0;
  virtual double image_scale() const = 0;
  // The text of the image file, lines joined with "\n". `tag` defaults to japanese_tag().
  // Throws Refusal with the user's message (engine missing, no Japanese, no engine, cannot
  // cut bands) or with the reason the file cannot be read as an image.
  virtual std::string image_to_text(const std::string& path, const std::optional<std::string>& tag = std::nullopt,
                                    double scale = 1.0) const = 0;
  virtual Last last() const = 0;
};

}  // namespace pennoak::ocr_win

extern "C" const void* pennoak_ocr_win_component();

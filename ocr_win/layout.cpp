/*
 * Turns words into lines and lines into ordered text, plans how a big image is cut, and picks the
 * lines that get a second reading, all by arithmetic on plain values without calling an engine.
 * plan_bands comes first; each band's items may pass through _english_regions and _merge_english,
 * then _keep_in_band settles the seams and _lines_in_order sorts the rest. Coordinates are
 * relative to the image read, so a band's top must be added after the seam test and before the
 * sort.
 */
#include "ocr_win/layout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/text.h"
#include "ocr_win/ocr_win.h"

namespace pennoak::ocr_win {
namespace {

bool is_ascii(unsigned char c) { return c < 0x80; }

}  // namespace

std::string _join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (w.empty()) continue;
    // Single bytes suffice here, as every byte of a multi-byte UTF-8 character is 0x80 or above:
    // "Hello" "," "world" gives "Hello, world", and "日本" "OCR" gets no space.
    if (!out.empty() && is_ascii(out.back()) && is_ascii(w.front()) &&
        std::string_view(",.!?;:)]}%").find(w.front()) == std::string_view::npos &&
        std::string_view("([{$").find(out.back()) == std::string_view::npos)
      out += ' ';
    out += w;
  }
  return out;
}

bool _line_item(const std::vector<Word>& words, LineItem& out) {
  if (words.empty()) return false;
  out = LineItem{};
  out.top = out.left = std::numeric_limits<int>::max();
  out.right = std::numeric_limits<int>::min();
  std::vector<std::string> texts;
  for (const Word& w : words) {
    out.top = std::min(out.top, w.top);
    out.left = std::min(out.left, w.left);
    out.height = std::max(out.height, w.bottom - w.top);
    out.right = std::max(out.right, w.right);
    texts.push_back(w.text);
  }
  out.text = _join_words(texts);
  return true;
}

std::vector<std::string> _lines_in_order(std::vector<LineItem> items) {
  if (items.empty()) return {};
  std::vector<int> heights;
  for (const auto& it : items) heights.push_back(it.height);
  std::sort(heights.begin(), heights.end());
  int median = heights[heights.size() / 2];
  // Avoids dividing by zero below. With median 20 the band is 12, so tops 98 and 100 (8.17 and
  // 8.33) share row 8 and left decides.
  if (median == 0) median = 10;
  const double band = median * 0.6;
  // Rows by the top divided by the band, rounded half to even (the default rounding mode).
  const auto row = [band](const LineItem& it) { return std::nearbyint(it.top / band); };
  // Comparing row numbers instead of distances between tops keeps the order transitive, which
  // sorting requires.
  std::stable_sort(items.begin(), items.end(), [&](const LineItem& a, const LineItem& b) {
    const double ra = row(a), rb = row(b);
    if (ra != rb) return ra < rb;
    return a.left < b.left;
  });
  std::vector<std::string> out;
  for (auto& it : items) out.push_back(std::move(it.text));
  return out;
}

bool _latin(const std::string& s) {
  if (!text::is_valid_utf8(s)) return false;
  std::size_t non_space = 0, ascii = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = text::next_code_point(s, i);
    if (text::is_space(cp)) continue;
    ++non_space;
    if (cp < 0x80) ++ascii;
  }
  // Digits and punctuation count as ASCII. Three of five passes, two of four does not, and blank
  // text fails.
  return non_space > 0 && static_cast<double>(ascii) >= LATIN_RATIO * static_cast<double>(non_space);
}

std::vector<LineItem> _merge_english(std::vector<LineItem> ja_items, const std::vector<LineItem>& en_items) {
  if (en_items.empty()) return ja_items;
  for (LineItem& ja : ja_items) {
    if (!_latin(ja.text)) continue;
    std::vector<const LineItem*> found;
    for (const LineItem& en : en_items) {
      const int vertical = std::min(ja.top + ja.height, en.top + en.height) - std::max(ja.top, en.top);
      const int horizontal = std::min(ja.right, en.right) - std::max(ja.left, en.left);
      // Tops and heights 100/20 and 108/24 overlap by 12, enough against half of the smaller
      // height, 10. Touching sides do not count as overlap.
      if (vertical >= 0.5 * std::min(ja.height, en.height) && horizontal > 0 && !text::trim(en.text).empty())
        found.push_back(&en);
    }
    if (found.empty()) continue;
    std::stable_sort(found.begin(), found.end(), [](const LineItem* a, const LineItem* b) { return a->left < b->left; });
    std::string joined;
    for (const LineItem* en : found) {
      if (!joined.empty()) joined += ' ';
      joined += en->text;
    }
    ja.text = std::move(joined);
  }
  return ja_items;
}

std::vector<Region> _english_regions(const std::vector<LineItem>& items, int w, int h) {
  std::vector<Region> out;
  for (const LineItem& it : items) {
    if (!_latin(it.text)) continue;
    const int pad = std::max(it.height, 1);
    const int left = std::max(0, it.left - pad), right = std::min(w, it.right + pad);
    const int top = std::max(0, it.top - pad / 2), bottom = std::min(h, it.top + it.height + pad / 2);
    if (right > left && bottom > top) out.push_back({left, top, right - left, bottom - top});
  }
  return out;
}

BandPlan plan_bands(int w, int h, int cap, double zoom) {
  BandPlan p;
  w = std::max(w, 1);
  h = std::max(h, 1);
  cap = std::max(cap, 2);
  // Only the width limits the scale; excess height is left to the bands. For 1000 × 10000, cap
  // 4001 and zoom 2, the result is 2000 × 20000 in six bands with tops 0, 3700 and so on to 18500.
  const double scale = std::min(zoom, static_cast<double>(cap - 1) / w);
  p.width = std::max(1, static_cast<int>(w * scale));
  p.height = std::max(1, static_cast<int>(h * scale));
  p.zoom = std::round(static_cast<double>(p.width) / w * 100.0) / 100.0;
  const int band_height = cap - 1;
  for (int top = 0;;) {
    Band b;
    b.top = top;
    b.height = std::min(band_height, p.height - top);
    b.last = top + b.height >= p.height;
    p.bands.push_back(b);
    if (b.last) break;
    // A band no taller than the overlap could not advance: such bands follow without overlap.
    top += b.height > OVERLAP ? b.height - OVERLAP : b.height;
  }
  return p;
}

// y is relative to the band. With height 4000, the first band keeps y below 3850; the next, at top
// 3700, keeps y from 150, the same absolute row, so a line in the seam is kept once.
bool _keep_in_band(const Band& band, int y) {
  if (band.top > 0 && y < OVERLAP / 2) return false;
  if (!band.last && y >= band.height - OVERLAP / 2) return false;
  return true;
}

}  // namespace pennoak::ocr_win

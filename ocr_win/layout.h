#pragma once
// The engine-independent rules of the adapter: joining words, line items, reading order,
// the Latin test, the English merge and the band geometry.
#include <string>
#include <vector>

namespace pennoak::ocr_win {

struct Word {
  std::string text;
  int left = 0, top = 0, right = 0, bottom = 0;
};

// One recognised line: (top y, left x, height, text, right x) in pixels of the image read.
struct LineItem {
  int top = 0;
  int left = 0;
  int height = 0;
  std::string text;
  int right = 0;
};

// Words' texts in order, a space only between two ASCII characters, not before
// ",.!?;:)]}%" and not after "([{$".
std::string _join_words(const std::vector<std::string>& words);
// The item of one engine line; nullopt-like empty text when the line has no words.
bool _line_item(const std::vector<Word>& words, LineItem& out);
// Texts in reading order: rows of 0.6 × the median height, left to right within a row.
std::vector<std::string> _lines_in_order(std::vector<LineItem> items);
// At least LATIN_RATIO of the non-space characters are ASCII.
bool _latin(const std::string& text);
// Mostly-Latin Japanese items take the English items that overlap them.
std::vector<LineItem> _merge_english(std::vector<LineItem> ja_items, const std::vector<LineItem>& en_items);

struct Region {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Region&) const = default;
};
// Where the English engine reads for the English merge: around each item that passes the
// Latin test (half its height above and below, its height left and right, within the
// image of w × h), so lines the Japanese engine read as Japanese cost no second reading.
std::vector<Region> _english_regions(const std::vector<LineItem>& items, int w, int h);

struct Band {
  int top = 0;
  int height = 0;
  bool last = false;
};

struct BandPlan {
  int width = 0, height = 0;  // scaled size
  double zoom = 1.0;          // width ÷ original width, 2 decimals
  std::vector<Band> bands;
};

// The scaled size and the bands for an image of w × h read with `zoom` under `cap`.
BandPlan plan_bands(int w, int h, int cap, double zoom);
// Whether an item whose top lies at `y` within `band` belongs to it (not in a seam).
bool _keep_in_band(const Band& band, int y);

}  // namespace pennoak::ocr_win

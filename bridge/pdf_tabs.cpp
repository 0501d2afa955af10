/*
 * Turns PDFs and images into Markdown tab payloads, with the reading done by components loaded on
 * demand. A PDF is recognised by its first bytes and converted in one call, which receives the OCR
 * loader as a callback. An image must pass several gates in order: a known kind, a loadable OCR
 * component, a positive availability check and the user's yes. Failing one gives nullopt, so the
 * caller can fall back; once the user has agreed, reading failures are thrown instead. Steps along
 * the way are logged through ocr_log, which cannot fail the open.
 */
#include "bridge/pdf_tabs.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <vector>

#include "common/ocr_thread.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "common/components.h"
#include "pdf2md/pdf2md.h"
#include "platform/texts.h"

namespace pennoak::bridge {
namespace {

// A component that cannot be loaded is an ordinary case here and gives null, so each caller must
// test the pointer. pdf_payloads passes the function itself on, uncalled.
const ocr_win::Adapter* import_ocr() {
  try {
    return components::import_as<ocr_win::Adapter>("ocr_win");
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Uses the steady clock, so a change of the system time cannot distort the duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

bool is_pdf_file(const std::string& path) {
  try {
    return files::read_head(path, 5) == "%PDF-";
  } catch (const std::exception&) {
    return false;
  }
}

json pdf_payloads(Api& api, const std::string& path) {
  // The content is tested before the component is loaded, so a file that is no PDF gets this
  // message even where pdf2md is missing.
  if (!is_pdf_file(path))
    throw Refusal("PDF として読めませんでした。\n\n" + path +
                  "\n\n拡張子が .pdf でも、中身が別のもの（暗号化されている、壊れている等）の可能性があります。");
  const auto* pdf = components::import_as<pdf2md::Component>("pdf2md");  // its load message when missing
  const std::string name = text::utf8_replace(files::file_name(path));
  // A scanned PDF is read page after page on this thread; each page leaves a trail in the log.
  const std::string md = pdf->pdf_to_md(path, import_ocr, [&](int page, int limit, double seconds) {
    ocr_log(api, "PDFの文字認識", fmt::format("{} {}/{} ページ（{:.1f} 秒）", name, page, limit, seconds));
  });
  return new_tab(path, md);
}

std::string pdf_notice(const std::string& path) {
  return "PDF はテキストファイルではありません。\n\n" + path +
         "\n\n暗号化されているわけではありません。PDF は文字の見た目を記録した形式で、中身は圧縮されたうえ、"
         "フォントの何番目の字かという形で入っています。ブラウザや Acrobat でコピーできるのは、"
         "それらが PDF を読み解く仕組みを持っているためです。\n\n"
         "このアプリは v10.16 から PDF の本文を取り出してタブに開けます。開けない場合は、"
         "「?」ボタン（F1）の画面で、PDF の読み込み部品（pdf2md）と PDF ライブラリ（Poppler）が"
         "そろっているかを確かめてください。";
}

std::optional<json> ocr_image_payloads(Api& api, const std::string& path) {
  const std::string kind = image_kind(path);
  if (kind.empty()) return std::nullopt;
  ocr_log(api, "画像を開こうとした", fmt::format("{}（{}）", text::utf8_replace(files::file_name(path)), kind));
  const ocr_win::Adapter* ocr = import_ocr();
  if (!ocr) {
    ocr_log(api, "OCRの部品がない", "ocr_win を読み込めません");
    return std::nullopt;
  }
  bool usable = false;
  try {
    // The lambda copies the pointer instead of referring to this frame, which may be gone if the
    // check overruns its limit.
    usable = ocr_thread([ocr] { return ocr->available(); }, OCR_AVAILABLE_LIMIT, "OCRが使えるかの確認");
  } catch (const std::exception& e) {
    ocr_log(api, "OCRの可否を確かめられない", e.what());
    return std::nullopt;
  }
  ocr_log(api, "OCRの可否", usable ? "使えます" : "使えません");
  if (!usable) return std::nullopt;

  const std::string question = fmt::format(texts::OCR_IMAGE_QUESTION, path, kind);
  bool yes = false;
  try {
    // No time limit is passed, since the user may take as long as they like to answer. A box that
    // fails counts as no consent.
    yes = ocr_thread([&api, question] { return ask_yes_no_box(api, question); }, std::nullopt, "問いかけ");
  } catch (const std::exception& e) {
    ocr_log(api, "問いかけに失敗", e.what());
    return std::nullopt;
  }
  ocr_log(api, "問いかけの答え", yes ? "はい" : "いいえ");
  if (!yes) return std::nullopt;

  const auto started = std::chrono::steady_clock::now();
  // The worker may outlive the time limit: it holds copies only.
  const std::string abs = files::absolute(path);
  // Not caught here, unlike the steps before it: the user asked for this reading and must learn
  // why it failed.
  json payloads = ocr_thread([abs, kind, ocr] { return image_payloads(abs, kind, *ocr); }, OCR_READ_LIMIT, "文字認識");
  // A reference into `payloads`, valid while that is unchanged. The log counts code points, not
  // bytes: "日本" is 2, not 6.
  const std::string& tab_text = payloads.at(0).at("text").get_ref<const std::string&>();
  ocr_log(api, "文字認識おわり",
          fmt::format("{} 文字／{:.1f} 秒", text::count_code_points(tab_text), seconds_since(started)));
  return payloads;
}

json image_payloads(const std::string& path, const std::string& kind, const ocr_win::Adapter& ocr,
                    const std::optional<std::string>& given, const std::string& note) {
  // Text supplied by the caller skips the engine, so the description of the reading is left empty.
  if (given) return image_page(path, kind, *given, "", note);
  double zoom = 1.0;
  // The scale is only a refinement: if it cannot be had, the image is read at its own size.
  try {
    zoom = ocr.image_scale();
  } catch (const std::exception&) {
    zoom = 1.0;
  }
  std::string read;
  try {
    read = zoom != 1.0 ? ocr.image_to_text(path, std::nullopt, zoom) : ocr.image_to_text(path);
  } catch (const std::exception& e) {
    throw Refusal(fmt::format("文字認識（OCR）で読み取れませんでした。\n\n{}\n\n{}\n\n"
                              "画像が大きすぎると読み取れません（この PC で扱える長辺は {} ピクセルです）。",
                              path, e.what(), ocr.max_dimension()));
  }
  // Trimmed before the test, so a reading of nothing but whitespace is refused rather than opened
  // as a blank tab.
  read = text::trim(text::utf8_replace(read));
  if (read.empty())
    throw Refusal(fmt::format("文字認識（OCR）では、文字を読み取れませんでした。\n\n{}\n\n"
                              "文字の入っていない絵か、文字が小さすぎる可能性があります。",
                              path));
  // last() is asked after the read, since it describes the engine's latest reading.
  return image_page(path, kind, read, describe_reading(ocr.last()), note);
}

// Only departures from a plain reading are named: zoom 1.5, one band and the English engine give
// "（1.5倍に拡大・英語エンジン併用）". The {:g} format shows 2.0 as "2".
std::string describe_reading(const ocr_win::Last& last) {
  std::vector<std::string> parts;
  if (last.zoom != 1.0) parts.push_back(fmt::format("{:g}倍に拡大", last.zoom));
  if (last.bands > 1) parts.push_back(fmt::format("{}本に切り分け", last.bands));
  if (last.english) parts.push_back("英語エンジン併用");
  if (parts.empty()) return "";
  std::string out = "（";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "・" : "") + parts[i];
  return out + "）";
}

std::string image_notice(const std::string& path) {
  if (image_kind(path).empty()) return "";
  const ocr_win::Adapter* ocr = import_ocr();
  if (!ocr) return "\n・文字認識（OCR）で読み取ることもできません（ocr_win が見つかりません）\n";
  std::string reason;
  try {
    reason = ocr_thread([ocr] { return ocr->unavailable_reason(); }, OCR_REASON_LIMIT, "OCRの状態の確認");
  } catch (const std::exception& e) {
    // A failed or overrun check becomes the reason itself, so the refusal this text is appended to
    // is still shown.
    reason = fmt::format("状態を確かめられませんでした（{}）。", e.what());
  }
  // An empty reason means OCR is available, so there is nothing to explain.
  if (reason.empty()) return "";
  return "\n・文字認識（OCR）で読み取ることもできません。" + reason + "\n";
}

bool ask_yes_no_box(Api& api, const std::string& message) { return api.dialogs().native_yes_no("Pennoak", message); }

void ocr_log(Api& api, const std::string& name, const std::string& detail) {
  try {
    if (api.services().log_event) api.services().log_event(name, detail);
  } catch (...) {
    // The log never fails an open.
  }
}

}  // namespace pennoak::bridge

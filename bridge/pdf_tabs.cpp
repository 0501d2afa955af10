#include "bridge/pdf_tabs.h"

#include "common/failure.h"
#include "common/files.h"
#include "host/components.h"

namespace pennoak::bridge {

bool is_pdf_file(const std::string& path) {
  try {
    return files::read_head(path, 5) == "%PDF-";
  } catch (const std::exception&) {
    return false;
  }
}

json pdf_payloads(Api&, const std::string& path) {
  if (!is_pdf_file(path))
    throw Refusal("PDF として読めませんでした。\n\n" + path +
                  "\n\n拡張子が .pdf でも、中身が別のもの（暗号化されている、壊れている等）の可能性があります。");
  components::import_component("pdf2md");  // its load message when missing
  throw Refusal("PDF はまだ開けません。\n\n" + path);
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

std::string image_kind(const std::string& path) {
  std::string head;
  try {
    head = files::read_head(path, 16);
  } catch (const std::exception&) {
    return "";
  }
  const auto starts = [&](std::string_view magic) { return std::string_view(head).starts_with(magic); };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1A\n"sv)) return "PNG";
  if (starts("\xFF\xD8\xFF"sv)) return "JPEG";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "GIF";
  if (starts("BM"sv)) return "BMP";
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return "TIFF";
  return "";
}

std::optional<json> ocr_image_payloads(Api&, const std::string&) { return std::nullopt; }

std::string image_notice(const std::string& path) {
  if (image_kind(path).empty()) return "";
  if (!components::import_component("ocr_win"))
    return "\n・文字認識（OCR）で読み取ることもできません（ocr_win が見つかりません）\n";
  return "";
}

}  // namespace pennoak::bridge

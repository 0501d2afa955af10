#pragma once
// The user's texts that name a facility of the platform: the OCR engine, the file manager,
// the desktop's settings, folders and program names. Each row holds the Windows wording and
// the wording that is true on this Linux build; a build compiles in its own column only.
// Names that files read by others rely on (log labels, CSV columns, settings keys) are not
// here: they keep their names on every platform.
#include <string_view>

#if defined(_WIN32)
#define PENNOAK_BY_PLATFORM(on_windows, elsewhere) on_windows
#else
#define PENNOAK_BY_PLATFORM(on_windows, elsewhere) elsewhere
#endif

namespace pennoak::texts {

// OCR: what reads the text, and what to install when a language is missing.
inline constexpr std::string_view OCR_PDF_NOTE = PENNOAK_BY_PLATFORM(
    "この PDF には文字が入っていないため、Windows の文字認識（OCR）で読み取りました。**誤読が混じることがあります。**",
    "この PDF には文字が入っていないため、Tesseract の文字認識（OCR）で読み取りました。**誤読が混じることがあります。**");
// {} the image's path, {} its kind.
inline constexpr std::string_view OCR_IMAGE_QUESTION =
    "{}\n\nこのファイルは画像（{}）なので、テキストとしては読めません。\n\n"
    PENNOAK_BY_PLATFORM("Windows", "Tesseract") " の文字認識（OCR）で読み取りにチャレンジしますか？\n\n"
    "・読み取った文字は、新しいタブに開きます（元の画像は変えません）\n"
    "・誤読が混じります。元の画像と見比べてください";
// {} the file name, {} its kind, {} how it was read.
inline constexpr std::string_view OCR_IMAGE_HEAD = PENNOAK_BY_PLATFORM(
    "> この画像（{}・{}）を Windows の文字認識（OCR）{}で読み取ったものです。\n",
    "> この画像（{}・{}）を Tesseract の文字認識（OCR）{}で読み取ったものです。\n");
inline constexpr std::string_view OCR_NO_LANGUAGES = PENNOAK_BY_PLATFORM(
    "この PC の Windows には、認識できる言語が入っていません。",
    "この PC の Tesseract には、認識できる言語のデータが入っていません。\n"
    "パッケージ tesseract-ocr-jpn を入れてください（sudo apt install tesseract-ocr-jpn）。");
// {} the languages there are.
inline constexpr std::string_view OCR_NO_JAPANESE = PENNOAK_BY_PLATFORM(
    "この PC の Windows には日本語の文字認識が入っていません（使えるのは {}）。\n"
    "[設定]→[時刻と言語]→[言語と地域]→日本語の […]→[言語のオプション]から追加できることがあります。",
    "この PC の Tesseract には日本語の文字認識が入っていません（使えるのは {}）。\n"
    "パッケージ tesseract-ocr-jpn を入れると使えます（sudo apt install tesseract-ocr-jpn）。");
inline constexpr std::string_view OCR_CANNOT_CALL = PENNOAK_BY_PLATFORM(
    "Windows の文字認識を呼べません。\n",
    "Tesseract の文字認識を呼べません。\n");

// Showing files and opening them with the desktop's programs.
inline constexpr std::string_view REVEALED = PENNOAK_BY_PLATFORM(
    "エクスプローラーで開きました", "ファイルマネージャーで開きました");
inline constexpr std::string_view DRAFT_REVEALED = PENNOAK_BY_PLATFORM(
    "explorer 経由", "ファイルマネージャー経由");
inline constexpr std::string_view DEFAULT_OPEN_FAILED = PENNOAK_BY_PLATFORM(
    "／ShellExecute の戻り 0／", "／既定のアプリで開けません／");

// A file that does not read as text. {} the path.
inline constexpr std::string_view NOT_TEXT =
    "テキストとして読めませんでした。\n\n{}\n\nこのファイルはテキストではないか、暗号化されています。\n\n"
    "・画像・Word・zip などは、もともとテキストではありません（それぞれのアプリで開いてください。PDF はこのアプリで開けます）\n"
    "・" PENNOAK_BY_PLATFORM("InfoCage のような", "") "ファイル暗号化が掛かっている場合、許可されたアプリ以外は暗号のままの中身を受け取るため読めません\n\n"
    "暗号化が思い当たるときは、次のどれかをお試しください。\n"
    "・復号が効くアプリ" PENNOAK_BY_PLATFORM("（サクラエディタなど）", "") "で開いて、中身を貼り付ける\n"
    "・暗号化を解除したコピーを作ってから開く\n"
    "・" PENNOAK_BY_PLATFORM("pennoak.exe", "pennoak") " を「復号してよいアプリ」として登録してもらう";

// Installing, associating. {} is the list of files left / the failure.
inline constexpr std::string_view INSTALL_WHAT_SINGLE = PENNOAK_BY_PLATFORM("exe 1つ", "実行ファイル 1つ");
inline constexpr std::string_view INSTALL_WHAT_FOLDER = PENNOAK_BY_PLATFORM("exe と _internal 一式", "実行ファイルと _internal 一式");
inline constexpr std::string_view INSTALL_ROOT_REFUSED = PENNOAK_BY_PLATFORM(
    "配置先にドライブ直下は指定できません。\n\n{}", "配置先にファイルシステムの最上位（/ やマウント位置）は指定できません。\n\n{}");
inline constexpr std::string_view INSTALL_CLEAR_FAILED = PENNOAK_BY_PLATFORM(
    "配置先の古いファイルを削除できません。\n\n{}\n\nアプリが起動していないか、配置先を開いている\n"
    "エクスプローラーやコマンドプロンプトが無いか\n確認してから、もう一度お試しください。",
    "配置先の古いファイルを削除できません。\n\n{}\n\n配置先とその中のフォルダに書き込み権限があるか\n"
    "確認してから、もう一度お試しください。");
inline constexpr std::string_view INSTALL_FAILED = PENNOAK_BY_PLATFORM(
    "配置できません。\n\n{}\n\n配置先を開いているエクスプローラーやコマンドプロンプトがあれば\n"
    "閉じてから、もう一度お試しください。\n\n書き込み権限のある場所を指定することもできます。\n"
    "例) pennoak.exe --install %LOCALAPPDATA%\\Programs\\pennoak",
    "配置できません。\n\n{}\n\n書き込み権限のある場所を、端末から指定してください。\n"
    "例) pennoak --install ~/.local/share/pennoak");
// {} the registered command.
inline constexpr std::string_view REGISTERED = PENNOAK_BY_PLATFORM(
    "関連付けを登録しました。\n\n{}\n\nダブルクリックで開かない場合は、.md を右クリック →\n「プログラムから開く」→「別のプログラムを選択」から\n"
    "Pennoak を選び、「常にこのアプリを使う」を有効にしてください。",
    "関連付けを登録しました。\n\n{}\n\nダブルクリックで開かない場合は、ファイルマネージャーで .md を右クリック →\n"
    "「別のアプリケーションで開く」（または「プロパティ」→「開き方」）から\n"
    "Pennoak を選び、既定に設定してください。");
inline constexpr std::string_view UNREGISTERED = PENNOAK_BY_PLATFORM(
    "関連付けを解除しました。\n\n「既定のアプリ」で Pennoak を選んでいた場合は、\nWindows の設定から別のアプリに戻してください。",
    "関連付けを解除しました。\n\nデスクトップの設定の「既定のアプリケーション」で Pennoak を選んでいた場合は、\n"
    "そこで別のアプリに戻してください。");

// The version report and the start-up log's values (their labels stay as they are).
inline constexpr std::string_view ASSOC_ENTRY_LABEL = PENNOAK_BY_PLATFORM("ProgID: ", "デスクトップエントリ: ");
inline constexpr std::string_view KIND_SINGLE = PENNOAK_BY_PLATFORM("単体の実行ファイル（exe 1つ）", "単体の実行ファイル（1つ）");
inline constexpr std::string_view UNUSED_PAGES = PENNOAK_BY_PLATFORM(
    "■ 使っていない HTML が exe の隣に残っています", "■ 使っていない HTML が実行ファイルの隣に残っています");
// Which editor page runs; {} the other page's name.
inline constexpr std::string_view PAGE_BESIDE_NEWER = PENNOAK_BY_PLATFORM(
    "exe の隣にある版（同梱版 {} より新しいか同じ）", "実行ファイルの隣にある版（同梱版 {} より新しいか同じ）");
inline constexpr std::string_view PAGE_BUILT_IN_NEWER = PENNOAK_BY_PLATFORM(
    "exe に内蔵された版（隣にある {} は版番号が古いため使いません）", "同梱の版（隣にある {} は版番号が古いため使いません）");
inline constexpr std::string_view PAGE_BESIDE = PENNOAK_BY_PLATFORM("exe の隣にある版", "実行ファイルの隣にある版");
inline constexpr std::string_view PAGE_BUILT_IN = PENNOAK_BY_PLATFORM("exe に内蔵された版", "同梱の版");
inline constexpr std::string_view PROFILE_HEADING = PENNOAK_BY_PLATFORM("■ WebView2 の作業フォルダ", "■ WebKitGTK の作業フォルダ");
inline constexpr std::string_view PROFILE_THROWAWAY = PENNOAK_BY_PLATFORM(
    "使い捨て（起動のたびに %TEMP% へ作成）", "使い捨て（起動のたびにメモリ上に作成）");
inline constexpr std::string_view PROFILE_THROWAWAY_LOG = PENNOAK_BY_PLATFORM(
    "使い捨て（毎回 %TEMP% に作成し、終了時に破棄）", "使い捨て（毎回メモリ上に作成し、終了時に破棄）");
inline constexpr std::string_view PROFILE_EVENT_KEPT = PENNOAK_BY_PLATFORM("WebView2プロファイル: 保存 ", "WebKitGTK プロファイル: 保存 ");
inline constexpr std::string_view PROFILE_EVENT_THROWAWAY = PENNOAK_BY_PLATFORM(
    "WebView2プロファイル: 使い捨て（毎回作成）", "WebKitGTK プロファイル: 使い捨て（毎回作成）");

}  // namespace pennoak::texts

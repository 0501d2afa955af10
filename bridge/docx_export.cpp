/*
 * Exports HTML to a Word file at a path the user picks. The component is fetched first, so its
 * absence is reported before a dialog opens; then the path is asked for and convert does the
 * writing. Failures handled here become records with "ok" false, and a dialog that yields no path
 * gives an empty message.
 */
#include "bridge/ops.h"
#include "bridge/saving.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "common/components.h"
#include "html2docx/html2docx.h"

namespace pennoak::bridge {

json op_export_docx(Api& api, const Args& a) {
  const html2docx::Component* component = nullptr;
  try {
    component = components::import_as<html2docx::Component>("html2docx");
  } catch (const Refusal& r) {
    return {{"ok", false}, {"message", r.what()}};
  }
  const std::string suggested = a.str(0);
  const std::string html = a.str(1);
  const std::string title = a.str(2);
  std::optional<std::string> path;
  try {
    path = ask_save_path(api, suggested, DOCX_FILTER, ".docx");
  } catch (const platform::DialogUnavailable& e) {
    return {{"ok", false}, {"message", std::string("保存先を尋ねられません: ") + e.what()}};
  }
  if (!path) return {{"ok", false}, {"message", ""}};
  const html2docx::Outcome o = component->convert(html, *path, title);
  // Tested before the general failure, because this case has advice the user can act on.
  if (o.permission_denied)
    return {{"ok", false}, {"message", "書き出せません。同じ名前のファイルを Word で開いていませんか。"}};
  if (!o.ok) return {{"ok", false}, {"message", "Word に書き出せません: " + o.kind + ": " + text::utf8_replace(o.text)}};
  return {{"ok", true}, {"path", text::utf8_replace(*path)},
          {"message", "Word に書き出しました: " + text::utf8_replace(files::file_name(*path))}};
}

}  // namespace pennoak::bridge

#include "bridge/ops.h"
#include "common/failure.h"
#include "host/components.h"

namespace pennoak::bridge {

json op_export_xlsx(Api&, const Args&) {
  try {
    components::import_component("du2doro");
  } catch (const Refusal& r) {
    return {{"ok", false}, {"message", r.what()}};
  }
  return {{"ok", false}, {"message", "Excel への書き出しは、この版ではまだ使えません。"}};
}

}  // namespace pennoak::bridge

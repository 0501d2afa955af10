#include "bridge/workbook_tabs.h"

#include "common/failure.h"
#include "host/components.h"

namespace pennoak::bridge {

json excel_payloads(const std::string& path) {
  components::import_component("dure2re");  // its load message when missing
  throw Refusal("このブックはまだ開けません。\n\n" + path);
}

}  // namespace pennoak::bridge

#pragma once
// Workbooks as editor tabs: one payload per visible sheet, each with its link record.
#include <string>

#include "bridge/api.h"

namespace pennoak::dure2re {
struct Component;
}

namespace pennoak::bridge {

// The conversion component, loaded on first use (a copy beside the program wins). Throws
// Refusal with the component's load message when it cannot be loaded.
const dure2re::Component& import_dure2re();

// The tab payloads of a workbook (.xlsx, .xlsm, .xls), in sheet order. Throws Refusal with
// the user's message when nothing can be shown (an encrypted workbook, not a workbook, no
// visible sheet with content, or the loader's own message), FsError when the file cannot be
// read.
json excel_payloads(const std::string& path);

}  // namespace pennoak::bridge

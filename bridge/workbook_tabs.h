#pragma once
// Workbooks as editor tabs: one payload per visible sheet, each with its link record.
#include <string>

#include "bridge/api.h"

namespace pennoak::bridge {

// The tab payloads of a workbook (.xlsx, .xlsm, .xls), in sheet order. Throws Refusal with
// the user's message when nothing can be shown (and the dure2re load message when the
// component is missing), FsError when the file cannot be read.
json excel_payloads(const std::string& path);

}  // namespace pennoak::bridge

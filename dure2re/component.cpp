#include "dure2re/dure2re.h"

extern "C" __attribute__((visibility("default"))) const void* pennoak_dure2re_component() {
  using namespace pennoak::dure2re;
  static const Component component{
      load_xlsx, load_xls, cell_text, cell_texts, trim2, looks_long, to_table, to_records, safe_title, sheet_document,
  };
  return &component;
}

/*
 * Publishes one static table of the module's functions through an unmangled C symbol, as an
 * untyped pointer.
 */
#include "dure2re/dure2re.h"

extern "C" __attribute__((visibility("default"))) const void* pennoak_dure2re_component() {
  using namespace pennoak::dure2re;
  // Entries are positional, so they follow Component's field order; the casts pick one overload
  // each.
  static const Component component{
      load_xlsx,
      load_xls,
      cell_text,
      static_cast<TextRows (*)(const Rows&)>(cell_texts),
      static_cast<Grid (*)(const TextRows&)>(trim2),
      looks_long, to_table, to_records, safe_title,
      sheet_document,
      static_cast<TextRows (*)(Rows&&)>(cell_texts),
      static_cast<Grid (*)(TextRows&&)>(trim2),
  };
  return &component;
}

/*
 * Exports one C symbol that returns a static table of the FAQ functions, listed by position in
 * Component's order.
 */
#include "faq/faq.h"

extern "C" __attribute__((visibility("default"))) const void* pennoak_faq_component() {
  using namespace pennoak::faq;
  static const Component component{
      setup, list_items, save, delete_items, move, to_text, import_md, export_md, seed_if_new, image_data, ui_html, expand_path,
  };
  return &component;
}

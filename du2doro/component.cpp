/*
 * Hands out one static table of the component's functions through an exported, unmangled C symbol.
 */
#include "du2doro/du2doro.h"

extern "C" __attribute__((visibility("default"))) const void* pennoak_du2doro_component() {
  using namespace pennoak::du2doro;
  static const Component component{
      parse_tables, make_backup, build_add, build_replace, build_diff, diff_report, time_stamp,
  };
  return &component;
}

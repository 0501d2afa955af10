/*
 * Exports, under an unmangled C name, one static table of the component's functions.
 */
#include "feedback/feedback.h"

extern "C" __attribute__((visibility("default"))) const void* pennoak_feedback_component() {
  using namespace pennoak::feedback;
  static const Component component{setup, set_hooks, info, send, capture, config_path};
  return &component;
}

/*
 * Answers the dictionary's list, add and merge operations with a Refusal, whatever arguments they
 * are given.
 */
#include "bridge/ops.h"
#include "common/failure.h"

namespace pennoak::bridge {

json op_ocr_fix_list(Api&, const Args&) { throw Refusal("誤読辞書は、この版ではまだ使えません。"); }
json op_ocr_fix_add(Api&, const Args&) { throw Refusal("誤読辞書は、この版ではまだ使えません。"); }
json op_ocr_fix_merge(Api&, const Args&) { throw Refusal("誤読辞書は、この版ではまだ使えません。"); }

}  // namespace pennoak::bridge

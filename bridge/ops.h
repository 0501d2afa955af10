#pragma once
// Handlers of the bridge operations, one per row of the table in api.cpp. Each lives in the
// file of its feature; the table is the only place that lists them.
#include "bridge/api.h"

namespace pennoak::bridge {

// intake.cpp
json op_startup(Api&, const Args&);
json op_poll(Api&, const Args&);
json op_open_dialog(Api&, const Args&);
json op_open_paths(Api&, const Args&);
json op_open_bytes(Api&, const Args&);
json op_reload(Api&, const Args&);
json op_exists(Api&, const Args&);
// saving.cpp
json op_save(Api&, const Args&);
json op_save_as(Api&, const Args&);
json op_copy_text(Api&, const Args&);
json op_export_html(Api&, const Args&);
// images.cpp
json op_image_data_uri(Api&, const Args&);
json op_drop_image(Api&, const Args&);
json op_open_external(Api&, const Args&);
json op_reveal(Api&, const Args&);
json op_pick_folder(Api&, const Args&);
json op_log(Api&, const Args&);
// excel_export.cpp
json op_export_xlsx(Api&, const Args&);
// docx_export.cpp
json op_export_docx(Api&, const Args&);
// ocr_fix.cpp
json op_ocr_fix_list(Api&, const Args&);
json op_ocr_fix_add(Api&, const Args&);
json op_ocr_fix_merge(Api&, const Args&);
// grep_ops.cpp
json op_grep(Api&, const Args&);
json op_grep_estimate(Api&, const Args&);
json op_grep_progress(Api&, const Args&);
json op_grep_cancel(Api&, const Args&);
json op_grep_ocr_open(Api&, const Args&);
// about_ops.cpp
json op_about(Api&, const Args&);
// feedback_ops.cpp
json op_fb_info(Api&, const Args&);
json op_fb_capture(Api&, const Args&);
json op_fb_pick_images(Api&, const Args&);
json op_fb_send(Api&, const Args&);
json op_fb_reveal_config(Api&, const Args&);
// keep_ops.cpp
json op_disk_check(Api&, const Args&);
json op_recovery_put(Api&, const Args&);
json op_recovery_drop(Api&, const Args&);
json op_recovery_offer(Api&, const Args&);
json op_recovery_take(Api&, const Args&);
json op_recovery_discard(Api&, const Args&);
// pending_ops.cpp
// The FAQ operations answer this way when the FAQ component could not attach its own.
json op_faq_absent(Api&, const Args&);

}  // namespace pennoak::bridge

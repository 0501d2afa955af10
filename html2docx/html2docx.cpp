/*
 * Converts HTML to a .docx file by building the document and saving it, and offers the same
 * through a table of function pointers that reports failures as data instead of exceptions.
 */
#include "html2docx/html2docx.h"

#include <cerrno>
#include <new>

#include "common/failure.h"
#include "html2docx/writer.h"

namespace pennoak::html2docx {
namespace {

Outcome convert_outcome(const std::string& html, const std::string& out_path, const std::string& title) {
  Outcome o;
  try {
    convert(html, out_path, title);
    o.ok = true;
  } catch (const docx::SaveError& e) {
    // SaveError is an FsError, so it must be caught first or this flag would never be set. Other
    // error codes leave it false.
    o.permission_denied = e.code == EACCES || e.code == EPERM;
    o.kind = "FsError";
    o.text = e.what();
  } catch (const FsError& e) {
    o.kind = "FsError";
    o.text = e.what();
  } catch (const Refusal& e) {
    o.kind = "Refusal";
    o.text = e.what();
  } catch (const std::bad_alloc&) {
    o.kind = "MemoryError";
    o.text = "メモリが足りません";
  } catch (const std::exception& e) {
    o.kind = "Error";
    o.text = e.what();
  }
  return o;
}

const Component COMPONENT{convert_outcome};

}  // namespace

std::string convert(std::string_view html, const std::string& out_path, std::string_view title) {
  build(html, title).save(out_path);
  return out_path;
}

}  // namespace pennoak::html2docx

// C linkage keeps the name findable at run time; callers cast the pointer to Component.
extern "C" const void* pennoak_html2docx_component() { return &pennoak::html2docx::COMPONENT; }

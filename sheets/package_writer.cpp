#include "sheets/package_writer.h"

#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include "common/failure.h"
#include "common/text.h"
#include "sheets/package.h"

namespace pennoak::sheets {
namespace {

struct Archive {
  zip_t* z = nullptr;
  ~Archive() {
    if (z) zip_discard(z);
  }
};

[[noreturn]] void write_failed(const std::string& path, zip_t* z) {
  const zip_error_t* e = zip_get_error(z);
  const int sys = zip_error_code_system(e);
  if (sys > 0) throw FsError::from_errno(sys, path);
  throw FsError(std::string(zip_error_strerror(const_cast<zip_error_t*>(e))) + ": '" + path + "'");
}

}  // namespace

PackageWriter::PackageWriter(std::string source) : source_(std::move(source)) {}

void PackageWriter::put(const std::string& part, std::string bytes) {
  const std::string key = text::lower_ascii(part);
  removed_.erase(key);
  auto [it, fresh] = puts_.insert_or_assign(key, std::move(bytes));
  if (fresh) order_.push_back(part);
}

void PackageWriter::remove(const std::string& part) {
  const std::string key = text::lower_ascii(part);
  removed_.insert(key);
  puts_.erase(key);
}

bool PackageWriter::changed(const std::string& part) const {
  const std::string key = text::lower_ascii(part);
  return puts_.count(key) || removed_.count(key);
}

void PackageWriter::write(const std::string& path) const {
  Archive src;
  if (!source_.empty()) {
    int err = 0;
    src.z = zip_open(source_.c_str(), ZIP_RDONLY, &err);
    if (!src.z) {
      if (err == ZIP_ER_OPEN || err == ZIP_ER_READ) throw FsError::from_errno(errno ? errno : EIO, source_);
      throw Refusal(damaged_message(source_, "zip"));
    }
  }
  Archive out;
  int err = 0;
  out.z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!out.z) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    const int sys = zip_error_code_system(&e);
    const std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    if (sys > 0) throw FsError::from_errno(sys, path);
    throw FsError(text + ": '" + path + "'");
  }
  std::set<std::string> done;
  const auto add_bytes = [&](const std::string& name, const std::string& bytes) {
    zip_source_t* s = zip_source_buffer(out.z, bytes.data(), bytes.size(), 0);
    if (!s) write_failed(path, out.z);
    const zip_int64_t idx = zip_file_add(out.z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(s);
      write_failed(path, out.z);
    }
    // Level 6 costs twice the time of level 1 on a big sheet for a few percent of size.
    zip_set_file_compression(out.z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 3);
  };
  if (src.z) {
    const zip_int64_t n = zip_get_num_entries(src.z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* raw = zip_get_name(src.z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (!raw) throw Refusal(damaged_message(source_, "zip"));
      const std::string name = raw;
      const std::string key = text::lower_ascii(name);
      if (removed_.count(key) || done.count(key)) continue;
      done.insert(key);
      if (auto it = puts_.find(key); it != puts_.end()) {
        add_bytes(name, it->second);
        continue;
      }
      // Start 0 and length -1: the compressed data is copied as it is.
      zip_source_t* s = zip_source_zip(out.z, src.z, static_cast<zip_uint64_t>(i), 0, 0, -1);
      if (!s) throw Refusal(damaged_message(source_, name + ": " + zip_strerror(out.z)));
      if (zip_file_add(out.z, name.c_str(), s, ZIP_FL_ENC_GUESS) < 0) {
        zip_source_free(s);
        write_failed(path, out.z);
      }
    }
  }
  for (const std::string& name : order_) {
    const std::string key = text::lower_ascii(name);
    if (done.count(key)) continue;
    done.insert(key);
    add_bytes(name, puts_.at(key));
  }
  if (zip_close(out.z) != 0) write_failed(path, out.z);
  out.z = nullptr;
}

}  // namespace pennoak::sheets

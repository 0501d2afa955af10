/*
 * Collects changes to the parts of a workbook in memory and writes a new zip archive from them.
 * put(), copy_from() and remove() only record what is wanted, under lower-case keys, so names that
 * differ in case mean the same part. write() walks the source archive, replacing, dropping or
 * copying each entry, and then adds the parts that the source lacks in the order they were
 * recorded. The output is produced by zip_close() at the end, so buffers and archives used as
 * sources must live until then.
 */
#include "sheets/package_writer.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <cstring>

#include "common/failure.h"
#include "common/text.h"
#include "sheets/package.h"

namespace pennoak::sheets {
namespace {

// Discards the archive on every way out, so a new one abandoned by an exception is not written.
struct Archive {
  zip_t* z = nullptr;
  ~Archive() {
    if (z) zip_discard(z);
  }
};

// Must run while `z` is still open, as the error belongs to it. A positive system code is an errno
// value; otherwise libzip's own text is used.
[[noreturn]] void write_failed(const std::string& path, zip_t* z) {
  const zip_error_t* e = zip_get_error(z);
  const int sys = zip_error_code_system(e);
  if (sys > 0) throw FsError::from_errno(sys, path);
  throw FsError(std::string(zip_error_strerror(const_cast<zip_error_t*>(e))) + ": '" + path + "'");
}

// Entry `idx` of `from` into `out` as it is stored there: compressed data is copied, never
// inflated and compressed again; a stored entry stays stored.
void copy_entry(zip_t* out, zip_t* from, zip_uint64_t idx, const std::string& name, const std::string& from_path,
                const std::string& path) {
  zip_source_t* s = zip_source_zip(out, from, idx, 0, 0, -1);
  if (!s) throw Refusal(damaged_message(from_path, name + ": " + zip_strerror(out)));
  // On success the new archive owns the source; on failure it still belongs to the caller and must
  // be freed. The data is read from `from` only in zip_close(), so `from` has to stay open.
  const zip_int64_t added = zip_file_add(out, name.c_str(), s, ZIP_FL_ENC_GUESS);
  if (added < 0) {
    zip_source_free(s);
    write_failed(path, out);
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // Left at the default method, an entry that was stored would be deflated.
  if (zip_stat_index(from, idx, 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE)
    zip_set_file_compression(out, static_cast<zip_uint64_t>(added), ZIP_CM_STORE, 0);
}

}  // namespace

PackageWriter::PackageWriter(std::string source) : source_(std::move(source)) {}

// Replaces a pending copy and lifts a removal of the same part. The key is folded, while order_
// keeps the spelling given here for a part the source does not have.
void PackageWriter::put(const std::string& part, std::string bytes) {
  const std::string key = text::lower_ascii(part);
  removed_.erase(key);
  copies_.erase(key);
  auto [it, fresh] = puts_.insert_or_assign(key, std::move(bytes));
  if (fresh) order_.push_back(part);
}

void PackageWriter::copy_from(const std::string& part, const std::string& from) {
  const std::string key = text::lower_ascii(part);
  removed_.erase(key);
  puts_.erase(key);
  // The name may already be in order_ from an earlier put(), perhaps in another case; the first
  // spelling is then kept.
  if (copies_.insert_or_assign(key, from).second &&
      std::find_if(order_.begin(), order_.end(), [&](const std::string& n) { return text::lower_ascii(n) == key; }) ==
          order_.end())
    order_.push_back(part);
}

void PackageWriter::remove(const std::string& part) {
  const std::string key = text::lower_ascii(part);
  removed_.insert(key);
  puts_.erase(key);
  copies_.erase(key);
}

// Looks at the recorded changes only: a put() of bytes equal to the source's counts as a change.
bool PackageWriter::changed(const std::string& part) const {
  const std::string key = text::lower_ascii(part);
  return puts_.count(key) || copies_.count(key) || removed_.count(key);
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
  // Archives that entries are copied from: declared before the new one, which needs them open.
  std::map<std::string, std::unique_ptr<Archive>> others;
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
  const auto add_copy = [&](const std::string& name, const std::string& from) {
    // Each archive is opened once, on its first use, and kept in `others` for later parts.
    auto& a = others[from];
    if (!a) {
      a = std::make_unique<Archive>();
      int e = 0;
      a->z = zip_open(from.c_str(), ZIP_RDONLY, &e);
      if (!a->z) throw Refusal(damaged_message(from, "zip"));
    }
    // This lookup is case-sensitive, unlike the keys: `from` must hold the part under the very
    // name being written, or the write ends in a Refusal.
    const zip_int64_t idx = zip_name_locate(a->z, name.c_str(), 0);
    if (idx < 0) throw Refusal(damaged_message(from, name));
    copy_entry(out.z, a->z, static_cast<zip_uint64_t>(idx), name, from, path);
  };
  // Keys already written. They keep a second entry of the same name in the source, or a repeated
  // name in order_, from being added twice.
  std::set<std::string> done;
  const auto add_bytes = [&](const std::string& name, const std::string& bytes) {
    // The last 0 means that libzip neither frees nor owns the bytes. They stay in puts_, which
    // write() does not touch, until zip_close() has read them.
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
      // put() and copy_from() erase each other's record, so a key is in at most one of the two
      // maps.
      if (auto it = puts_.find(key); it != puts_.end()) {
        add_bytes(name, it->second);
        continue;
      }
      if (auto it = copies_.find(key); it != copies_.end()) {
        add_copy(name, it->second);
        continue;
      }
      copy_entry(out.z, src.z, static_cast<zip_uint64_t>(i), name, source_, path);
    }
  }
  for (const std::string& name : order_) {
    const std::string key = text::lower_ascii(name);
    if (done.count(key)) continue;
    done.insert(key);
    if (auto it = copies_.find(key); it != copies_.end()) add_copy(name, it->second);
    else add_bytes(name, puts_.at(key));
  }
  // A failed zip_close() leaves the archive open, so its error can still be read and the
  // destructor discards it.
  if (zip_close(out.z) != 0) write_failed(path, out.z);
  // A successful close has freed the archive; without this the destructor would discard it again.
  out.z = nullptr;
}

}  // namespace pennoak::sheets

#include "sheets/xls_reader.h"

#include <fcntl.h>
#include <gsf/gsf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/failure.h"
#include "common/text.h"

namespace pennoak::sheets {
namespace {

enum : std::uint16_t {
  R_BOF = 0x0809, R_EOF = 0x000A, R_CONTINUE = 0x003C, R_BOUNDSHEET = 0x0085, R_DATEMODE = 0x0022,
  R_FILEPASS = 0x002F, R_FORMAT = 0x041E, R_XF = 0x00E0, R_SST = 0x00FC, R_NUMBER = 0x0203,
  R_RK = 0x027E, R_MULRK = 0x00BD, R_LABELSST = 0x00FD, R_LABEL = 0x0204, R_RSTRING = 0x00D6,
  R_BOOLERR = 0x0205, R_FORMULA = 0x0006, R_STRING = 0x0207, R_BLANK = 0x0201, R_MULBLANK = 0x00BE,
};

struct Damaged {
  std::string what;
};

std::string not_xls_message(const std::string& path, std::string_view why) {
  return "Excel 97-2003 形式（.xls）のブックとして読めませんでした。\n\n" + path + "\n\n" + std::string(why) +
         "\n（Excel で .xlsx に保存し直しても構いません）";
}

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Record {
  std::uint16_t type = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t next = 0;  // offset of the following record
};

class Stream {
 public:
  explicit Stream(const std::string& bytes) : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), n_(bytes.size()) {}
  std::size_t size() const { return n_; }
  // The record at `pos`; false at the end of the stream.
  bool at(std::size_t pos, Record& r) const {
    if (pos + 4 > n_) return false;
    r.type = u16(p_ + pos);
    r.size = u16(p_ + pos + 2);
    if (pos + 4 + r.size > n_) throw Damaged{"レコードが途中で切れています"};
    r.data = p_ + pos + 4;
    r.next = pos + 4 + r.size;
    return true;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// A record with its CONTINUE records: character data that crosses into a CONTINUE starts
// again with an options byte there.
class Joined {
 public:
  Joined(const Stream& s, const Record& first, std::size_t& next) {
    bytes_.assign(first.data, first.data + first.size);
    Record r;
    next = first.next;
    while (s.at(next, r) && r.type == R_CONTINUE) {
      bounds_.push_back(bytes_.size());
      bytes_.insert(bytes_.end(), r.data, r.data + r.size);
      next = r.next;
    }
  }
  std::size_t left() const { return bytes_.size() - pos_; }
  void need(std::size_t n) const {
    if (left() < n) throw Damaged{"文字列が途中で切れています"};
  }
  std::uint8_t u8() {
    need(1);
    return bytes_[pos_++];
  }
  std::uint16_t u16v() {
    need(2);
    pos_ += 2;
    return u16(&bytes_[pos_ - 2]);
  }
  std::uint32_t u32v() {
    need(4);
    pos_ += 4;
    return u32(&bytes_[pos_ - 4]);
  }
  void skip(std::size_t n) {
    need(n);
    pos_ += n;
  }
  // Bytes until the next CONTINUE boundary (0 right at one).
  std::size_t to_bound() const {
    auto it = std::lower_bound(bounds_.begin(), bounds_.end(), pos_);
    return (it == bounds_.end() ? bytes_.size() : *it) - pos_;
  }
  // XLUnicodeRichExtendedString's body after the character count.
  std::string unicode(std::size_t cch) {
    std::uint8_t flags = u8();
    std::uint16_t runs = (flags & 0x08) ? u16v() : 0;
    std::uint32_t ext = (flags & 0x04) ? u32v() : 0;
    std::string utf16;
    utf16.reserve(cch * 2);
    while (cch > 0) {
      const bool high = flags & 0x01;
      std::size_t avail = to_bound();
      if (avail == 0) {
        if (left() == 0) throw Damaged{"文字列が途中で切れています"};
        flags = u8();  // continues in the next record with its own options byte
        continue;
      }
      const std::size_t take = std::min(cch, high ? avail / 2 : avail);
      if (take == 0) throw Damaged{"文字列が途中で切れています"};
      for (std::size_t i = 0; i < take; ++i) {
        if (high) {
          utf16.push_back(static_cast<char>(bytes_[pos_]));
          utf16.push_back(static_cast<char>(bytes_[pos_ + 1]));
          pos_ += 2;
        } else {
          utf16.push_back(static_cast<char>(bytes_[pos_++]));
          utf16.push_back('\0');
        }
      }
      cch -= take;
    }
    skip(std::min<std::size_t>(left(), static_cast<std::size_t>(runs) * 4 + ext));
    return *text::utf16_decode(utf16, true, false);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> bounds_;
  std::size_t pos_ = 0;
};

// A string inside one record (no CONTINUE): 8- or 16-bit count, options byte, characters.
std::string short_string(const std::uint8_t* p, std::size_t size, bool wide_count, std::size_t& used) {
  const std::size_t head = wide_count ? 3 : 2;
  if (size < head) throw Damaged{"文字列が途中で切れています"};
  const std::size_t cch = wide_count ? u16(p) : p[0];
  const bool high = p[head - 1] & 0x01;
  const std::size_t bytes = cch * (high ? 2 : 1);
  if (size < head + bytes) throw Damaged{"文字列が途中で切れています"};
  std::string utf16;
  for (std::size_t i = 0; i < cch; ++i) {
    if (high) {
      utf16.push_back(static_cast<char>(p[head + 2 * i]));
      utf16.push_back(static_cast<char>(p[head + 2 * i + 1]));
    } else {
      utf16.push_back(static_cast<char>(p[head + i]));
      utf16.push_back('\0');
    }
  }
  used = head + bytes;
  return *text::utf16_decode(utf16, true, false);
}

double rk_value(std::uint32_t rk) {
  double v;
  if (rk & 0x02) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return (rk & 0x01) ? v / 100 : v;
}

const char* error_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    default: return "#ERR";
  }
}

std::string read_workbook_stream(const std::string& path, std::uint64_t limit) {
  static std::once_flag init;
  std::call_once(init, [] { gsf_init(); });
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FsError::from_errno(errno, path);
  ::close(fd);
  GError* err = nullptr;
  GsfInput* in = gsf_input_stdio_new(path.c_str(), &err);
  if (!in) {
    std::string why = err ? err->message : "開けません";
    if (err) g_error_free(err);
    throw FsError(why + ": '" + path + "'");
  }
  GsfInfile* ole = gsf_infile_msole_new(in, &err);
  g_object_unref(in);
  if (!ole) {
    if (err) g_error_free(err);
    throw Refusal(not_xls_message(path, "複合ファイル（OLE2）の形ではありません。"));
  }
  GsfInput* wb = gsf_infile_child_by_name(ole, "Workbook");
  if (!wb) {
    // Each child asked for is a new reference, even when only its presence matters.
    const auto has = [ole](const char* name) {
      GsfInput* child = gsf_infile_child_by_name(ole, name);
      if (child) g_object_unref(child);
      return child != nullptr;
    };
    const bool old = has("Book");
    const bool encrypted = has("EncryptedPackage");
    g_object_unref(ole);
    if (encrypted)
      throw Refusal("このブックは暗号化されているため、開けませんでした。\n\n" + path);
    throw Refusal(not_xls_message(path, old ? "Excel 95 以前の形式には対応していません。" : "ブックの本体（Workbook）がありません。"));
  }
  const gsf_off_t size = gsf_input_size(wb);
  if (size < 0 || static_cast<std::uint64_t>(size) > limit) {
    g_object_unref(wb);
    g_object_unref(ole);
    throw Refusal("ブックの中身が大きすぎるため、読むのをやめました。\n\n" + path);
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  const bool ok = size == 0 || gsf_input_read(wb, static_cast<std::size_t>(size), reinterpret_cast<guint8*>(bytes.data()));
  g_object_unref(wb);
  g_object_unref(ole);
  if (!ok) throw Refusal(not_xls_message(path, "ブックの本体が途中で切れています。"));
  return bytes;
}

struct Bound {
  SheetInfo info;
  std::uint32_t pos = 0;
};

// Collects one cell at a time for the sink; `stopped` once the sink said so.
struct CellOut {
  const XlsBook* book = nullptr;
  std::size_t sheet = 0;
  const XlsCellSink* sink = nullptr;
  bool stopped = false;
  std::optional<Cell> pending;  // a formula cell waiting for its STRING record
  void push_back(Cell c) {
    flush();
    if (!stopped && !(*sink)(*book, sheet, c)) stopped = true;
  }
  void hold(Cell c) {
    flush();
    pending = std::move(c);
  }
  void flush() {
    if (pending && !stopped && !(*sink)(*book, sheet, *pending)) stopped = true;
    pending.reset();
  }
};

// The cells of the substream at `pos`, which must end before `end` (where the next sheet's
// substream begins): every byte of the stream is read for one sheet at most.
void read_cells(const Stream& s, std::size_t pos, std::size_t end, const std::vector<std::string>& sst, CellOut& out) {
  Record r;
  if (!s.at(pos, r) || r.type != R_BOF || r.size < 4) throw Damaged{"シートの始まりが見つかりません"};
  pos = r.next;
  const auto cell_at = [&](const std::uint8_t* p) {
    Cell c;
    c.ref = {static_cast<std::uint32_t>(u16(p)) + 1, static_cast<std::uint32_t>(u16(p + 2)) + 1};
    c.style = u16(p + 4);
    return c;
  };
  bool string_pending = false;  // a formula's string result follows in a STRING record
  while (pos < end && s.at(pos, r) && !out.stopped) {
    const std::uint8_t* d = r.data;
    std::size_t next = r.next;
    switch (r.type) {
      case R_EOF: out.flush(); return;
      case R_NUMBER:
        if (r.size >= 14) {
          Cell c = cell_at(d);
          c.type = CellType::number;
          std::memcpy(&c.number, d + 6, 8);
          out.push_back(std::move(c));
        }
        break;
      case R_RK:
        if (r.size >= 10) {
          Cell c = cell_at(d);
          c.type = CellType::number;
          c.number = rk_value(u32(d + 6));
          out.push_back(std::move(c));
        }
        break;
      case R_MULRK:
        if (r.size >= 6) {
          const std::uint32_t row = u16(d) + 1u, first = u16(d + 2) + 1u;
          for (std::size_t k = 0; 4 + k * 6 + 6 <= r.size - 2; ++k) {
            Cell c;
            c.ref = {row, first + static_cast<std::uint32_t>(k)};
            c.style = u16(d + 4 + k * 6);
            c.type = CellType::number;
            c.number = rk_value(u32(d + 6 + k * 6));
            out.push_back(std::move(c));
          }
        }
        break;
      case R_LABELSST:
        if (r.size >= 10) {
          Cell c = cell_at(d);
          const std::uint32_t i = u32(d + 6);
          if (i >= sst.size()) throw Damaged{"ない共有文字列を指すセルがあります"};
          c.type = CellType::text;
          c.text = sst[i];
          out.push_back(std::move(c));
        }
        break;
      case R_LABEL:
      case R_RSTRING:
        if (r.size >= 6) {
          Cell c = cell_at(d);
          std::size_t used = 0;
          c.type = CellType::text;
          c.text = short_string(d + 6, r.size - 6, true, used);
          out.push_back(std::move(c));
        }
        break;
      case R_BOOLERR:
        if (r.size >= 8) {
          Cell c = cell_at(d);
          if (d[7]) {
            c.type = CellType::error;
            c.text = error_text(d[6]);
          } else {
            c.type = CellType::boolean;
            c.number = d[6] ? 1 : 0;
          }
          out.push_back(std::move(c));
        }
        break;
      case R_BLANK:
        if (r.size >= 6) out.push_back(cell_at(d));
        break;
      case R_MULBLANK:
        if (r.size >= 6) {
          const std::uint32_t row = u16(d) + 1u, first = u16(d + 2) + 1u;
          for (std::size_t k = 0; 4 + k * 2 + 2 <= r.size - 2; ++k) {
            Cell c;
            c.ref = {row, first + static_cast<std::uint32_t>(k)};
            c.style = u16(d + 4 + k * 2);
            out.push_back(std::move(c));
          }
        }
        break;
      case R_FORMULA:
        string_pending = false;
        if (r.size >= 20) {
          Cell c = cell_at(d);
          const std::uint8_t* v = d + 6;
          if (u16(v + 6) == 0xFFFF) {
            switch (v[0]) {
              case 0: string_pending = true; c.type = CellType::text; break;
              case 1: c.type = CellType::boolean; c.number = v[2] ? 1 : 0; break;
              case 2: c.type = CellType::error; c.text = error_text(v[2]); break;
              default: break;  // an empty string result
            }
          } else {
            c.type = CellType::number;
            std::memcpy(&c.number, v, 8);
          }
          if (string_pending) out.hold(std::move(c));
          else out.push_back(std::move(c));
        }
        break;
      case R_STRING:
        if (string_pending && out.pending) {
          Joined j(s, r, next);
          const std::size_t cch = j.u16v();
          out.pending->text = j.unicode(cch);
          out.flush();
        }
        string_pending = false;
        break;
      default: break;
    }
    pos = next;
  }
  out.flush();
  if (!out.stopped) throw Damaged{"シートの終わりが見つかりません"};
}

}  // namespace

XlsBook read_xls(const std::string& path, const XlsCellSink& sink, std::uint64_t limit) {
  const std::string bytes = read_workbook_stream(path, limit);
  XlsBook book;
  try {
    Stream s(bytes);
    Record r;
    if (!s.at(0, r) || r.type != R_BOF || r.size < 4)
      throw Refusal(not_xls_message(path, "ブックの始まりが見つかりません。"));
    if (u16(r.data) != 0x0600)
      throw Refusal(not_xls_message(path, "Excel 95 以前の形式には対応していません。"));
    std::vector<Bound> bounds;
    std::vector<std::string> sst;
    std::unordered_map<std::uint32_t, FormatKind> custom;
    std::vector<std::uint16_t> xf_formats;
    std::size_t pos = r.next;
    bool ended = false;
    while (!ended && s.at(pos, r)) {
      std::size_t next = r.next;
      const std::uint8_t* d = r.data;
      switch (r.type) {
        case R_EOF: ended = true; break;
        case R_FILEPASS:
          throw Refusal("このブックはパスワードで保護（暗号化）されているため、開けませんでした。\n\n" + path +
                        "\n\nパスワードを外したコピーを作ってから開いてください。");
        case R_DATEMODE:
          if (r.size >= 2) book.date1904 = u16(d) == 1;
          break;
        case R_BOUNDSHEET:
          if (r.size >= 8) {
            Bound b;
            b.pos = u32(d);
            const std::uint8_t state = d[4] & 0x03;
            b.info.state = state == 0 ? SheetState::visible : state == 1 ? SheetState::hidden : SheetState::very_hidden;
            b.info.kind = d[5] == 0 ? SheetKind::worksheet : d[5] == 2 ? SheetKind::chartsheet : SheetKind::other;
            std::size_t used = 0;
            b.info.name = short_string(d + 6, r.size - 6, false, used);
            b.info.sheet_id = static_cast<std::uint32_t>(bounds.size() + 1);
            bounds.push_back(std::move(b));
          }
          break;
        case R_FORMAT:
          if (r.size >= 5) {
            std::size_t used = 0;
            const std::string code = short_string(d + 2, r.size - 2, true, used);
            custom[u16(d)] = format_code_kind(code);
          }
          break;
        case R_XF:
          if (r.size >= 4) xf_formats.push_back(u16(d + 2));
          break;
        case R_SST: {
          Joined j(s, r, next);
          j.skip(4);
          const std::uint32_t unique = j.u32v();
          sst.reserve(std::min<std::uint32_t>(unique, static_cast<std::uint32_t>(bytes.size() / 3)));
          const std::uint32_t most = Limits{}.shared_strings;  // more than any sheet could show
          for (std::uint32_t k = 0; k < unique && j.left() > 0; ++k) {
            if (sst.size() >= most)
              throw Refusal("ブックの共有文字列が多すぎるため、読むのをやめました（" + std::to_string(most) + " 個まで）。\n\n" + path);
            const std::size_t cch = j.u16v();
            sst.push_back(j.unicode(cch));
          }
          break;
        }
        default: break;
      }
      pos = next;
    }
    for (std::uint16_t f : xf_formats) {
      auto it = custom.find(f);
      book.xf_kinds.push_back(it != custom.end() ? it->second : builtin_format_kind(f));
    }
    for (Bound& b : bounds) book.sheets.push_back(b.info);
    std::vector<std::size_t> starts;
    for (const Bound& b : bounds) starts.push_back(b.pos);
    std::sort(starts.begin(), starts.end());
    if (std::adjacent_find(starts.begin(), starts.end()) != starts.end())
      throw Damaged{"二つのシートが同じ場所を指しています"};
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      if (bounds[i].info.kind != SheetKind::worksheet) continue;
      const auto next = std::upper_bound(starts.begin(), starts.end(), bounds[i].pos);
      CellOut out;
      out.book = &book;
      out.sheet = i;
      out.sink = &sink;
      read_cells(s, bounds[i].pos, next == starts.end() ? s.size() : *next, sst, out);
      if (out.stopped) break;
    }
  } catch (const Damaged& d) {
    throw Refusal(not_xls_message(path, "中身が壊れています（" + d.what + "）。"));
  }
  return book;
}

}  // namespace pennoak::sheets

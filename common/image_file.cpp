#include "common/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/text.h"

namespace pennoak::images {
namespace {

bool starts(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

// An SVG is text, so anything could pass for one by name: it must be UTF-8 with no NUL, and
// its first element, after an XML declaration, comments and a doctype, must be <svg>. A head
// of the file (`whole` false) may end inside a character.
bool is_svg(std::string_view bytes, bool whole) {
  if (bytes.find('\0') != std::string_view::npos) return false;
  if (whole ? !text::is_valid_utf8(bytes) : text::utf8_valid_prefix(bytes) + 3 < bytes.size()) return false;
  std::size_t i = starts(bytes, "\xEF\xBB\xBF") ? 3 : 0;
  for (;;) {
    while (i < bytes.size() && std::string_view(" \t\r\n").find(bytes[i]) != std::string_view::npos) ++i;
    const std::string_view rest = bytes.substr(i);
    std::string_view close;
    if (rest.starts_with("<?")) close = "?>";
    else if (rest.starts_with("<!--")) close = "-->";
    else if (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!doctype")) close = ">";
    else break;
    const std::size_t end = rest.find(close, 2);
    if (end == std::string_view::npos) return false;
    i += end + close.size();
  }
  const std::string_view rest = bytes.substr(i);
  return rest.starts_with("<svg") && rest.size() > 4 && std::string_view(" \t\r\n>/").find(rest[4]) != std::string_view::npos;
}

std::string type_of(std::string_view b, bool whole) {
  if (starts(b, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
  if (starts(b, "BM") && b.size() >= 26) return "image/bmp";
  if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return "image/webp";
  if (starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4))) return "image/tiff";
  if (starts(b, std::string_view("\0\0\1\0", 4)) && b.size() >= 22) return "image/vnd.microsoft.icon";
  if (starts(b, "ftyp", 4)) {
    if (starts(b, "avif", 8) || starts(b, "avis", 8)) return "image/avif";
    if (starts(b, "heic", 8) || starts(b, "heix", 8) || starts(b, "mif1", 8)) return "image/heic";
  }
  if (is_svg(b, whole)) return "image/svg+xml";
  return "";
}

// Reads into bytes[from, bytes.size()); false when the file ends first or cannot be read.
bool read_range(int fd, std::string& bytes, std::size_t from) {
  while (from < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + from, bytes.size() - from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string type_of(std::string_view bytes) { return type_of(bytes, true); }

std::optional<std::string> read_image(const std::string& path, std::uint64_t limit) {
  // Non-blocking, so that opening a FIFO returns at once; fstat then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // A /proc file reports size 0 and would read as anything: an empty file is no image.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > limit)
    return std::nullopt;
  // The head decides before the rest is read: a file that is no image is never read whole.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  std::string bytes(std::min<std::size_t>(size, 4096), '\0');
  if (!read_range(fd, bytes, 0) || type_of(bytes, bytes.size() == size).empty()) return std::nullopt;
  const std::size_t head = bytes.size();
  bytes.resize(size);
  if (!read_range(fd, bytes, head) || type_of(bytes, true).empty()) return std::nullopt;
  return bytes;
}

}  // namespace pennoak::images

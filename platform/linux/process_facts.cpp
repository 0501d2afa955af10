/*
 * Reads facts about this process, its parent and the machine from /proc, /sys and the C library,
 * afresh on each call and with no state kept between calls. What cannot be read comes back as an
 * empty optional, an empty string, 0 or a text for "unknown" rather than as an exception of its
 * own. Process data flows through stat_fields: process_start_ms turns its boot-relative ticks into
 * wall-clock milliseconds, and parent_process uses the same fields to find the parent and then
 * asks for that process's start.
 */
#include "platform/process_facts.h"

#include <gnu/libc-version.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace pennoak::platform::facts {
namespace {

// NaN marks a failed clock, so callers test with isnan before calculating. 1 s and 500,000,000 ns
// give 1500.0.
double clock_ms(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return NAN;
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string s;
  // Files in /proc report no useful size, so a fixed buffer is filled and cut to what arrived.
  // Content beyond 64 KiB is dropped.
  s.resize(64 * 1024);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The fields of /proc/<pid>/stat after the command name, which may hold spaces and ')'.
bool stat_fields(int pid, std::string& state, long& ppid, unsigned long long& start_ticks) {
  // A pid of 0 stands for this process.
  const std::string text = read_small(pid ? fmt::format("/proc/{}/stat", pid) : "/proc/self/stat");
  // The last ')' ends the name: in "12 (a) b) S 1" the fields start at "S".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // state(3) ppid(4) ... starttime(22)
  for (int i = 3; i <= 22; ++i) {
    // On a short line the outputs may already be partly set, so they count only when the result is
    // true.
    if (!(rest >> field)) return false;
    if (i == 3) state = field;
    if (i == 4) ppid = std::strtol(field.c_str(), nullptr, 10);
    if (i == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  return true;
}

std::string link_target(const std::string& link) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the length comes from `n`. An error and an empty link
  // both give "".
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

double wall_now_ms() { return clock_ms(CLOCK_REALTIME); }

// With 100 ticks per second, 5000 ticks mean 50,000 ms after boot; if the boot clock now shows
// 80,000, the process started 30,000 ms before the present wall time.
std::optional<double> process_start_ms(int pid, std::string* remark) {
  std::string state;
  long ppid = 0;
  unsigned long long ticks = 0;
  if (!stat_fields(pid, state, ppid, ticks)) {
    if (remark) *remark = "プロセス生成時刻を読めませんでした(/proc)";
    return std::nullopt;
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Read the two clocks together: the creation moment is "now" minus the boot-clock time
  // that has passed since it.
  const double wall = clock_ms(CLOCK_REALTIME);
  // The kernel counts start times on the clock that includes suspend; CLOCK_MONOTONIC would be off
  // by the time spent asleep.
  const double boot = clock_ms(CLOCK_BOOTTIME);
  if (hz <= 0 || std::isnan(wall) || std::isnan(boot)) {
    if (remark) *remark = "時計を読めませんでした";
    return std::nullopt;
  }
  const double started = static_cast<double>(ticks) * 1000.0 / static_cast<double>(hz);
  // A start at or before boot, or later than now, is no usable result; the remark stays untouched
  // here.
  if (started <= 0 || started > boot) return std::nullopt;
  return wall - (boot - started);
}

std::optional<Parent> parent_process(std::string* remark) {
  std::string state;
  long ppid = 0;
  unsigned long long ticks = 0;
  if (!stat_fields(0, state, ppid, ticks)) {
    if (remark) *remark = "プロセス一覧を取得できませんでした(/proc)";
    return std::nullopt;
  }
  // The kernel reports 0 when there is no parent this process can see.
  if (ppid <= 0) return std::nullopt;
  Parent p;
  // The link is unreadable for many processes of other users; then the name comes from comm, which
  // the kernel cuts to 15 characters, and the path stays empty.
  p.path = link_target(fmt::format("/proc/{}/exe", ppid));
  if (!p.path.empty()) {
    p.name = p.path.substr(p.path.rfind('/') + 1);
  } else {
    p.name = trim(read_small(fmt::format("/proc/{}/comm", ppid)));
  }
  // A missing start time does not discard the name and path already found.
  p.start_ms = process_start_ms(static_cast<int>(ppid));
  return p;
}

std::optional<Memory> memory_status() {
  std::istringstream in(read_small("/proc/meminfo"));
  std::string key;
  unsigned long long kib = 0, total = 0, avail = 0;
  std::string unit;
  while (in >> key >> kib) {
    // Takes the rest of the line, the unit or nothing, so the next read begins at a key. Lines
    // without a unit parse too.
    std::getline(in, unit);
    if (key == "MemTotal:") total = kib;
    if (key == "MemAvailable:") avail = kib;
  }
  if (total == 0) return std::nullopt;
  Memory m;
  // KiB to GiB, rounded to one decimal: 16,000,000 KiB are 15.26 and become 15.3.
  m.total_gib = std::round(static_cast<double>(total) / 1048576.0 * 10) / 10;
  m.available_gib = std::round(static_cast<double>(avail) / 1048576.0 * 10) / 10;
  // The min keeps the unsigned subtraction from wrapping. A quarter available gives 75.
  m.load_percent = static_cast<int>(std::lround(100.0 * static_cast<double>(total - std::min(avail, total)) / static_cast<double>(total)));
  return m;
}

std::optional<double> uptime_ms() {
  const double boot = clock_ms(CLOCK_BOOTTIME);
  if (std::isnan(boot)) return std::nullopt;
  return boot;
}

std::string os_name() {
  std::string pretty;
  std::istringstream in(read_small("/etc/os-release"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=". Quotes are removed only as a matching pair.
    pretty = line.substr(12);
    if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') && pretty.back() == pretty.front())
      pretty = pretty.substr(1, pretty.size() - 2);
  }
  utsname u{};
  std::string kernel;
  if (::uname(&u) == 0) kernel = fmt::format("{} {}", u.sysname, u.release);
  std::string out = trim(pretty);
  if (!kernel.empty()) out += (out.empty() ? "" : " ") + kernel;
  return out;
}

std::string cpu_name() {
  std::istringstream in(read_small("/proc/cpuinfo"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon != std::string::npos) return trim(line.substr(colon + 1));
  }
  utsname u{};
  // Some architectures have no "model name" line; the machine type, such as aarch64, then stands
  // in.
  return ::uname(&u) == 0 ? trim(u.machine) : std::string();
}

int logical_cpus() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

std::string host_name() {
  // Zeroed and filled to one byte less than its size, so the name stays terminated even if it was
  // cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string account_name() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  // The name points into `buf` and is copied into the result before `buf` goes. An account without
  // an entry is reported as success with `found` null.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name) return {};
  return found->pw_name;
}

std::string drive_kind(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return "不明";
  // Keeps 32 bits so that a value with its top bit set, such as 0xFF534D42, matches its label even
  // where the signed field was sign-extended.
  const auto magic = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
  switch (magic) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x65735546:  // FUSE (sshfs and the like)
      return "ネットワークドライブ";
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
      return "RAMディスク";
    case 0x9660:      // ISO 9660
    case 0x15013346:  // UDF
      return "CD/DVD";
    default: break;
  }
  // A local block device: removable when the kernel says so for the disk it lies on.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const std::string dev = fmt::format("/sys/dev/block/{}:{}", major(st.st_dev), minor(st.st_dev));
    std::string flag = trim(read_small(dev + "/removable"));
    // A partition has no such file of its own; its parent directory in sysfs is the disk, as sda
    // is for sda1.
    if (flag.empty()) flag = trim(read_small(dev + "/../removable"));
    if (flag == "1") return "リムーバブル";
  }
  // Comes after the removable check, so a USB stick with FAT is reported as removable and not as a
  // local disk.
  switch (magic) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x794C7630:  // overlay
    case 0xF2F52010:  // F2FS
    case 0x2FC12FC1:  // ZFS
    case 0x4D44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0x5346544E:  // NTFS
    case 0x3153464A:  // JFS
    case 0x52654973:  // ReiserFS
      return "ローカルディスク";
    default: return fmt::format("不明(0x{:x})", magic);
  }
}

std::string runtime_version() {
#ifdef __GLIBCXX__
  // The libstdc++ stamp is fixed when this is compiled; the glibc version is that of the library
  // running now.
  return fmt::format("libstdc++ {}, glibc {}", __GLIBCXX__, ::gnu_get_libc_version());
#else
  return fmt::format("glibc {}", ::gnu_get_libc_version());
#endif
}

}  // namespace pennoak::platform::facts

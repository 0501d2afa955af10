#pragma once
// Facts about this process and the machine, for the start-up log. Every reader answers an
// empty value instead of failing; where a system call fails, `remark` (when given) gets a
// short text for the log's remarks.
#include <optional>
#include <string>

namespace pennoak::platform::facts {

// Now on the wall clock, in milliseconds since 1970-01-01 UTC.
double wall_now_ms();

// Creation time of process `pid` (0: this process) as wall-clock milliseconds since the
// epoch, placed on the boot clock's time line so that clock changes after boot do not
// move it. nullopt when unknown.
std::optional<double> process_start_ms(int pid = 0, std::string* remark = nullptr);

struct Parent {
  std::string name;  // file name of its executable
  std::string path;  // full path, "" when unreadable
  std::optional<double> start_ms;
};
// The parent of this process; nullopt when it cannot be found.
std::optional<Parent> parent_process(std::string* remark = nullptr);

struct Memory {
  double total_gib = 0;
  double available_gib = 0;
  int load_percent = 0;
};
std::optional<Memory> memory_status();

// Milliseconds since the machine booted (the boot clock), nullopt when unavailable.
std::optional<double> uptime_ms();

// "Debian GNU/Linux 12 (bookworm) Linux 6.1.0-x": the distribution's name and the kernel.
std::string os_name();
// The processor's model name, trimmed.
std::string cpu_name();
// Logical processors online, 0 when unknown.
int logical_cpus();
std::string host_name();
// The login name of the process's user from the password database (also NSS sources such as
// LDAP); "" when it has none.
std::string account_name();
// What kind of drive holds `path`: "ローカルディスク", "リムーバブル", "ネットワークドライブ",
// "CD/DVD", "RAMディスク", "不明(<file-system magic>)", or "不明" when it cannot be told.
std::string drive_kind(const std::string& path);
// The C++ runtime this program runs on ("libstdc++ 20230528, glibc 2.36").
std::string runtime_version();

}  // namespace pennoak::platform::facts

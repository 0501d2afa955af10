#pragma once
// Feedback: inquiries, requests and defect reports composed from the page's form, kept as a
// local copy with their images, and sent as mail (a draft file opened by the desktop's mail
// program, or SMTP through libcurl) and to a Teams webhook. Also the window and screen
// captures that the form attaches, as PNG data URIs. Version 1.2.
//
// All destinations live in feedback.ini beside the executable, read again on every `info`
// and `send`. The host hands in only its name, version, screen label and a few environment
// lines, plus the desktop hooks (open a file, the pixels of a capture).
//
// Secrets: the SMTP login and password, the sender and the full webhook address never reach
// a returned record, a local copy or a message; only the webhook's host does.
//
// Loaded by the host on first use through `pennoak_feedback_component()`; tests link the
// library directly. Nothing here throws for bad input: every failure becomes an `ok` false
// record with the user's text.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennoak::feedback {

using json = nlohmann::ordered_json;

inline constexpr std::string_view MODULE_VERSION = "1.2";
inline constexpr std::uint64_t IMAGE_LIMIT = 8ull * 1024 * 1024;   // one image
inline constexpr std::uint64_t TOTAL_LIMIT = 20ull * 1024 * 1024;  // all images of a report
inline constexpr std::size_t KEEP_COPIES = 30;
inline constexpr long NET_TIMEOUT_S = 30;  // to connect, and without progress once connected
// Marks a copy folder as made here: only marked folders are ever pruned. Its lines: the
// folder's place in the order the copies were made (a clock set back does not change it),
// the folder's name as made, then the image files written. While a report is being sent
// its mark is locked (flock), and a prune passes the folder by.
inline constexpr std::string_view COPY_MARK = ".feedback_copy";

// ---- identity and desktop hooks ----

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pixels of a capture: blue, green, red, unused; rows top to bottom, no gap.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;
};

struct Hooks {
  std::string here, bundle;  // the executable's folder and the built-in support files
  std::string program;       // file name of the program as launched
  // Opens a file with the desktop's program for it; returns a note on the route taken
  // ("" for the normal one); throws std::runtime_error when nothing opened it.
  std::function<std::string(const std::string& path)> open_file;
  // The name of the program that opens draft mail files, "" when unknown.
  std::function<std::string()> mail_program;
  // The application's window, and the whole display; nullopt when it cannot be taken.
  std::function<std::optional<Pixels>()> capture_window;
  std::function<std::optional<Pixels>()> capture_screen;
  // A CA file trusted for TLS in place of the system's (tests only); "" for the system's.
  std::string ca_file;
  // Seconds without progress that end a transfer, in place of 30 (tests only); 0 for 30.
  long stall_s = 0;
};

// A non-empty value replaces the stored one; returns info().
json setup(const std::string& app, const std::string& version, const std::string& screen, const Pairs& extra);
// Replaces the desktop hooks (any that are empty stay empty).
void set_hooks(Hooks h);
// Back to a fresh identity and no hooks (tests).
void reset();

// ---- settings (feedback.ini) ----

struct Config {
  std::vector<std::pair<std::string, std::string>> values;  // every key, in table order
  std::string path, state;
  const std::string& get(std::string_view key) const;
};

std::string config_path();
// Reads the file at `path` (the state texts name it); never throws.
std::shared_ptr<const Config> read_config(const std::string& path);
// The same from the file's bytes (UTF-8 with or without a mark, or code page 932).
std::shared_ptr<const Config> parse_config(std::string_view bytes, const std::string& path);
// The record of the last read, or a fresh read when forced or none was made yet.
std::shared_ptr<const Config> load_config(bool force);
std::shared_ptr<const Config> reload_config();
// Yes/no words; anything else gives `fallback`.
bool yes_no(std::string_view value, bool fallback);
// "draft", "smtp" or "eml".
std::string mail_method(std::string_view value);
// The host (and port) of an http(s) address, without any user info, or "".
std::string url_host(std::string_view url);

std::string app_name();
std::string app_version();
json info();

// ---- composition ----

inline constexpr const char* KINDS[] = {"問合せ", "要望", "不具合"};
std::string template_for(std::string_view kind);
json env_lines();
// Display width per East Asian Width (wide, full-width and ambiguous count 2).
std::size_t display_width(std::string_view s);
std::string pad(std::string_view name, std::size_t width = 12);
std::string build_subject(const json& payload);
// `env` nullptr reads the environment lines now.
std::string build_body(const json& payload, const json* env = nullptr);
// " v2.0" / " v2.0" for "v2.0" / "" for an empty version.
std::string version_part(std::string_view version);

// ---- local copies ----

struct Attachment {
  std::string path, name, mime;
};
struct Stored {
  std::string folder;  // "" when it could not be made
  std::vector<Attachment> files;
  std::vector<std::string> notes;
  std::shared_ptr<const int> lock;  // the mark's lock, held as long as this record (or a copy) lives
};
// The folder for copies: `save_dir` with `%NAME%` and a leading `~` or `~name` expanded, a relative
// one taken from the folder of the user's files (beside a folder version, $XDG_DATA_HOME/pennoak
// for a packaged one). Else, by default, a packaged program's $XDG_DATA_HOME/pennoak/feedback,
// a folder version's <$LOCALAPPDATA or the XDG data folder>/<app>/feedback. Throws
// user_folders::NoHome when that needs a home folder and none is known.
std::string save_dir(const Config& cfg);
// The cleaned name and MIME type, and the decoded bytes; nullopt when the data is not
// Base64 (or not a base64 data URI).
struct Decoded {
  std::string name, mime, bytes;
};
std::optional<Decoded> decode_image(const json& image);
std::string clean_name(std::string_view name);
// Writes the copy folder (marked as ours) with the text and the images; prunes nothing.
Stored store(const Config& cfg, const json& payload, const std::string& subject, const std::string& body);
// Removes the marked copy folders of `root` made before the newest `keep`. A folder holding
// anything its copy did not write, one whose send is still under way (its mark locked) and
// `in_hand` (the report being sent) are left alone, and no newer copy goes in their place.
void prune(const std::string& root, std::size_t keep = KEEP_COPIES, const std::string& in_hand = "");

// ---- mail ----

// The message bytes (CR LF), with Date and a new Message-ID. `draft` adds X-Unsent and
// leaves From out when `from` is "".
std::string build_message(const std::string& subject, const std::string& from, const std::string& to,
                          const std::string& cc, const std::string& body, const std::vector<Attachment>& files,
                          bool draft);
json send_mail(const Config& cfg, const std::string& subject, const std::string& body,
               const std::vector<Attachment>& files, const std::string& folder);

// ---- Teams and send ----

std::string teams_shape(const Config& cfg);
json teams_json(const std::string& shape, const std::string& subject, const Pairs& facts, const std::string& text);
json send_teams(const Config& cfg, const json& payload, const std::string& subject, std::size_t image_count);
json send(const json& payload);

// ---- capture ----

std::string png(const Pixels& p);
bool blank(const Pixels& p);
json capture(const std::string& mode);

// The interface the host loads.
struct Component {
  json (*setup)(const std::string&, const std::string&, const std::string&, const Pairs&);
  void (*set_hooks)(Hooks);
  json (*info)();
  json (*send)(const json&);
  json (*capture)(const std::string&);
  std::string (*config_path)();
};

}  // namespace pennoak::feedback

/*
 * Keeps INI-style settings in a text file that every call parses whole: load accepts only a
 * regular file, parse turns its lines into an ordered Document, and the getters search it without
 * regard to case. Every write runs through modify, which holds an exclusive lock on a side ".lock"
 * file while it reloads, applies a change, renders the text into a fresh temporary file and
 * renames that over the original. Readers take no lock, and the rename lets them see either the
 * old file or the new one whole.
 */
#include "corvel/settings/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "corvel/text/ascii.h"

namespace corvel::settings {

namespace {

using corvel::text::trim;
using corvel::text::upper;

// Keys keep their spelling from the file, and lookups compare them upper-cased.
struct Entry {
  std::string key;
  std::string value;
};
struct Section {
  std::string name;
  std::vector<Entry> entries;
};
// Sections keep the order of the file; the unnamed section holds keys before
// the first header.
using Document = std::vector<Section>;

// Every Document starts with the unnamed section, and render and removeSection keep it first.
// Lines are trimmed before they are judged, and the split is at the first '=': "  a = b=c " gives
// key "a" and value "b=c". Comments, lines without '=' and a '[' line without ']' are dropped.
// Entries after a dropped header go to the section before it.
Document parse(std::istream& in) {
  Document doc;
  doc.push_back(Section{});
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == ';' || l.front() == '#') continue;
    if (l.front() == '[') {
      auto close = l.find(']');
      if (close == std::string_view::npos) continue;
      // Text after ']' is ignored, so "[ Net ] x" opens "Net". A repeated header adds a second
      // Section, which get, keys and set never reach.
      doc.push_back(Section{std::string(trim(l.substr(1, close - 1))), {}});
      continue;
    }
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    doc.back().entries.push_back(
        Entry{std::string(trim(l.substr(0, eq))), std::string(trim(l.substr(eq + 1)))});
  }
  return doc;
}

// The file's text, or nothing when it is missing, unreadable or anything but
// a regular file: a FIFO or a device in its place is opened without waiting
// for a writer and then refused, so a read never blocks.
std::optional<std::string> readRegularFile(const std::filesystem::path& path) {
  // O_NONBLOCK makes open return at once on a FIFO with no writer, and fstat then refuses it
  // before any read can wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than failing the whole file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Document load(const std::filesystem::path& path) {
  const auto text = readRegularFile(path);
  // A missing or refused file gives just the empty unnamed section, which is the shape parse
  // always returns.
  if (!text) return Document{Section{}};
  std::istringstream in(*text);
  return parse(in);
}

// Returns the first case-insensitive match, or nullptr. The empty name finds the unnamed section.
// The pointer is into doc and goes stale if doc grows.
Section* findSection(Document& doc, std::string_view name) {
  std::string u = upper(name);
  for (auto& s : doc) {
    if (upper(s.name) == u) return &s;
  }
  return nullptr;
}

// Unnamed entries come first with no header, then each named section that has entries, and empty
// sections vanish. A blank line goes before each header except a first one with nothing before it:
// [unnamed{x=1}, A{k=v}, B{}] gives "x=1\n\n[A]\nk=v\n". Comments and malformed lines were dropped
// by parse, so they are not written back.
std::string render(const Document& doc) {
  std::ostringstream out;
  bool first = true;
  for (const auto& s : doc) {
    if (s.name.empty()) {
      for (const auto& e : s.entries) out << e.key << '=' << e.value << '\n';
      continue;
    }
    if (s.entries.empty()) continue;
    if (!first || !doc.front().entries.empty()) out << '\n';
    first = false;
    out << '[' << s.name << "]\n";
    for (const auto& e : s.entries) out << e.key << '=' << e.value << '\n';
  }
  return out.str();
}

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Read-modify-write under an exclusive lock on a side file, replacing the
// file by rename so a reader never sees half a file.
template <typename Fn>
bool modify(const std::filesystem::path& path, Fn&& change) {
  // registryPath returns an empty path when it finds no folder, and throwing here keeps a ".lock"
  // from being made in the current folder.
  if (path.empty()) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "no settings file: no home or runtime folder to keep it in");
  }
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The lock is on a side file because the settings file is replaced by rename. A lock on the old
  // inode would not stop a writer that opened the new one.
  std::string lockPath = path.string() + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) throwErrno("cannot open " + lockPath);
  if (::flock(lockFd, LOCK_EX) != 0) {
    ::close(lockFd);
    throwErrno("cannot lock " + lockPath);
  }
  struct Unlock {
    int fd;
    // Closing the descriptor releases the flock, so the lock lasts until modify returns or throws.
    ~Unlock() { ::close(fd); }
  } unlock{lockFd};

  // Only a regular file is replaced: anything else in its place (a FIFO, a
  // folder) fails the write as an unwritable file does.
  const auto kind = std::filesystem::status(path, ec).type();
  // status follows a symlink, so a link to a regular file passes. The rename below then replaces
  // the link itself instead of writing through it.
  if (kind != std::filesystem::file_type::not_found &&
      kind != std::filesystem::file_type::regular) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not a regular file: " + path.string());
  }
  Document doc = load(path);
  // A change that reports nothing to do leaves the file untouched.
  if (!change(doc)) return false;
  // The new text goes to a fresh file of our own (created exclusively), so
  // nothing planted under a guessable name is written through.
  std::string tmp = path.string() + ".tmpXXXXXX";
  // mkstemp replaces the six X's and creates the file exclusively, so no existing file or link
  // under that name is opened.
  const int tmpFd = ::mkstemp(tmp.data());
  if (tmpFd < 0) throwErrno("cannot write " + tmp);
  {
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } closer{tmpFd};
    const std::string text = render(doc);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(tmpFd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        ::unlink(tmp.c_str());
        errno = error;
        throwErrno("cannot write " + tmp);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // tmp is already closed and lies in the file's own folder, so rename swaps the whole file in one
  // step.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp);
    throw std::system_error(ec, "cannot replace " + path.string());
  }
  return true;
}

}  // namespace

IniFile::IniFile(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
  Document doc = load(path_);
  Section* s = findSection(doc, section);
  if (s == nullptr) return std::nullopt;
  std::string u = upper(key);
  for (const auto& e : s->entries) {
    if (upper(e.key) == u) return e.value;
  }
  return std::nullopt;
}

std::string IniFile::get(std::string_view section, std::string_view key,
                         std::string_view fallback) const {
  auto v = get(section, key);
  return v ? *v : std::string(fallback);
}

long IniFile::getInt(std::string_view section, std::string_view key, long fallback) const {
  auto v = get(section, key);
  if (!v || v->empty()) return fallback;
  // errno is cleared so that only this call's ERANGE counts. strtol takes an optional sign and
  // decimal digits and stops at the first other character: "12abc" gives 12, "abc" leaves end at
  // the start and gives the fallback, and a number beyond long's range gives the fallback too.
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(v->c_str(), &end, 10);
  if (end == v->c_str() || errno == ERANGE) return fallback;
  return n;
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
  Document doc = load(path_);
  std::vector<std::string> r;
  if (Section* s = findSection(doc, section)) {
    for (const auto& e : s->entries) r.push_back(e.key);
  }
  return r;
}

std::vector<std::string> IniFile::sections() const {
  Document doc = load(path_);
  std::vector<std::string> r;
  for (const auto& s : doc) {
    if (!s.name.empty()) r.push_back(s.name);
  }
  return r;
}

void IniFile::set(std::string_view section, std::string_view key, std::string_view value) {
  std::string cleanValue(value);
  // One line per value: a line break would start a new key.
  for (char& c : cleanValue) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  modify(path_, [&](Document& doc) {
    Section* s = findSection(doc, section);
    if (s == nullptr) {
      doc.push_back(Section{std::string(section), {}});
      s = &doc.back();
    }
    std::string u = upper(key);
    for (auto& e : s->entries) {
      // Only the first matching key changes, and it keeps its spelling from the file: setting
      // "inprocserver32" over "InprocServer32" leaves one key, "InprocServer32". A new key or
      // section goes at the end, spelled as given.
      if (upper(e.key) == u) {
        e.value = cleanValue;
        return true;
      }
    }
    s->entries.push_back(Entry{std::string(key), cleanValue});
    return true;
  });
}

bool IniFile::remove(std::string_view section, std::string_view key) {
  // A missing file means nothing to remove, so no folder or lock file is made. A FIFO or folder in
  // its place does exist, so it reaches modify and throws.
  if (!std::filesystem::exists(path_)) return false;
  return modify(path_, [&](Document& doc) {
    Section* s = findSection(doc, section);
    if (s == nullptr) return false;
    std::string u = upper(key);
    auto before = s->entries.size();
    // Every matching entry goes, whereas set changes only the first. A section left empty is
    // dropped when rendered.
    std::erase_if(s->entries, [&](const Entry& e) { return upper(e.key) == u; });
    return s->entries.size() != before;
  });
}

bool IniFile::removeSection(std::string_view section) {
  if (!std::filesystem::exists(path_)) return false;
  return modify(path_, [&](Document& doc) {
    std::string u = upper(section);
    auto before = doc.size();
    // The unnamed section is never removed, which keeps it first for render.
    std::erase_if(doc, [&](const Section& s) { return !s.name.empty() && upper(s.name) == u; });
    return doc.size() != before;
  });
}

std::filesystem::path registryPath() {
  // An empty variable counts as unset, here and below. With CORVEL_REGISTRY unset and
  // XDG_CONFIG_HOME=/c the result is /c/corvel/registry.ini, and with only HOME=/h it is
  // /h/.config/corvel/registry.ini.
  if (const char* p = std::getenv("CORVEL_REGISTRY"); p != nullptr && *p != '\0') return p;
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    base = std::filesystem::path(h) / ".config";
  } else if (const passwd* user = ::getpwuid(::getuid());
             user != nullptr && user->pw_dir != nullptr && *user->pw_dir != '\0') {
    base = std::filesystem::path(user->pw_dir) / ".config";
  } else if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r != '\0') {
    base = r;
  } else {
    // Never a shared folder such as the temporary one: another user could
    // plant a registry there that names the libraries CreateObject loads.
    // No store: reads find nothing, writes fail.
    return {};
  }
  return base / "corvel" / "registry.ini";
}

IniFile registry() { return IniFile(registryPath()); }

}  // namespace corvel::settings

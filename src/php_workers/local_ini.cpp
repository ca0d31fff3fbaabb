// Local PHP INI files: the php.ini and .user.ini files of a site's document root and of every
// directory down to a script, read strictly through directory handles, cached per site and
// condensed into a profile key.
#include <cstring>

#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "php_workers/php_worker.hpp"

namespace kestro::php_worker {

namespace {

// The limit is tested on the whole relative path before it is split: 4096 bytes pass, 4097 are
// refused.
constexpr std::size_t kMaxScriptPathBytes = 4096;
constexpr std::size_t kMaxComponents = 33;  // 32 directories and the script
// The explicit length of 27 counts the 26 visible characters and the trailing NUL, which a view
// built from the bare literal would drop. Each profile key starts from this tag, so changing a
// byte of it changes every key.
constexpr std::string_view kProfileTag("kestrohttp-local-php-ini/1\0", 27);

// The cached copy is matched by size and two time stamps, not by content. The change time is there
// for a rewrite of equal length whose modification time was set back. The fourth word is padding:
// count says that three are in use.
CacheValidator validator_of(const FileFacts& facts) {
  CacheValidator v;
  v.words = {facts.size, static_cast<std::uint64_t>(facts.modified_ns), static_cast<std::uint64_t>(facts.changed_ns),
             0};
  v.count = 3;
  return v;
}

std::string_view name_of(LocalIniKind kind) {
  return kind == LocalIniKind::php_ini ? "php.ini" : ".user.ini";
}

// Splits `text` into lines at line feeds; a carriage return before the line feed is dropped.
// Calls visit(line, number) for each, numbered from 1; stops at the first error it returns.
template <class Visit>
Status for_each_line(std::string_view text, Visit&& visit) {
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    KESTRO_TRY(visit(line, ++number));
  }
  return ok();
}

// Both checks call this on each line, not just the first, and it removes repeated marks as well. A
// header or directive with byte order marks in front of it is therefore still recognised.
std::string_view strip_leading_bom(std::string_view line) {
  while (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return line;
}

// The characters left out matter: '=', '/', '$', '{' and quotes make a section name fail, so a
// header such as [PATH=/srv] is refused on its characters as well as on its first word.
bool is_section_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '.' || c == '_';
}

// Only `text` is folded to upper case, so `prefix` must be given in upper case; a lower-case
// prefix letter would not match anything.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Only plain section headers such as [PHP]: no PATH or HOST section (they would reach other
// directories), nothing dynamic or ambiguous.
Status check_local_sections(std::string_view path, std::string_view text) {
  return for_each_line(text, [&](std::string_view raw, std::size_t number) -> Status {
    const std::string_view line = trim_unicode_whitespace(strip_leading_bom(raw));
    if (line.empty() || line.front() != '[') return ok();
    const std::string where = "local PHP INI " + std::string(path) + ":" + std::to_string(number);
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return Error(where + ": incomplete or dynamic section header is unsupported");
    const std::string_view name = trim_unicode_whitespace(line.substr(1, close - 1));
    const std::string_view rest = trim_unicode_whitespace(line.substr(close + 1));
    // After the closing bracket nothing but a comment may follow: "[PHP] ; note" passes, while
    // "[PHP] a=1" and "[]" are refused.
    bool bad = name.empty() || (!rest.empty() && rest.front() != ';' && rest.front() != '#');
    for (char c : name) bad = bad || !is_section_name_byte(c);
    // This compares just the first four letters, so it is broader than the two special sections:
    // [Hosting] and [paths] are refused too.
    bad = bad || (name.size() >= 4 && (starts_with_ascii_ci(name, "PATH") || starts_with_ascii_ci(name, "HOST")));
    if (bad) return Error(where + ": PATH/HOST, dynamic or ambiguous sections require an explicit operator INI");
    return ok();
  });
}

}  // namespace

// The directive name is what stands before the first '=', or the whole line when there is none,
// cut at a '[' and lowered. "Extension[] = a.so" thus becomes "extension" and is refused, while
// "extension_dir = x" passes because the whole name is compared.
Status check_no_extension_directives(std::string_view path, std::string_view text) {
  return for_each_line(text, [&](std::string_view raw, std::size_t number) -> Status {
    const std::string_view line = trim_unicode_whitespace(strip_leading_bom(raw));
    if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '[') return ok();
    std::string_view key = trim_unicode_whitespace(line.substr(0, line.find('=')));
    // An array form (extension[] = ...) names the same directive.
    if (const std::size_t bracket = key.find('['); bracket != std::string_view::npos)
      key = trim_unicode_whitespace(key.substr(0, bracket));
    std::string lower(key);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "extension" || lower == "zend_extension")
      return Error("local PHP INI " + std::string(path) + ":" + std::to_string(number) +
                   ": extension and zend_extension are not allowed; load extensions through the operator INI");
    return ok();
  });
}

// The cast is unchecked, so a cache handed to this function must hold LocalIniFile objects under
// these keys. A miss stays a null pointer through the cast.
std::shared_ptr<const LocalIniFile> ini_cache_get(BoundedCache& cache, std::string_view key,
                                                  const CacheValidator& validator) {
  return std::static_pointer_cast<const LocalIniFile>(cache.get(key, validator));
}

void ini_cache_insert(BoundedCache& cache, std::string key, const CacheValidator& validator,
                      std::shared_ptr<const LocalIniFile> value, std::uint64_t cost) {
  cache.insert(std::move(key), validator, std::move(value), cost);
}

// A missing file is a normal result and comes back as an empty optional; other failures are
// errors. The entry is looked at twice, by name before opening and through the handle afterwards.
Result<std::optional<FileHandle>> open_local_ini(const DirectoryHandle& directory, std::string_view name) {
  auto facts = platform::entry_facts_at(directory, name);
  if (!facts) {
    if (facts.error().os_code() == ENOENT) return std::optional<FileHandle>();
    return std::move(facts).error();
  }
  if (facts->kind != FileKind::regular) return Error("local PHP INI must be an ordinary nonsymlink file");
  auto opened = open_file_at(directory, name);
  if (!opened) {
    // Replaced by a link between the two looks.
    if (opened.error().os_code() == ELOOP) return Error("opened local PHP INI is not an ordinary file");
    return std::move(opened).error();
  }
  FileHandle file = std::move(*opened);
  // The name may have been given to another entry since the first look. Asking the handle
  // describes the very file that will be read.
  const FileFacts now = KESTRO_TRY(file_facts(file));
  if (now.kind != FileKind::regular) return Error("opened local PHP INI is not an ordinary file");
  return std::optional<FileHandle>(std::move(file));
}

// Takes over the handle and closes it once the bytes are in. The facts from before and after the
// read must agree before the text is examined, and a result exists only when every check has
// passed, so a caller can cache it without looking at the text again.
Result<std::shared_ptr<const LocalIniFile>> read_local_php_ini(FileHandle file, std::string path, LocalIniKind kind) {
  const FileFacts before = KESTRO_TRY(file_facts(file));
  if (before.size > kMaxLocalIniBytes) return Error("local PHP INI exceeds 64 KiB");
  // One byte beyond the limit is requested so that a file that grew after the size check shows up
  // as too long instead of being cut at the limit unnoticed.
  auto read = read_up_to(file, kMaxLocalIniBytes + 1);
  if (!read) return std::move(read).error().context("local PHP INI must be UTF-8");
  std::string text = std::move(*read);
  if (!is_valid_utf8(text))
    return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data).context("local PHP INI must be UTF-8");
  // NUL is valid UTF-8, so the check above lets it through and it needs a test of its own.
  if (text.size() > kMaxLocalIniBytes || text.find('\0') != std::string::npos)
    return Error("local PHP INI is oversized or contains NUL", ErrorKind::invalid_data);
  const FileFacts after = KESTRO_TRY(file_facts(file));
  file.reset();
  if (text.size() != before.size || after.size != before.size || after.modified_ns != before.modified_ns ||
      after.changed_ns != before.changed_ns)
    return Error("local PHP INI changed while reading; retry after the edit completes");
  KESTRO_TRY(check_local_sections(path, text));
  // A .user.ini may contain such a line and still be accepted here; its text is not among those
  // join_ini_texts puts into the worker's configuration.
  if (kind == LocalIniKind::php_ini) KESTRO_TRY(check_no_extension_directives(path, text));
  auto out = std::make_shared<LocalIniFile>();
  // The digest has to be taken before the text is moved into the object.
  out->sha256 = sha256(text);
  out->path = std::move(path);
  out->text = std::move(text);
  out->kind = kind;
  return std::shared_ptr<const LocalIniFile>(std::move(out));
}

namespace {

// The components of a script path below the root (directories, then the script), checked.
Result<std::vector<std::string_view>> script_components(std::string_view script) {
  // The two-byte view makes NUL part of the searched set along with the backslash. A leading slash
  // would make the path absolute, which has no meaning below a root.
  if (script.size() > kMaxScriptPathBytes ||
      script.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos || script.starts_with('/'))
    return Error("invalid local PHP script-relative path");
  std::vector<std::string_view> components;
  for (std::size_t at = 0;;) {
    // Empty pieces are kept on purpose so that the loop below can refuse them: "a//b" gives "a",
    // "" and "b", and an empty script gives a single empty piece.
    const std::size_t slash = script.find('/', at);
    components.push_back(script.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // The components a path parser keeps: a leading "." and any ".." leave the root.
  for (std::size_t i = 0; i < components.size(); ++i)
    if (components[i] == ".." || (i == 0 && components[i] == "."))
      return Error("local PHP configuration cannot leave its site root");
  if (components.size() > kMaxComponents) return Error("local PHP path is empty or exceeds 32 directory levels");
  for (std::string_view c : components)
    if (c.empty() || c == "." || c == "..") return Error("local PHP path is empty or exceeds 32 directory levels");
  return components;
}

}  // namespace

// Gives the key find_local_php_ini computes when it meets no INI file, without touching the file
// system. The script path goes through the same checks, but whether its directories exist is not
// looked at. The two functions must keep the same tag and the same form of `directory`.
Result<LocalIniProfile> local_ini_profile_without_files(std::string_view script) {
  if (auto checked = script_components(script); !checked) return std::move(checked).error();
  // The key of the empty chain: the tag alone.
  static const std::string empty_key = [] {
    Sha256 hash;
    hash.update(kProfileTag);
    return to_hex(hash.finish());
  }();
  LocalIniProfile profile;
  const std::size_t slash = script.rfind('/');
  if (slash != std::string_view::npos) profile.directory.assign(script.substr(0, slash));
  profile.key = empty_key;
  return profile;
}

// Walks from the root to the script's directory, php.ini before .user.ini at each level, and feeds
// the path and digest of each file found into the hash. The key depends on nothing else:
// "blog/index.php" and "shop/index.php" share one key while INI files exist just at the root,
// although their `directory` values differ. The script itself is not opened.
Result<LocalIniProfile> find_local_php_ini(BoundedCache& cache, const DirectoryHandle& root, std::string_view script) {
  const std::vector<std::string_view> components = KESTRO_TRY(script_components(script));
  LocalIniProfile profile;
  Sha256 hash;
  hash.update(kProfileTag);
  std::string prefix;
  std::uint64_t chain = 0;
  DirectoryHandle opened;  // the current directory below the root
  const std::size_t levels = components.size() - 1;
  for (std::size_t level = 0; level <= levels; ++level) {
    const DirectoryHandle& current = level == 0 ? root : opened;
    for (LocalIniKind kind : {LocalIniKind::php_ini, LocalIniKind::user_ini}) {
      auto handle = KESTRO_TRY(open_local_ini(current, name_of(kind)));
      if (!handle) continue;
      const FileFacts facts = KESTRO_TRY(file_facts(*handle));
      if (facts.size > kMaxLocalIniBytes) return Error("local PHP INI exceeds 64 KiB");
      std::string path = prefix + std::string(name_of(kind));
      const CacheValidator validator = validator_of(facts);
      // The cache key is the path relative to the root, so two sites must not share one cache:
      // both would store their root file as "php.ini".
      std::shared_ptr<const LocalIniFile> file = ini_cache_get(cache, path, validator);
      if (!file) {
        file = KESTRO_TRY(read_local_php_ini(std::move(*handle), path, kind));
        ini_cache_insert(cache, path, validator, file, file->text.size() + 512);
      }
      // The 2 stands for the line feeds that join_ini_texts puts around a php.ini. A .user.ini
      // counts towards the limit without them: a php.ini of 100 bytes and a .user.ini of 50 make
      // 152.
      chain += file->text.size() + (kind == LocalIniKind::php_ini ? 2 : 0);
      if (chain > kMaxLocalIniBytes) return Error("local PHP configuration chain exceeds 64 KiB");
      // The length goes in front of the path as eight bytes, lowest first, whatever the machine's
      // byte order. "php.ini" gives 7 and seven zeros. It marks where the path ends and the digest
      // begins, so different chains cannot run together into the same input.
      std::uint8_t length[8];
      for (int i = 0; i < 8; ++i)
        length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(path.size()) >> (8 * i));
      hash.update(std::span<const std::uint8_t>(length, 8));
      hash.update(path);
      hash.update(std::span<const std::uint8_t>(file->sha256.data(), file->sha256.size()));
      profile.files.push_back(std::move(file));
    }
    if (level == levels) break;
    const std::string_view name = components[level];
    const FileFacts facts = KESTRO_TRY(platform::entry_facts_at(current, name));
    if (facts.kind != FileKind::directory) return Error("local PHP INI directory must be a real nonsymlink directory");
    // `current` may refer to `opened` itself, so the child is opened into a separate handle before
    // the assignment replaces its parent.
    DirectoryHandle next = KESTRO_TRY(open_directory_at(current, name));
    opened = std::move(next);
    prefix.append(name);
    prefix.push_back('/');
  }
  // "blog/a/" becomes "blog/a", the form local_ini_profile_without_files cuts from the script; for
  // a script at the root it stays empty.
  if (!prefix.empty()) prefix.pop_back();
  profile.directory = std::move(prefix);
  profile.key = to_hex(hash.finish());
  return profile;
}

// No php.ini in the chain gives an empty optional, whereas an empty php.ini gives two line feeds.
// Files follow each other from the root downwards, so a deeper directory's setting comes later and
// overrides the earlier one.
std::optional<std::string> join_ini_texts(const LocalIniProfile& profile) {
  std::optional<std::string> out;
  for (const auto& file : profile.files) {
    if (file->kind != LocalIniKind::php_ini) continue;
    std::string_view text = file->text;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!out) out.emplace();
    // The surrounding line feeds keep a last line without its own line end from merging with the
    // first line of the next file.
    out->push_back('\n');
    out->append(text);
    out->push_back('\n');
  }
  return out;
}

Result<std::optional<std::shared_ptr<const LocalIniFile>>> read_root_php_ini(const DirectoryHandle& directory) {
  auto handle = KESTRO_TRY(open_local_ini(directory, "php.ini"));
  if (!handle) return std::optional<std::shared_ptr<const LocalIniFile>>();
  auto file = KESTRO_TRY(read_local_php_ini(std::move(*handle), "php.ini", LocalIniKind::php_ini));
  return std::optional<std::shared_ptr<const LocalIniFile>>(std::move(file));
}

}  // namespace kestro::php_worker

// The install root, private directories and files, and the quiet removal of directory trees.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/utf8.hpp"
#include "php_runtime/php_runtime.hpp"

namespace kestro {

namespace {

// A path cut into the path of its parent and its last component. "." components are dropped
// (as "/a/./b" is "/a/b"); ".." stays a component of its own.
struct SplitPath {
  std::vector<std::string_view> parent_components;
  std::string parent;  // absolute when the path is; "" for a one-component relative path
  std::string name;
};

// nullopt when the path has no parent ("/", "", ".").
std::optional<SplitPath> split_parent(std::string_view path) {
  std::vector<std::string_view> components;
  for (std::string_view part : path_components(path))
    if (part != ".") components.push_back(part);
  if (components.empty()) return std::nullopt;
  SplitPath out;
  out.name = std::string(components.back());
  components.pop_back();
  const bool absolute = path.starts_with('/');
  for (std::string_view part : components) {
    if (absolute || !out.parent.empty()) out.parent += '/';
    out.parent += part;
  }
  if (absolute && out.parent.empty()) out.parent = "/";
  out.parent_components = std::move(components);
  return out;
}

Result<FileHandle> open_entry_itself(const FileHandle& directory, const char* name) {
  const int fd = ::openat(directory.fd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  return FileHandle(fd);
}

// Opens "/" and each of `components` below it without following a link; each must be a real
// directory ("`product` install parent must be a real directory"). Returns the last one.
Result<DirectoryHandle> open_real_directory_chain(const std::vector<std::string_view>& components,
                                                  std::string_view product) {
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Error::last_os_error();
  DirectoryHandle current(root);
  for (std::string_view part : components) {
    FileHandle next = KESTRO_TRY(open_entry_itself(current, std::string(part).c_str()));
    if (KESTRO_TRY(file_facts(next)).kind != FileKind::directory)
      return Error(std::string(product) + " install parent must be a real directory");
    current = std::move(next);
  }
  return current;
}

// ---------------------------------------------------------------------------------------------
// Quiet removal

// Deeper trees are left where they are (each level holds one descriptor).
constexpr int kMaxRemovalDepth = 256;

std::vector<std::string> entry_names(const DirectoryHandle& directory) {
  std::vector<std::string> names;
  const int fd = ::openat(directory.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Opens the directory `name` of `parent` itself (never through a link) and gives its owner
// read, write and search permission through that descriptor, so that it can be emptied.
FileHandle open_for_emptying(const FileHandle& parent, const char* name, mode_t mode) {
  const int fd = ::openat(parent.fd(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FileHandle();
  FileHandle handle(fd);
  if ((mode & S_IRWXU) != S_IRWXU) {
    // An O_PATH descriptor takes no fchmod; its /proc link names this very directory.
    const std::string self = "/proc/self/fd/" + std::to_string(handle.fd());
    ::chmod(self.c_str(), (mode & 07777) | S_IRWXU);
  }
  return handle;
}

// Removes the entry `name` of `parent`: a real directory after emptying it, anything else
// (files, links, special files) as an entry. Mount points are never entered.
void remove_entry_quietly(const FileHandle& parent, const std::string& name, int depth, bool top) {
  struct statx st {};
  if (::statx(parent.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE, &st) != 0) return;
  const bool directory = S_ISDIR(st.stx_mode);
  const bool mount_root =
      (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (!directory) {
    // The tree's own path must name a directory; entries inside it go whatever they are.
    if (!top) ::unlinkat(parent.fd(), name.c_str(), 0);
    return;
  }
  if (!mount_root && depth < kMaxRemovalDepth) {
    FileHandle handle = open_for_emptying(parent, name.c_str(), st.stx_mode);
    if (handle) {
      for (const std::string& child : entry_names(handle)) remove_entry_quietly(handle, child, depth + 1, false);
    }
  }
  ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Install root

bool install_root_text_allowed(std::string_view root) {
  if (!root.starts_with('/') || !is_valid_utf8(root)) return false;
  // Line breaks and quotes would break the generated INI and JSON lines that carry the root, and
  // PHP expands "${NAME}" inside quoted INI values.
  if (root.find_first_of(std::string_view("\0\n\r\";", 5)) != std::string_view::npos) return false;
  return root.find("${") == std::string_view::npos;
}

Result<std::string> prepare_install_root(const std::string& root) { return prepare_private_install_root(root, "PHP"); }

Result<std::string> prepare_private_install_root(const std::string& root, std::string_view product) {
  const std::string root_not_real = std::string(product) + " install root must be a real directory";
  if (!install_root_text_allowed(root))
    return Error(std::string(product) + " install root must be an absolute trusted Unicode path");
  const std::optional<SplitPath> split = split_parent(root);
  if (!split) return Error(std::string(product) + " install root has no parent");
  const DirectoryHandle parent = KESTRO_TRY(open_real_directory_chain(split->parent_components, product));

  // Looked up with links followed: a missing root (a dangling link too) is to be created.
  struct stat st {};
  if (::fstatat(parent.fd(), split->name.c_str(), &st, 0) != 0) KESTRO_TRY(create_private_directory(root));

  const FileHandle found = KESTRO_TRY(open_entry_itself(parent, split->name.c_str()));
  const FileFacts facts = KESTRO_TRY(file_facts(found));
  if (facts.kind != FileKind::directory) return Error(root_not_real);

  KESTRO_TRY(platform::secure_private_path(root, true));
  // The root as the attestation opened it must be the directory looked at above: a root swapped
  // in between is refused, not reported.
  const FileHandle attested = KESTRO_TRY(platform::open_private_path(root));
  if (KESTRO_TRY(file_facts(attested)).identity != facts.identity) return Error(root_not_real);
  return final_path(attested);
}

Result<DirectoryHandle> create_private_directory(const std::string& path) {
  const std::optional<SplitPath> split = split_parent(path);
  if (!split) return Error("private directory has no parent");
  const DirectoryHandle parent = KESTRO_TRY(platform::open_trusted_directory(split->parent));
  return platform::create_private_directory_at(parent, split->name);
}

Result<FileHandle> create_new_private_file(const std::string& path) {
  const std::optional<SplitPath> split = split_parent(path);
  if (!split) return Error("private file has no parent");
  const DirectoryHandle parent = KESTRO_TRY(platform::open_trusted_directory(split->parent));
  const int fd = ::openat(parent.fd(), split->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::last_os_error();
  FileHandle file(fd);
  KESTRO_TRY(platform::secure_private_handle(file));
  return file;
}

Status write_new_private_file(const std::string& path, std::string_view bytes) {
  if (!split_parent(path)) return Error("private file has no parent");
  return platform::write_file_durably(path, bytes, 0600);
}

void remove_dir_tree_quietly(const std::string& path) {
  const std::optional<SplitPath> split = split_parent(path);
  if (!split || split->name == "..") return;
  const int fd = ::open(split->parent.empty() ? "." : split->parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  remove_entry_quietly(FileHandle(fd), split->name, 0, true);
}

}  // namespace kestro

// Site-root confinement: every lookup and open of a site file starts at the site's root directory
// handle and cannot leave it; a per-request memo lets one file be opened once; and proofs from the
// kernel's own view of an opened file that it lies below the root, kept for a file the confined
// open finds unchanged (it is opened every time: nothing found by path alone stands in for it).
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/lookup.hpp"
#include "request/pipeline.hpp"

namespace kestro {

namespace {

Error leaves_site_root() { return Error("opened document leaves site root", ErrorKind::permission_denied); }

// The kernel answers /proc/self/fd/N for paths up to a page; a longer one cannot be proven.
constexpr size_t final_path_bound = 32768;

}  // namespace

Result<OpenedFile> open_site_file(const DirectoryHandle& root, std::string_view relative, bool for_reading) {
  return open_file_beneath(root, relative, for_reading);
}

std::optional<FileFacts> stat_site_path(LookupMemo& memo, const DirectoryHandle& root, std::string_view relative) {
  std::lock_guard guard(memo.lock_);
  if (memo.slot_ && memo.slot_->path == relative) return memo.slot_->facts;

  LookupMemo::Slot slot;
  slot.path.assign(relative);
  if (relative.empty()) {
    if (auto facts = file_facts(root)) slot.facts = *facts;
  } else if (auto opened = open_site_file(root, relative, false)) {
    // Made ready for reading by whoever takes the handle and reads through it.
    slot.facts = opened->facts;
    slot.handle = std::move(opened->handle);
    slot.nonblocking = opened->nonblocking;
  } else if (opened.error().kind() != ErrorKind::not_found) {
    // Directories, and whatever else cannot be opened for reading, are looked up by name.
    if (auto facts = file_facts_beneath(root, relative)) slot.facts = *facts;
  }
  memo.slot_ = std::move(slot);
  return memo.slot_->facts;
}

Result<OpenedFile> open_site_file_memo(LookupMemo& memo, const DirectoryHandle& root, std::string_view relative,
                                       bool for_reading) {
  {
    std::lock_guard guard(memo.lock_);
    if (memo.slot_ && memo.slot_->path == relative && memo.slot_->facts && memo.slot_->handle) {
      OpenedFile taken{std::move(memo.slot_->handle), *memo.slot_->facts, memo.slot_->nonblocking};
      memo.slot_.reset();
      return taken;
    }
  }
  return open_site_file(root, relative, for_reading);
}

bool path_has_symlink(const DirectoryHandle& root, std::string_view request_path) {
  // One step per piece from the directory reached so far, so a deep path costs one lookup per
  // piece. A failed lookup ends the walk: every longer prefix runs through it and fails as well.
  FileHandle current;
  std::string prefix;
  for (std::string_view piece : path_components(request_path)) {
    if (!prefix.empty()) prefix.push_back('/');
    prefix.append(piece);
    const DirectoryHandle& from = current ? current : root;
    // ".." may lead back above the directory reached so far; resolve the whole prefix instead.
    auto next = piece == ".." ? open_beneath(root, prefix, O_PATH) : open_beneath(from, piece, O_PATH | O_NOFOLLOW);
    if (!next) return false;
    auto facts = file_facts(*next);
    if (!facts) return false;
    if (facts->kind == FileKind::symlink) return true;
    current = std::move(*next);
  }
  return false;
}

bool symlink_rule_refuses(std::span<const FollowSymlinks> chain, const DirectoryHandle& root,
                          std::string_view request_path) {
  for (FollowSymlinks setting : chain)
    if (setting == FollowSymlinks::off) return path_has_symlink(root, request_path);
  return false;
}

bool path_has_symlink(const SiteEntry& site, std::string_view request_path) {
  return path_has_symlink(site.root_dir, request_path);
}

Result<std::string> resolve_php_script_path(std::string_view canonical_root, std::string_view script) {
  std::string joined(canonical_root);
  joined.push_back('/');
  joined.append(script);
  std::string resolved = KESTRO_TRY(canonical_path(joined));
  if (!path_within(resolved, canonical_root)) return Error("PHP path leaves site root", ErrorKind::permission_denied);
  return resolved;
}

namespace {

// The next non-empty '/'-separated component of `path` from `at` on (empty: none left); `at`
// moves past it.
std::string_view next_piece(std::string_view path, size_t& at) noexcept {
  while (at < path.size() && path[at] == '/') ++at;
  const size_t start = at;
  while (at < path.size() && path[at] != '/') ++at;
  return path.substr(start, at - start);
}

// open_confined_document against the canonical root path `root`, with the facts read from
// `handle`.
Result<ConfinedDocument> confine_below(const FileHandle& handle, const FileFacts& facts, const std::string& root) {
  if (facts.links == 0) return Error("opened Windows document is pending deletion", ErrorKind::not_found);

  auto final = final_path(handle);
  if (!final) {
    if (final.error().os_code() == ENAMETOOLONG)
      return Error("opened Windows document path exceeds bound", ErrorKind::invalid_data);
    return std::move(final).error();
  }
  if (final->size() >= final_path_bound)
    return Error("opened Windows document path exceeds bound", ErrorKind::invalid_data);
  if (final->empty() || final->front() != '/') return leaves_site_root();
  if (final->size() < root.size()) return leaves_site_root();
  if (root.size() >= (size_t{1} << 31)) return Error("Windows site-root path is oversized", ErrorKind::invalid_data);
  // Whole components, byte for byte: "/srv/www2/x" is not below "/srv/www".
  if (!path_within(*final, root)) return leaves_site_root();

  // The final path's components past as many as the root has, joined by '/': walked in place,
  // with no list of either path's components.
  size_t root_count = 0;
  for (size_t at = 0; !next_piece(root, at).empty();) ++root_count;
  ConfinedDocument document;
  document.below_root.reserve(final->size());
  size_t at = 0;
  for (size_t skipped = 0; skipped < root_count && !next_piece(*final, at).empty();) ++skipped;
  for (std::string_view piece = next_piece(*final, at); !piece.empty(); piece = next_piece(*final, at)) {
    if (!document.below_root.empty()) document.below_root.push_back('/');
    document.below_root.append(piece);
  }
  document.final_path = std::move(*final);
  return document;
}

}  // namespace

Result<ConfinedDocument> open_confined_document(const FileHandle& handle, std::string_view root_path) {
  const std::string root = KESTRO_TRY(canonical_path(std::string(root_path)));
  const FileFacts facts = KESTRO_TRY(file_facts(handle));
  return confine_below(handle, facts, root);
}

struct CanonicalRootMemo {
  std::mutex lock;
  std::shared_ptr<const std::string> text;  // null until first resolved
  std::int64_t until = 0;                   // steady-clock nanoseconds
};

DocumentProofs new_document_proofs(const std::string& root_path) {
  return DocumentProofs{new_bounded_cache(document_proofs_max_bytes, document_proofs_max_entries), root_path,
                        std::make_shared<CanonicalRootMemo>()};
}

namespace {

// A proof kept with the time it stops counting.
struct Proof {
  ConfinedDocument document;
  std::int64_t until = 0;
};

// What a proof is kept for: the file's identity, size and times.
CacheValidator proof_validator(const FileFacts& facts) noexcept {
  return CacheValidator{{facts.identity.device, facts.identity.inode, facts.size,
                         static_cast<std::uint64_t>(facts.modified_ns), static_cast<std::uint64_t>(facts.changed_ns)},
                        5};
}

std::int64_t steady_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The proof kept for `relative` and these very facts, while it counts at `now`; null otherwise.
std::shared_ptr<const ConfinedDocument> kept_proof(const DocumentProofs& proofs, std::string_view relative,
                                                   std::size_t hash, const FileFacts& facts, std::int64_t now) {
  if (!proofs.cache || facts.links == 0) return nullptr;
  auto kept = std::static_pointer_cast<const Proof>(proofs.cache->get(relative, hash, proof_validator(facts)));
  if (!kept || now >= kept->until) return nullptr;
  return std::shared_ptr<const ConfinedDocument>(kept, &kept->document);
}

// The canonical form of the proofs' root path and the time it stops counting: the one resolved
// within document_proof_ns when there is one, else resolved now (and kept).
struct CanonicalRoot {
  std::shared_ptr<const std::string> text;
  std::int64_t until = 0;
};
Result<CanonicalRoot> canonical_root(const DocumentProofs& proofs, std::int64_t now) {
  if (proofs.canonical_root) {
    std::lock_guard guard(proofs.canonical_root->lock);
    if (proofs.canonical_root->text && now < proofs.canonical_root->until)
      return CanonicalRoot{proofs.canonical_root->text, proofs.canonical_root->until};
  }
  CanonicalRoot resolved{std::make_shared<const std::string>(KESTRO_TRY(canonical_path(proofs.root_path))),
                         now + document_proof_ns};
  if (proofs.canonical_root) {
    std::lock_guard guard(proofs.canonical_root->lock);
    proofs.canonical_root->text = resolved.text;
    proofs.canonical_root->until = resolved.until;
  }
  return resolved;
}

}  // namespace

Result<std::shared_ptr<const ConfinedDocument>> prove_confined_document(const DocumentProofs& proofs,
                                                                        std::string_view relative,
                                                                        const OpenedFile& file) {
  const std::int64_t now = steady_now_ns();
  const std::size_t hash = BoundedCache::key_hash(relative);
  if (auto kept = kept_proof(proofs, relative, hash, file.facts, now)) return kept;
  // A proof counts no longer than the root's canonical form it was made against. The facts are
  // those the open read from the handle, as for a kept proof.
  const CanonicalRoot root = KESTRO_TRY(canonical_root(proofs, now));
  auto proof = std::make_shared<const Proof>(Proof{KESTRO_TRY(confine_below(file.handle, file.facts, *root.text)), root.until});
  if (proofs.cache) {
    const std::uint64_t cost = relative.size() + proof->document.final_path.size() + proof->document.below_root.size() + 128;
    proofs.cache->insert(std::string(relative), hash, proof_validator(file.facts), proof, cost);
  }
  return std::shared_ptr<const ConfinedDocument>(proof, &proof->document);
}

}  // namespace kestro

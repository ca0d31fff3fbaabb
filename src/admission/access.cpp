// The access check: a request target's host rules (Order, Allow, Deny), its Require rules with
// their Files sections, the merged AuthType, AuthName and AuthUserFile, and Basic authentication
// against the password file on the blocking pool.
#include <boost/asio/use_awaitable.hpp>

#include "admission/protection.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

// Top-level and Files-section "Require all denied" lines are kept apart from the Require list by
// the parser; in a group they stand for this node.
const Requirement kAllDenied(Requirement::Kind::AllDenied);

bool host_list_matches(const std::vector<AddressEntry>& list, const IpAddress& client) noexcept {
  for (const AddressEntry& entry : list)
    if (address_entry_matches(entry, client)) return true;
  return false;
}

// Whether one Order/Allow/Deny block refuses the client.
bool host_block_refuses(const HostAccess& block, const IpAddress& client) noexcept {
  const bool allowed = host_list_matches(block.allow, client);
  const bool denied = host_list_matches(block.deny, client);
  return block.deny_first ? denied && !allowed : !allowed || denied;
}

void merge_auth(AuthSettings& merged, const AuthSettings& next) {
  if (next.auth_basic) merged.auth_basic = next.auth_basic;
  if (next.auth_name) merged.auth_name = next.auth_name;
  if (next.auth_user_file) merged.auth_user_file = next.auth_user_file;
}

}  // namespace

bool evaluate_requirement(const Requirement& node, const IpAddress& client,
                          std::optional<std::string_view> user) noexcept {
  using Kind = Requirement::Kind;
  switch (node.kind) {
    case Kind::AllGranted:
      return true;
    case Kind::AllDenied:
      return false;
    case Kind::Ip:
      for (const IpNetwork& network : node.networks)
        if (network_matches(network, client)) return true;
      return false;
    case Kind::User:
      if (!user) return false;
      for (const std::string& name : node.users)
        if (name == *user) return true;
      return false;
    case Kind::ValidUser:
      return user.has_value();
    case Kind::AnyOf:
      for (const Requirement& member : node.members)
        if (evaluate_requirement(member, client, user)) return true;
      return false;
    case Kind::AllOf:
      for (const Requirement& member : node.members)
        if (!evaluate_requirement(member, client, user)) return false;
      return true;
    case Kind::Not:
      return !node.members.empty() && !evaluate_requirement(node.members.front(), client, user);
    case Kind::Shared:
      return node.shared && evaluate_requirement(*node.shared, client, user);
  }
  return false;
}

bool requires_user_auth(const Requirement& node) noexcept {
  using Kind = Requirement::Kind;
  switch (node.kind) {
    case Kind::User:
    case Kind::ValidUser:
      return true;
    case Kind::AnyOf:
    case Kind::AllOf:
    case Kind::Not:
      for (const Requirement& member : node.members)
        if (requires_user_auth(member)) return true;
      return false;
    case Kind::Shared:
      return node.shared && requires_user_auth(*node.shared);
    default:
      return false;
  }
}

namespace {

AccessOutcome outcome_of(AccessOutcome::Kind kind) {
  AccessOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

}  // namespace

AccessOutcome AccessOutcome::allowed(std::optional<std::string> user) {
  AccessOutcome outcome = outcome_of(Kind::Allowed);
  outcome.user = std::move(user);
  return outcome;
}

AccessOutcome AccessOutcome::forbidden() {
  return outcome_of(Kind::Forbidden);
}

AccessOutcome AccessOutcome::unauthorized(std::string challenge) {
  AccessOutcome outcome = outcome_of(Kind::Unauthorized);
  outcome.challenge = std::move(challenge);
  return outcome;
}

AccessOutcome AccessOutcome::busy() {
  return outcome_of(Kind::Busy);
}

AccessOutcome AccessOutcome::failed(Error error) {
  AccessOutcome outcome = outcome_of(Kind::Failed);
  outcome.error.emplace(std::move(error));
  return outcome;
}

AccessAnswer access_answer(const AccessOutcome& outcome) {
  switch (outcome.kind) {
    case AccessOutcome::Kind::Unauthorized:
      return {401,
              kAuthenticationRequiredBody,
              {{"www-authenticate", outcome.challenge}, {"cache-control", "no-store"}}};
    case AccessOutcome::Kind::Busy:
      return {429, kAuthenticationBusyBody, {}};
    default:
      return {403, kForbiddenBody, {}};
  }
}

AccessWalk::AccessWalk(std::string_view path, const IpAddress& client)
    : file_name_(path.substr(path.rfind('/') + 1)), client_(client) {}

bool AccessWalk::file_matches(const FilesScope& files) {
  if (!files) return true;
  Result<bool> found = files->regex.matches(file_name_);
  if (!found) {
    settled_ = AccessOutcome::failed(std::move(found).error());
    return false;
  }
  return *found;
}

bool AccessWalk::add(const AccessFile& file) {
  if (settled_) return false;
  // 1. Host rules: the first block that refuses the client ends the check.
  for (const HostAccess& block : file.host_access) {
    if (block.files && !file_matches(block.files)) {
      if (settled_) return false;
      continue;
    }
    if (host_block_refuses(block, client_)) {
      settled_ = AccessOutcome::forbidden();
      return false;
    }
  }
  // 2. Authentication values: the directory's, then those of each matching Files section.
  merge_auth(auth_, file.auth_settings);
  for (const FilesAuth& section : file.files_auth) {
    if (file_matches(section.files)) merge_auth(auth_, section.settings);
    if (settled_) return false;
  }
  // 3. Require groups: the rules outside Files sections, then those of the matching sections.
  return add_group(file, false) && add_group(file, true);
}

bool AccessWalk::add_group(const AccessFile& file, bool scoped) {
  const std::size_t start = members_.size();
  for (const ScopedRequirement& entry : file.requirements) {
    if (static_cast<bool>(entry.files) != scoped) continue;
    if (scoped && !file_matches(entry.files)) {
      if (settled_) return false;
      continue;
    }
    members_.push_back(&entry.requirement);
  }
  if (!scoped && file.deny_all) members_.push_back(&kAllDenied);
  if (scoped) {
    for (const FilesScope& files : file.denied_files) {
      if (file_matches(files)) {
        members_.push_back(&kAllDenied);
        break;  // one all-denied member decides as much as several
      }
      if (settled_) return false;
    }
  }
  if (members_.size() > start) group_ends_.push_back(members_.size());
  return true;
}

bool AccessWalk::groups_hold(std::optional<std::string_view> user) const noexcept {
  std::size_t begin = 0;
  for (std::size_t end : group_ends_) {
    bool any = false;
    for (std::size_t i = begin; i < end && !any; ++i) any = evaluate_requirement(*members_[i], client_, user);
    if (!any) return false;
    begin = end;
  }
  return true;
}

bool AccessWalk::asks_for_user() const noexcept {
  for (const Requirement* member : members_)
    if (requires_user_auth(*member)) return true;
  return false;
}

asio::awaitable<AccessOutcome> check_access(AccessWalk walk, AccessRequest request,
                                            std::shared_ptr<TrySemaphore> auth_permits,
                                            asio::any_io_executor blocking_pool) {
  if (walk.settled()) co_return *walk.settled();
  if (!walk.has_groups() || walk.groups_hold(std::nullopt)) co_return AccessOutcome::allowed();
  if (!walk.asks_for_user()) co_return AccessOutcome::forbidden();

  const AuthSettings& auth = walk.auth();
  if (!auth.auth_basic.value_or(false))
    co_return AccessOutcome::failed(Error("user requirement needs AuthType Basic", ErrorKind::invalid_input));
  if (!auth.auth_name) co_return AccessOutcome::failed(Error("AuthName required", ErrorKind::invalid_input));
  std::string challenge = basic_challenge(*auth.auth_name);
  // Passwords never cross a network in the clear: a plain-HTTP client that is not local is
  // refused before its credentials are read.
  if (!may_send_credentials(request.tls, request.peer)) co_return AccessOutcome::forbidden();

  std::optional<BasicCredentials> credentials = parse_basic_authorization(request.authorization);
  if (!credentials) co_return AccessOutcome::unauthorized(std::move(challenge));
  if (!auth.auth_user_file)
    co_return AccessOutcome::failed(Error("AuthUserFile required", ErrorKind::invalid_input));

  // The permit is taken before the password file's path is resolved: resolving it touches the
  // file system, which the attempt does on the blocking pool, and the four permits bound all of
  // that work.
  std::optional<AuthPermit> permit = AuthPermit::try_take(std::move(auth_permits));
  if (!permit) co_return AccessOutcome::busy();
  std::string user = credentials->user;
  AuthAttempt attempt(*auth.auth_user_file, std::move(*credentials), std::move(*permit),
                      std::optional<std::string>(request.document_root));
  Result<bool> verified = co_await run_auth_attempt(std::move(blocking_pool), std::move(attempt));
  if (!verified) co_return AccessOutcome::failed(std::move(verified).error());
  if (!*verified) co_return AccessOutcome::unauthorized(std::move(challenge));
  if (!walk.groups_hold(user)) co_return AccessOutcome::forbidden();
  co_return AccessOutcome::allowed(std::move(user));
}

}  // namespace kestro

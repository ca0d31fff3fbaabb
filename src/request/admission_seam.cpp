// Where the admission controller and the directory access checks join the pipeline: the request
// gate with the permit that rides on the response body, and the access check of a directory
// chain with its password check on the blocking pool.
#include <algorithm>
#include <array>
#include <boost/beast/http/field.hpp>

#include "request/pipeline.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;

// A response body that holds its request's admission permit until the body ends, fails or is
// dropped. Frames pass through unchanged.
class PermitBody final : public ResponseBody, public block_pool::Pooled {
 public:
  PermitBody(std::unique_ptr<ResponseBody> inner, RequestPermit permit) noexcept
      : inner_(std::move(inner)), permit_(std::move(permit)) {}

  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    Result<std::optional<BodyFrame>> frame = co_await inner_->next_frame();
    note(frame);
    co_return std::move(frame);
  }
  std::optional<Result<std::optional<BodyFrame>>> ready_frame() override {
    std::optional<Result<std::optional<BodyFrame>>> frame = inner_->ready_frame();
    if (frame) note(*frame);
    return frame;
  }
  bool is_end_stream() const noexcept override { return inner_->is_end_stream(); }
  SizeHint size_hint() const noexcept override { return inner_->size_hint(); }
  void framed(const ResponseFraming& framing) noexcept override { inner_->framed(framing); }

 private:
  // The permit goes with the body's end or failure. The frame is only looked at, not moved.
  void note(const Result<std::optional<BodyFrame>>& frame) {
    if (!frame || !*frame || inner_->is_end_stream()) permit_.release();
  }

  std::unique_ptr<ResponseBody> inner_;
  RequestPermit permit_;
};

// A failed check fails the request (500, the error logged, never shown).
Result<AccessDecision> access_decision(AccessOutcome outcome) {
  AccessDecision decision;
  switch (outcome.kind) {
    case AccessOutcome::Kind::Allowed:
      decision.user = std::move(outcome.user);
      break;
    case AccessOutcome::Kind::Failed:
      return outcome.error ? std::move(*outcome.error) : Error("access check failed");
    case AccessOutcome::Kind::Forbidden:
      decision.kind = AccessDecision::Kind::forbidden;
      break;
    case AccessOutcome::Kind::Unauthorized:
      decision.kind = AccessDecision::Kind::challenge;
      decision.challenge = std::move(outcome.challenge);
      break;
    case AccessOutcome::Kind::Busy:
      decision.kind = AccessDecision::Kind::busy;
      break;
  }
  return decision;
}

AdmissionOutcome admission_outcome(AdmissionDecision decision, const HttpRequest& request) {
  if (auto* rejection = std::get_if<AdmissionRejection>(&decision))
    return admission_rejection_response(*rejection, request.is_head());
  return std::get<RequestPermit>(std::move(decision));
}

// The decoded path is only needed to pick a route.
std::string admission_route_path(Protection& protection, const HttpRequest& request) {
  if (protection_settings(protection).routes.empty()) return {};
  return protection_route_path(request);
}

}  // namespace

std::optional<AdmissionOutcome> admission_at_once(const Generation& generation, const IpAddress& client,
                                                  const HttpRequest& request) {
  if (!generation.protection) return AdmissionOutcome(RequestPermit{});
  Protection& protection = *generation.protection;
  std::optional<AdmissionDecision> decision =
      try_admit_request(protection, client.canonical(), admission_route_path(protection, request));
  if (!decision) return std::nullopt;
  return admission_outcome(std::move(*decision), request);
}

Step<AdmissionOutcome> admission_gate(const Generation& generation, const IpAddress& client,
                                                        const HttpRequest& request) {
  if (std::optional<AdmissionOutcome> at_once = admission_at_once(generation, client, request))
    co_return std::move(*at_once);
  Protection& protection = *generation.protection;
  const std::string route_path = admission_route_path(protection, request);
  co_return admission_outcome(co_await wait_for(admit_request(protection, client.canonical(), route_path)), request);
}

HttpResponse admission_rejection_response(const AdmissionRejection& rejection, bool head) {
  HttpResponse response = constant_text_response(rejection.status, kAdmissionRejectedBody);
  for (const RejectionHeader& header : admission_rejection_headers(rejection))
    response.head.set(header.name, header.value);
  if (head) response.body.reset();
  return response;
}

std::unique_ptr<ResponseBody> wrap_permit_body(std::unique_ptr<ResponseBody> body, RequestPermit permit) {
  if (!permit.held() || !body || body->is_end_stream()) return body;  // the permit goes with this frame
  return std::make_unique<PermitBody>(std::move(body), std::move(permit));
}

namespace {

// The walk over the chain's host and Files rules, its patterns drawing on `budget`.
AccessWalk budgeted_walk(const DirectoryChain& chain, std::string_view path, const HttpRequest& request,
                         MatchBudget* budget) {
  const MatchBudgetScope scope(budget);
  return walk_access_chain(chain, path, request.connection.client_ip.canonical());
}

}  // namespace

std::optional<Result<AccessDecision>> access_without_credentials(const DirectoryChain& chain, std::string_view path,
                                                                 const HttpRequest& request, MatchBudget* budget) {
  // A chain without access files (most sites have none) restricts nothing: the walk over it
  // would settle on nothing and hold no group.
  if (std::none_of(chain.begin(), chain.end(), [](const ChainEntry& level) { return level.access_file != nullptr; }))
    return Result<AccessDecision>(AccessDecision{});
  // On the event loop: patterns that match too long leave the walk to check_directory_access,
  // which does it again on the blocking pool.
  const auto walk_chain = [&chain, path, &request, budget] { return budgeted_walk(chain, path, request, budget); };
  std::optional<AccessWalk> walked = try_file_work_inline(walk_chain);
  if (!walked) return std::nullopt;
  AccessWalk& walk = *walked;
  if (walk.settled()) return access_decision(*walk.settled());
  if (!walk.has_groups() || walk.groups_hold(std::nullopt)) return Result<AccessDecision>(AccessDecision{});
  return std::nullopt;
}

Step<Result<AccessDecision>> check_directory_access(const Generation& generation,
                                                                      const SiteEntry& site,
                                                                      const DirectoryChain& chain,
                                                                      std::string_view path,
                                                                      const HttpRequest& request,
                                                                      BlockingPool& blocking, MatchBudget* budget) {
  const auto walk_chain = [&chain, path, &request, budget] { return budgeted_walk(chain, path, request, budget); };
  std::optional<AccessWalk> walked = try_file_work_inline(walk_chain);
  if (!walked) walked.emplace(co_await wait_for(run_blocking(blocking, walk_chain)));
  AccessWalk& walk = *walked;
  // Most targets are restricted by nothing, or by host rules alone: no credentials are read.
  if (walk.settled()) co_return access_decision(*walk.settled());
  if (!walk.has_groups() || walk.groups_hold(std::nullopt)) co_return AccessDecision{};
  if (!generation.auth_permits) co_return Error("no authentication permits");

  // Only exactly one Authorization value is ever accepted: two are enough to tell.
  std::array<std::string_view, 2> authorization;
  std::size_t values = 0;
  for (auto [at, end] = request.fields.equal_range(http::field::authorization); at != end && values < 2; ++at)
    authorization[values++] = at->value();
  AccessRequest facts(std::span<const std::string_view>(authorization.data(), values), site.root_path,
                      request.connection.peer_addr.ip, request.connection.tls);
  co_return access_decision(
      co_await wait_for(check_access(std::move(walk), facts, generation.auth_permits, blocking.get_executor())));
}

}  // namespace kestro

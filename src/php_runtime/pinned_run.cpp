// Bounded diagnostic runs of a slot's PHP binaries.
#include "common/utf8.hpp"
#include "php_runtime/runtime_checks.hpp"
#include "platform/child_process.hpp"

namespace kestro {
namespace {

// Standard error may hold layout and nothing else: any other byte is a startup diagnostic.
bool only_layout_bytes(std::string_view text) {
  // Empty text passes, so a silent standard error is accepted; the first byte outside these five
  // ends the scan with false.
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

}  // namespace

// Forwards with the ten-second limit and the default refusal texts, so both entry points share one
// set of checks.
Result<std::string> run_pinned_php(const PinnedProgram& program, const std::vector<std::string>& args,
                                   const std::string& run_dir, std::optional<std::string_view> payload) {
  return run_pinned_php_within(program, args, run_dir, payload, kPinnedRunLimit);
}

Result<std::string> run_pinned_php_within(const PinnedProgram& program, const std::vector<std::string>& args,
                                          const std::string& run_dir, std::optional<std::string_view> payload,
                                          std::chrono::milliseconds limit, const PinnedRunTexts& texts) {
  const std::string cannot_execute(texts.cannot_execute);
  // The spec keeps a pointer to this handle, so it must stay open in this scope until the child
  // has been spawned.
  auto directory = open_directory(run_dir);
  if (!directory) return std::move(directory).error().context(cannot_execute);
  platform::ChildSpec spec;
  spec.program = program.path;
  spec.program_handle = program.handle;
  spec.args = args;
  spec.environment = php_child_environment(run_dir, "", run_dir);
  spec.working_directory = &*directory;
  // An empty payload still gets a pipe; only an absent one leaves the child without it.
  spec.stdin_pipe = payload.has_value();
  auto child = platform::spawn_child(spec);
  if (!child) return std::move(child).error().context(cannot_execute);

  platform::BoundedRunLimits limits;
  limits.timeout = limit;
  // The extra byte tells a full stream from an overlong one: 1,048,576 captured bytes pass,
  // 1,048,577 are refused below.
  limits.max_capture = kPinnedOutputLimit + 1;
  platform::BoundedRunResult run = KESTRO_TRY(platform::collect_bounded(*child, payload, limits));
  if (run.timed_out) return Error("PHP diagnostic exceeded ten seconds", ErrorKind::timed_out);
  if (run.out.size() > kPinnedOutputLimit || run.err.size() > kPinnedOutputLimit)
    return Error("PHP diagnostic exceeded 1 MiB", ErrorKind::invalid_data);
  // Judged after time and size, so a run that overflows and also fails is reported as the
  // overflow.
  if (run.exit_code != 0 || !only_layout_bytes(run.err)) return Error(std::string(texts.startup_diagnostic));
  // Standard error needs no such check: the bytes accepted above are all ASCII.
  if (auto bad = utf8_error(run.out))
    return Error("PHP diagnostic output is not UTF-8", ErrorKind::invalid_data)
        .caused_by(Error(bad->message(), ErrorKind::invalid_data));
  return std::move(run.out);
}

}  // namespace kestro

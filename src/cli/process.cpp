// The process entry: parse once to choose between the foreground and the service manager, run the
// foreground body on one multi-threaded io_context, and turn the outcome into the exit status.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/net.hpp"
#include "cli/cli.hpp"
#include "cli/dispatcher.hpp"
#include "cli/options.hpp"
#include "cli/service.hpp"
#include "common/error.hpp"
#include "server/runtime.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

[[noreturn]] void runtime_build_failed(const std::string& cause) {
  std::fflush(stdout);
  const std::string text = "Failed building the Runtime: " + cause + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

Error unexpected_exception(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return Error(std::string("the mode ended with an unexpected exception: ") + e.what());
  } catch (...) {
    return Error("the mode ended with an unexpected exception");
  }
}

// The foreground body: one io_context run by the calling thread, blocked on the dispatcher until it
// returns. The server run adds a loop per further usable CPU itself. Tasks still pending then are
// dropped with the context.
Status run_foreground(std::span<const std::string> args) {
  // The thread's event loop outlives the context: the tasks dropped with the context close their
  // sockets of the loop as they go.
  net::Loop events;
  std::optional<asio::io_context> context;
  try {
    context.emplace(1);
  } catch (const std::exception& e) {
    runtime_build_failed(e.what());
  }

  std::optional<Status> result;
  asio::co_spawn(*context, async_main(args), [&](std::exception_ptr exception, Status status) {
    result = exception ? Status(unexpected_exception(exception)) : std::move(status);
    context->stop();
  });
  run_event_loop(*context, events);
  context.reset();
  if (!result) return Error("the mode dispatcher ended without a result");
  return std::move(*result);
}

Status program_main(std::span<const std::string> args) {
  std::optional<std::string> service_run = parse_command_line(args).service_run;
  if (!service_run) return run_foreground(args);
  KESTRO_TRY(validate_service_name(*service_run));
  // Under the service manager SIGTERM is its stop request and SIGINT nothing: the dispatching
  // thread alone takes both, so they are blocked before any thread starts.
  block_service_control_signals();
  return run_service_dispatcher(*service_run, [args] { return run_foreground(args); });
}

}  // namespace

int run_process(int argc, char** argv) {
  // Writes to a peer that has gone away fail with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  const Status result = program_main(args);
  std::fflush(stdout);
  if (result) return 0;
  const std::string report = render_error_report(result.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace kestro

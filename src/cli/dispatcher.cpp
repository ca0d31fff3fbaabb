#include "cli/dispatcher.hpp"

#include <unistd.h>

#include <system_error>

#include "cli/options.hpp"
#include "cli/service.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "object_cache/object_cache.hpp"
#include "php_runtime/php_runtime.hpp"
#include "php_setup/php_setup.hpp"
#include "updates/update_install.hpp"
#include "updates/update_schedule.hpp"

namespace kestro {

namespace asio = boost::asio;

UpdateAction update_action_from(const Cli& cli) {
  if (cli.schedule_install) return UpdateAction{UpdateActionKind::schedule_install, *cli.schedule_install};
  if (cli.auto_install) return UpdateAction{UpdateActionKind::auto_install, {}};
  return UpdateAction{};
}

Result<std::filesystem::path> make_absolute(const std::filesystem::path& path) {
  if (path.empty()) return Error::from_errno(ENOENT);
  if (path.is_absolute()) return path.lexically_normal();
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Error::from_errno(ec.value());
  return (cwd / path).lexically_normal();
}

namespace {

// Prints the document of a mode that returns one.
Status print_report(Result<Json> document) {
  if (!document) return std::move(document).error();
  print_json_report(*document);
  return ok();
}

asio::awaitable<Status> run_kestrocache(const Cli& cli) {
  // The root is required before the action is looked at.
  if (!cli.kestrocache_root) co_return Error("--kestrocache-root required", ErrorKind::invalid_input);
  const auto text = [](const std::optional<std::filesystem::path>& path) -> std::optional<std::string> {
    if (!path) return std::nullopt;
    return path->string();
  };
  KestroCacheOptions options{*cli.kestrocache, cli.kestrocache_root->string(), text(cli.kestrocache_php),
                             cli.kestrocache_version, text(cli.kestrocache_write_ini)};
  if (options.action == "install") co_return print_report(co_await install_kestrocache_module(std::move(options)));
  if (options.action == "ini") co_return print_report(kestrocache_ini(options));
  if (options.action == "status" || options.action == "list")
    co_return print_report(
        kestrocache_status_or_list(options, options.action == "status" ? SlotReport::status : SlotReport::list));
  co_return Error("KestroCache action must be install, status, list or ini", ErrorKind::invalid_input);
}

asio::awaitable<Status> run_php_install(const Cli& cli) {
  if (!cli.php_install_root) co_return Error("--php-install-root required", ErrorKind::invalid_input);
  PhpInstallRequest request{*cli.install_php,     *cli.php_install_root, cli.php_install_sapi, cli.php_runtime_arch,
                            cli.php_runtime_libc, cli.allow_legacy_php,  cli.with_kestrocache};
  Result<Json> report = co_await install_php_runtime(std::move(request));
  co_return print_report(std::move(report));
}

Status run_service(const Cli& cli) {
  // The canonical path, the very one the in-place update matches a service's command line against.
  std::filesystem::path executable = KESTRO_TRY(updates::installed_engine_path());
  if (!cli.config) return Error("--config required", ErrorKind::invalid_input);
  std::filesystem::path config = KESTRO_TRY(make_absolute(*cli.config));
  const ServiceArgs args{cli.service_name, std::move(executable), std::move(config), cli.config_format,
                         cli.service_user};
  return print_report(run_service_action(*cli.service_action, args, cli.service_output));
}

// The modes that run with logging set up.
asio::awaitable<Status> run_logged_mode(const Cli& cli) {
  if (cli.doctor_php) co_return co_await php_setup::run_php_setup(cli);
  if (cli.check_htaccess) co_return run_access_file_check(*cli.check_htaccess);
  if (!cli.config) co_return Error("--config required", ErrorKind::invalid_input);
  co_return co_await run_server_modes(cli);
}

// The administration modes, which run before logging exists; nullopt when none of them is selected.
asio::awaitable<std::optional<Status>> run_admin_mode(const Cli& cli) {
  if (cli.internal_update_job) co_return co_await run_internal_update_job(cli.internal_update_job->string());
  if (cli.kestrocache) co_return co_await run_kestrocache(cli);
  if (cli.install_php) co_return co_await run_php_install(cli);
  // Reached only without --install-php, which would have run above.
  if (cli.allow_legacy_php && !cli.doctor_php)
    co_return Error("--allow-legacy-php requires --install-php or --doctor-php", ErrorKind::invalid_input);
  if (cli.check_update) co_return co_await run_update_check(update_action_from(cli));
  if (cli.service_action) co_return run_service(cli);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Status> dispatch(const Cli& cli) {
  if (std::optional<Status> result = co_await run_admin_mode(cli)) co_return std::move(*result);

  std::unique_ptr<log::LogWriterGuard> log_guard = log::init_logging(cli.buffered_logs);
  Status result = co_await run_logged_mode(cli);
  // Releasing the guard flushes what the buffered writer still holds, before the process ends.
  log_guard.reset();
  co_return result;
}

namespace {

// Keeps the parsed command line alive for as long as the selected mode runs.
asio::awaitable<Status> run_mode(std::shared_ptr<const Cli> cli) {
  co_return co_await dispatch(*cli);
}

asio::awaitable<Status> fail_now(Error error) {
  co_return error;
}

}  // namespace

asio::awaitable<Status> async_main(std::span<const std::string> args) {
  auto parsed = parse_cli(args);
  // The entry parsed these same arguments already, so this parse cannot end differently.
  if (Cli* cli = std::get_if<Cli>(&parsed)) return run_mode(std::make_shared<const Cli>(std::move(*cli)));
  return fail_now(Error(std::get<ParseExit>(parsed).err, ErrorKind::invalid_input));
}

}  // namespace kestro

// lumbrel: the desktop program.
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands/app_commands.hpp"
#include "app/dialog/events.hpp"
#include "app/main/program.hpp"
#include "app/problems/problems.hpp"
#include "app/shell/shell_context.hpp"
#include "lumbrel-core/disk/registry.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/store/sqlite/close.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/threads/threads.hpp"
#include "platform/error/error.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/ending.hpp"
#include "platform/shell/headless.hpp"
#include "platform/shell_gtk/refusal_dialog.hpp"

namespace {

using namespace lumbrel_app;

// Whether the program runs with a window shell (a display, not asked to run headless).
bool window_shell_wanted() {
  const char* shell = std::getenv("LUMBREL_SHELL");
  if (shell != nullptr && std::string_view(shell) == "headless") return false;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

[[noreturn]] void cannot_start(const std::string& text) {
  std::fprintf(stderr, "Lumbrel cannot start: %s\n", text.c_str());
  std::fflush(stderr);
  // Started from the desktop menu, no one sees standard error.
  if (window_shell_wanted()) platform::shell::show_refusal_dialog("Lumbrel", "Lumbrel cannot start: " + text);
  std::_Exit(1);
}

[[noreturn]] void abnormal_end(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

lumbrel_app::ShellContext make_context() {
  auto context = lumbrel_app::build_shell_context();
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto resources = program.parent_path() / "resources";
    if (std::filesystem::is_directory(resources, ec)) context.config.resource_folder = resources;
  }
  return context;
}

std::unique_ptr<platform::shell::Backend> make_backend(const lumbrel_app::ShellContext& context,
                                                       const std::vector<std::string>& args) {
  // Without a display there is no window to show: the headless shell runs
  // instead of a window shell that could not start.
  if (!window_shell_wanted()) return platform::shell::make_headless_backend();
  bool automation = false;
  for (const auto& a : args) automation = automation || a == "--automation";
  return lumbrel_app::make_window_backend(context, automation);
}

// Coffer keys, node keys and links pass through many buffers (ours, the
// TLS stack's, the secret store's, the window's commands), so no copy of
// them may reach a core dump: the process is not dumpable (no crash dump,
// and no other program of this user may attach to it or read its memory),
// and its core size limit is 0 for crash handlers that take dumps anyway.
void keep_secrets_out_of_dumps() {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    (void)::setrlimit(RLIMIT_CORE, &core);
  }
}

// The allocator gives each thread that meets contention a pool of its own
// (up to eight a core), and memory freed into one pool serves no other: with
// the made store's, the blocking pool's and the network's threads all
// allocating, the sender's memory grew with every receiver. Two pools held it
// lower without costing CPU. MALLOC_ARENA_MAX, when set, still decides.
void share_allocator_pools() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)::mallopt(M_ARENA_MAX, 2);
}

}  // namespace

int main(int argc, char** argv) {
  share_allocator_pools();
  keep_secrets_out_of_dumps();
  std::vector<std::string> args(argv, argv + argc);
  const std::size_t workers = lumbrel_core::threads::worker_thread_count();

  std::unique_ptr<platform::runtime::Runtime> runtime;
  try {
    platform::runtime::RuntimeOptions options;
    options.worker_threads = workers;
    options.thread_name = "lumbrel-worker";
    options.blocking_thread_name = "lumbrel-block";
    runtime = std::make_unique<platform::runtime::Runtime>(options);
  } catch (const std::exception& e) {
    cannot_start(e.what());
  }

  if (!platform::log::install_default()) abnormal_end("Unable to install global subscriber");

  auto data_dir = lumbrel_core::locks::data_folder();
  if (!data_dir) cannot_start(platform::error::chain_text(data_dir.error()));
  auto store = lumbrel_core::store::sqlite::open_state_database(*data_dir);
  if (!store) cannot_start(platform::error::chain_text(store.error()));
  auto device = (*store)->get_device();
  if (!device) cannot_start(platform::error::chain_text(device.error()));
  const bool keys_protected =
      *device && (*device)->secret_backend.kind == lumbrel_core::store::SecretBackend::Kind::ProtectedKeychain;

  auto clock = std::make_shared<lumbrel_core::disk::SystemSteadyClock>();
  auto disks = std::make_shared<lumbrel_core::disk::DiskRegistry>(lumbrel_core::disk::new_disk_registry(clock));
  auto app_state = std::make_shared<state::AppState>(*data_dir, *store, disks, keys_protected, program::default_seams());

  // The shell's context is made on a thread with an 8 MiB stack, as a
  // toolkit's context may need one.
  std::optional<lumbrel_app::ShellContext> context;
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t maker;
    auto body = [](void* out) -> void* {
      *static_cast<std::optional<lumbrel_app::ShellContext>*>(out) = make_context();
      return nullptr;
    };
    if (pthread_create(&maker, &attr, body, &context) != 0) abnormal_end("unable to create thread with 8MiB stack");
    pthread_join(maker, nullptr);
    pthread_attr_destroy(&attr);
  }

  auto table = program::make_command_table();
  platform::shell::Builder builder(context->config, runtime->handle());
  builder.single_instance(platform::shell::SingleInstance{
      *data_dir, [](const platform::shell::AppHandle& app, std::vector<std::string> second, std::string) {
        program::on_second_instance(app, second);
      }});
  builder.manage(app_state);
  builder.manage(std::make_shared<problems::Problems>());
  builder.manage(program::default_receivers());
  builder.on_window_event(dialog::on_main_window_event);
  builder.setup(program::setup_app);
  builder.invoke_handler([table](platform::shell::Invocation& inv) { return table->dispatch(inv); });
  builder.on_run_event([db = *store](const platform::shell::AppHandle& app, platform::shell::RunEvent& event) {
    program::on_run_event(app, event);
    if (event.kind != platform::shell::RunEvent::Kind::exit) return;
    // Everything stopped: the database's last changes go into its file, and
    // a session manager that asked the program to end hears that it did.
    lumbrel_core::store::sqlite::close_at_exit(*db);
    platform::shell::program_ends();
  });
  auto backend = make_backend(*context, args);
  builder.run(std::move(backend), std::move(args));
}

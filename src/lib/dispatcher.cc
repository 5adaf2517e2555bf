#include "lib/dispatcher.h"

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "account_workspace/workspace_command.h"
#include "account_workspace/workspace_request.h"
#include "auth/auth_service.h"
#include "auth/session_step.h"
#include "auth/sign_in_commands.h"
#include "catalog/catalog_service.h"
#include "catalog/managed_product_view.h"
#include "core/utf8.h"
#include "lib/overlay_launching.h"
#include "lib/sign_out.h"
#include "process/launch_request.h"
#include "product_library/product_library.h"
#include "records/command_requests.h"
#include "records/json_enum.h"
#include "records/json_scalars.h"
#include "records/json_writer.h"
#include "recovery/product_recovery.h"
#include "self_update/self_update_service.h"
#include "state/launcher_app_state.h"
#include "support_report/report_commands.h"
#include "update_runtime/update_runtime.h"

namespace zel::lib {
namespace {

using process::LifecycleService;
using records::JsonView;

constexpr std::string_view kNull = "null";
constexpr std::string_view kUnavailable = R"("unavailable")";
constexpr std::string_view kDenied = R"({"status":"denied"})";

std::string status_record(std::string_view status) {
  records::JsonWriter writer;
  writer.begin_object();
  writer.key("status");
  writer.string(status);
  writer.end_object();
  return *std::move(writer).take_text();
}

// A call's answer that comes even when the work that was to give it never runs: a pool that
// cannot make a thread for it drops the work (so does a pool that ends first), and the call is
// then answered with that cause rather than left waiting for ever.
class AnswerOnce {
 public:
  explicit AnswerOnce(Responder respond) : respond_(std::move(respond)) {}
  AnswerOnce(AnswerOnce&& other) noexcept : respond_(std::exchange(other.respond_, nullptr)) {}
  AnswerOnce& operator=(AnswerOnce&&) = delete;
  ~AnswerOnce() {
    if (respond_)
      std::exchange(respond_, nullptr)(CommandAnswer{
          false, json_text("the command could not run: no thread could be made for it (the system refused one, "
                           "or the launcher is ending)")});
  }
  void operator()(CommandAnswer answer) {
    if (respond_) std::exchange(respond_, nullptr)(std::move(answer));
  }

 private:
  Responder respond_;
};

// One call while it is read: services, then arguments, each stopping at the first that
// cannot be read, whose error text then answers the call.
class Call {
 public:
  Call(CommandHost& host, const CommandSpec& spec, CommandCall call)
      : host_(host), name_(spec.name), argument_key_(spec.argument), call_(std::move(call)) {}

  template <class T>
  std::shared_ptr<T> service(std::string_view key) {
    if (failed_) return nullptr;
    auto found = host_.managed.get<T>();
    if (!found) missing_service(key);
    return found;
  }

  std::shared_ptr<LauncherWindow> window() {
    if (failed_) return nullptr;
    if (!host_.window) missing_service("window");
    return host_.window;
  }

  // The command's one argument, under the key of its table entry: a command reads no other.
  std::optional<JsonView> argument() {
    if (failed_) return std::nullopt;
    const std::string_view key = argument_key_;
    const std::string key_text(key);
    if (!call_.args) {
      invalid_args(key, "command " + std::string(name_) + " expected a value for key " + key_text +
                            " but the IPC call used a bytes payload");
      return std::nullopt;
    }
    auto value = call_.args->find(key);
    if (!value) invalid_args(key, "command " + std::string(name_) + " missing required key " + key_text);
    return value;
  }

  template <class Read>
  auto read(Read&& reader) -> std::optional<typename decltype(reader(std::declval<JsonView>()))::value_type> {
    const auto value = argument();
    if (!value) return std::nullopt;
    auto read = reader(*value);
    if (!read) {
      invalid_args(argument_key_, read.error().message);
      return std::nullopt;
    }
    return std::move(*read);
  }

  std::optional<std::shared_ptr<process::StatusChannel>> channel() {
    const auto value = argument();
    if (!value) return std::nullopt;
    auto opened = host_.open_channel ? host_.open_channel(*value)
                                     : Result<std::shared_ptr<process::StatusChannel>, std::string>(
                                           unexpected(std::string("no channels on this bridge")));
    if (!opened) {
      invalid_args(argument_key_, opened.error());
      return std::nullopt;
    }
    return std::move(*opened);
  }

  // Whether every service and argument was read; if not, the call is answered already.
  bool read_all() const { return !failed_; }
  bool from_launcher() const { return call_.label == kLauncherLabel; }
  const std::string& label() const { return call_.label; }

  void answer(bool ok, std::string_view json) { call_.respond(CommandAnswer{ok, std::string(json)}); }
  void succeed(std::string_view json) { answer(true, json); }
  void fail(std::string_view json) { answer(false, json); }
  // A written result, or the writer's error text.
  void succeed_written(const records::RecordResult<std::string>& written) {
    if (written) {
      answer(true, *written);
    } else {
      fail(json_text(written.error().message));
    }
  }

  // Runs `body(respond)` as a task on the async workers; nobody waits for it. The body must
  // not block: what waits goes to the blocking pool or waits without a thread.
  template <class Body>
  void spawn(Body&& body) {
    host_.runtime.spawn([body = std::forward<Body>(body),
                         respond = Responder(AnswerOnce(std::move(call_.respond)))]() mutable { body(respond); });
  }

  // Runs a command that works under the session lock: `make_step()` (the part before the
  // lock) as a task on the async workers, the wait for the lock without a thread, the part
  // under the lock on the blocking pool; `reply` turns its answer into the call's answer.
  template <class MakeStep, class Reply>
  void spawn_step(MakeStep make_step, Reply reply) {
    Runtime& runtime = host_.runtime;
    spawn([&runtime, make_step = std::move(make_step), reply = std::move(reply)](Responder& respond) mutable {
      using Answer = typename decltype(make_step())::AnswerType;
      auth::run_session_step_async(
          make_step(), [&runtime](auto job) { (void)runtime.run_blocking(std::move(job)); },
          [respond = std::move(respond), reply = std::move(reply)](Answer answer) mutable {
            respond(reply(std::move(answer)));
          });
    });
  }

  // Runs `body(respond)` on the blocking pool, for work that reads the disk or waits.
  template <class Body>
  void run_blocking(Body&& body) {
    (void)host_.runtime.run_blocking([body = std::forward<Body>(body),
                                      respond = Responder(AnswerOnce(std::move(call_.respond)))]() mutable {
      body(respond);
    });
  }

  CommandHost& host() { return host_; }
  std::string_view name() const { return name_; }

 private:
  void missing_service(std::string_view key) {
    fail(json_text("command " + std::string(name_) + " needs the service `" + std::string(key) +
                   "`, which is not available"));
    failed_ = true;
  }
  void invalid_args(std::string_view key, const std::string& message) {
    fail(json_text("invalid args `" + std::string(key) + "` for command `" + std::string(name_) + "`: " + message));
    failed_ = true;
  }

  CommandHost& host_;
  std::string_view name_;
  std::string_view argument_key_;
  CommandCall call_;
  bool failed_ = false;
};

auto read_bool = [](JsonView value) { return records::read_bool(value); };
auto read_u64 = [](JsonView value) { return records::read_unsigned<std::uint64_t>(value); };
auto read_string = [](JsonView value) { return records::read_string(value); };
auto read_link = [](JsonView value) { return records::read_enum<LauncherLink>(value); };

// --- Window and links -------------------------------------------------------------

template <bool (LauncherWindow::*Operation)()>
void window_command(Call& c) {
  auto window = c.window();
  if (!c.read_all()) return;
  if (!c.from_launcher() || !((*window).*Operation)()) return c.fail(kNull);
  c.succeed(kNull);
}

// What closing the window does on this desktop: "hide" while a tray host can show it again,
// "exit" without one (the window's close then ends the launcher).
void launcher_window_close_action(Call& c) {
  auto window = c.window();
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kNull);
  c.succeed(window->closing_hides() ? R"("hide")" : R"("exit")");
}

void launcher_open_link(Call& c) {
  auto window = c.window();
  auto target = c.read(read_link);
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kNull);
  if (*target == LauncherLink::AppFolder) {
    // The folder is the runtime's; a launcher without one has none to open.
    const auto runtime = c.host().managed.get<update::UpdateRuntime>();
    const auto folder = runtime ? runtime->root_folder() : std::nullopt;
    if (!folder || !window->open_folder(*folder)) return c.fail(kNull);
    return c.succeed(kNull);
  }
  if (!window->open_link(*target)) return c.fail(kNull);
  c.succeed(kNull);
}

// --- Sign-in side -----------------------------------------------------------------

CommandAnswer status_answer(std::string json) { return {true, std::move(json)}; }

void launcher_initialize(Call& c) {
  auto state = c.service<state::LauncherAppState>("state");
  if (!c.read_all()) return;
  c.spawn_step([label = c.label(), state] { return auth::launcher_initialize_step(label, state->sign_in); },
               status_answer);
}

void launcher_login(Call& c) {
  auto state = c.service<state::LauncherAppState>("state");
  auto request = c.read(records::read_wire_request);
  if (!c.read_all()) return;
  c.spawn_step(
      [label = c.label(), state, request = std::move(*request)]() mutable {
        return auth::launcher_login_step(label, state->sign_in, std::move(request));
      },
      status_answer);
}

void launcher_logout(Call& c) {
  auto state = c.service<state::LauncherAppState>("state");
  auto lifecycle = c.service<LifecycleService>("lifecycle");
  if (!c.read_all()) return;
  const bool from_launcher = c.from_launcher();
  Runtime& runtime = c.host().runtime;
  c.spawn([from_launcher, state, lifecycle, &runtime](Responder& respond) {
    if (!from_launcher) return respond({true, std::string(kDenied)});
    const std::shared_ptr<SignOutSession> session = sign_out_session_of(state->sign_in);
    if (!lib::launcher_logout_begin(*lifecycle, session.get())) {
      return respond({true, status_record(kSignOutStatusWords.to_string(SignOutStatus::Unavailable))});
    }
    // The wait for the lock holds no thread; the vault and the platform are met on the
    // blocking pool.
    session->lock_auth_state_then([&runtime, session, respond = std::move(respond)](
                                      std::unique_ptr<SignOutSession::Hold> held) mutable {
      (void)runtime.run_blocking([session, held = std::move(held), respond = std::move(respond)]() mutable {
        const SignOutStatus status = lib::launcher_logout_locked(*session, held.get());
        held.reset();
        respond({true, session->status_json(status)});
      });
    });
  });
}

void launcher_account_workspace(Call& c) {
  auto state = c.service<state::LauncherAppState>("state");
  auto request = c.read(account_workspace::read_workspace_request);
  if (!c.read_all()) return;
  // The step checks the caller first and answers another window itself.
  c.spawn_step(
      [label = c.label(), state, request = std::move(*request)]() mutable {
        return account_workspace::account_workspace_step(label, state->sign_in, std::move(request));
      },
      [](const auto& outcome) {
        auto answer = account_workspace::workspace_answer_of(outcome);
        return CommandAnswer{answer.ok, std::move(answer.json)};
      });
}

void product_library_read(Call& c) {
  auto state = c.service<state::LauncherAppState>("state");
  if (!c.read_all()) return;
  // Every outcome, another window's included, is a status record and so a success.
  c.spawn_step([label = c.label(), state] { return catalog::product_library_step(label, state->sign_in); },
               [](const catalog::ProductLibraryStatus& status) {
                 return CommandAnswer{true, catalog::serialize_product_library_result(status)};
               });
}

// --- Lifecycle --------------------------------------------------------------------

void lifecycle_subscribe(Call& c) {
  auto lifecycle = c.service<LifecycleService>("state");
  auto channel = c.channel();
  if (!c.read_all()) return;
  if (!c.from_launcher() || !lifecycle->add_lifecycle_subscriber(std::move(*channel))) return c.fail(kNull);
  c.succeed(kNull);
}

void lifecycle_launch_overlay(Call& c) {
  auto lifecycle = c.service<LifecycleService>("lifecycle");
  auto update_runtime = c.service<process::LaunchGate>("updateRuntime");
  auto launcher = c.service<process::OverlayLauncher>("launcher");
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kNull);
  // The launch task runs on the async workers; the answer is the snapshot once it was stored.
  const auto snapshot = process::request_overlay_launch(launch_context_on_workers(c.host().runtime, launcher),
                                                        lifecycle, *update_runtime, process::LaunchRequest{});
  // A refusal says why: the lifecycle's own reason, else the update runtime's refusal of the build.
  if (!snapshot)
    return c.fail(process::write_launch_refusal(
        lifecycle->launch_refusal().value_or(process::LaunchRefusal::BuildUnavailable)));
  c.succeed_written(process::write_lifecycle_snapshot(*snapshot));
}

void lifecycle_stop_overlay(Call& c) {
  auto lifecycle = c.service<LifecycleService>("lifecycle");
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kNull);
  lifecycle->stop_overlay();
  c.succeed_written(process::write_lifecycle_snapshot(lifecycle->lifecycle_snapshot()));
}

void lifecycle_set_autostart(Call& c) {
  auto lifecycle = c.service<LifecycleService>("lifecycle");
  auto enabled = c.read(read_bool);
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kNull);
  c.succeed_written(process::write_lifecycle_snapshot(lifecycle->lifecycle_set_autostart(*enabled)));
}

void answer_flag(Call& c, std::optional<bool> flag) {
  if (!flag) return c.fail(kNull);
  c.succeed(std::string_view(*flag ? "true" : "false"));
}

void lifecycle_get_dota_autostart(Call& c) {
  auto lifecycle = c.service<LifecycleService>("lifecycle");
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kNull);
  answer_flag(c, lifecycle->lifecycle_get_dota_autostart());
}

void lifecycle_set_dota_autostart(Call& c) {
  auto lifecycle = c.service<LifecycleService>("lifecycle");
  auto enabled = c.read(read_bool);
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kNull);
  answer_flag(c, lifecycle->lifecycle_set_dota_autostart(*enabled));
}

// --- Commands served by parts that arrive later -------------------------------------
// Each reads its services and arguments as the interface expects. Their services are
// placed only by those parts, so until then the service look-up answers the call and
// the failure after it is never reached.

// Stands in for the file dialog while there is no window to show one: the dialog fails, and
// the install stays as it was.
class NoDialog : public catalog::FilePicker {
 public:
  Result<std::optional<std::string>, catalog::CatalogError> pick_overlay_executable() override {
    return unexpected(catalog::CatalogError::Io);
  }
};

void catalog_initialize(Call& c) {
  auto catalog = c.service<catalog::CatalogService>("state");
  if (!c.read_all()) return;
  c.succeed(catalog::serialize_catalog_result(catalog->catalog_initialize(c.label())));
}

void catalog_select_install(Call& c) {
  auto catalog = c.service<catalog::CatalogService>("state");
  if (!c.read_all()) return;
  NoDialog no_dialog;
  catalog::FilePicker& picker = c.host().file_picker ? *c.host().file_picker : no_dialog;
  c.succeed(catalog::serialize_catalog_result(catalog->catalog_select_install(c.label(), picker)));
}

// --- The managed product and its updates ------------------------------------------------

// The view, or the writer's error text; none when the runtime has no detail to give.
std::optional<CommandAnswer> managed_product_view(update::UpdateRuntime& runtime, LifecycleService& lifecycle) {
  auto detail = runtime.product_detail();
  if (!detail) return std::nullopt;
  process::LifecycleSnapshot snapshot = lifecycle.lifecycle_snapshot();
  // What the read offers is what a launch request would be let through now: the lifecycle's own
  // test, and the update runtime's (right after an install, while the health check runs and until
  // the runtime settled the release, a launch would be refused).
  snapshot.can_request_launch = snapshot.can_request_launch && runtime.launch_admissible(*detail);
  const std::optional<catalog::JsonPartWriter> display =
      lifecycle.overlay_display_status(snapshot, overlay_display_part);
  auto text = catalog::serialize_managed_product_view(
      [&](records::JsonWriter& writer) { records::write_value(writer, *detail); },
      [&](records::JsonWriter& writer) { process::write_lifecycle_snapshot(writer, snapshot); },
      display ? &*display : nullptr);
  if (!text) return CommandAnswer{false, json_text(text.error().message)};
  return CommandAnswer{true, std::move(*text)};
}

void managed_product_read(Call& c) {
  auto runtime = c.service<update::UpdateRuntime>("runtime");
  auto lifecycle = c.service<LifecycleService>("lifecycle");
  // The product key can only be the managed product's; nothing else is read from it.
  [[maybe_unused]] auto request = c.read(records::read_managed_read_request);
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kUnavailable);
  // The detail reads the managed root from disk: a job for the blocking pool, which answers.
  c.run_blocking([runtime, lifecycle](Responder& respond) {
    std::optional<CommandAnswer> view;
    try {
      view = managed_product_view(*runtime, *lifecycle);
    } catch (...) {
      view.reset();
    }
    respond(view ? std::move(*view) : CommandAnswer{false, std::string(kUnavailable)});
  });
}

// Where the managed product lives, so that the page can say it: {"folder": its path as display
// text}. Fails with "unavailable" for another window and for a runtime without a managed root.
void managed_product_folder(Call& c) {
  auto runtime = c.service<update::UpdateRuntime>("runtime");
  [[maybe_unused]] auto request = c.read(records::read_managed_read_request);
  if (!c.read_all()) return;
  const auto folder = runtime->root_folder();
  if (!c.from_launcher() || !folder) return c.fail(kUnavailable);
  records::JsonWriter writer;
  writer.begin_object();
  writer.key("folder");
  writer.string(display_text(folder->native()));
  writer.end_object();
  c.succeed_written(std::move(writer).take_text());
}

void managed_job_command(Call& c) {
  auto runtime = c.service<update::UpdateRuntime>("runtime");
  auto request = c.read(records::read_managed_job_request);
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kUnavailable);
  const bool cancel = c.name() == "managed_product_cancel";
  const bool refused = cancel ? runtime->cancel_job(request->release_sequence, request->job_generation)
                              : runtime->resume_job(request->release_sequence, request->job_generation);
  if (refused) return c.fail(kUnavailable);
  c.succeed(kNull);
}

void answer_status(Call& c, const std::optional<update::UpdateStatus>& status) {
  if (!status) return c.fail(kUnavailable);
  c.succeed(update::update_status_json(*status));
}

// How long a check is waited for.
constexpr auto kCheckWait = std::chrono::seconds(30);

void updater_check(Call& c) {
  auto runtime = c.service<update::UpdateRuntime>("runtime");
  if (!c.read_all()) return;
  if (!c.from_launcher() || runtime->request_check()) return c.fail(kUnavailable);
  // The wait blocks, so it goes to the blocking pool rather than an async worker.
  c.run_blocking([runtime](Responder& respond) {
    switch (runtime->check_settled(std::chrono::steady_clock::now() + kCheckWait)) {
      case update::CheckState::Completed:
        return respond({true, std::string(kNull)});
      case update::CheckState::Unavailable:
      case update::CheckState::NotYet:
        return respond({false, std::string(kUnavailable)});
    }
  });
}

void updater_status(Call& c) {
  auto runtime = c.service<update::UpdateRuntime>("runtime");
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kUnavailable);
  answer_status(c, runtime->status());
}

void updater_offer_command(Call& c) {
  auto runtime = c.service<update::UpdateRuntime>("runtime");
  auto sequence = c.read(read_u64);
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kUnavailable);
  if (c.name() == "updater_defer") return answer_status(c, runtime->defer(*sequence));
  // A confirmation the disk refuses to record says so, as the product's own actions do.
  update::CauseDetail cause;
  const auto confirmed = runtime->confirm(*sequence, &cause);
  if (!confirmed && cause.cause != update::OutcomeCause::None)
    return c.fail(recovery::recovery_error_serialize(
        recovery::recovery_error_of(update::Outcome(update::InstallOutcome::Unavailable).because(cause))));
  answer_status(c, confirmed);
}


// --- The launcher's own update -------------------------------------------------------

CommandAnswer launcher_update_answer(const std::optional<self_update::LauncherUpdateSnapshot>& snapshot) {
  if (!snapshot) return {false, std::string(kUnavailable)};
  return {true, self_update::write_launcher_update_snapshot(*snapshot)};
}

void launcher_update_status(Call& c) {
  auto window = c.window();
  auto updater = c.service<self_update::SelfUpdateService>("updater");
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kUnavailable);
  auto answer = launcher_update_answer(updater->snapshot());
  c.answer(answer.ok, answer.json);
}

void launcher_update_action(Call& c) {
  auto window = c.window();
  auto updater = c.service<self_update::SelfUpdateService>("updater");
  auto lifecycle = c.service<LifecycleService>("lifecycle");
  auto state = c.service<state::LauncherAppState>("state");
  auto action = c.read(records::read_action);
  if (!c.read_all()) return;
  if (!c.from_launcher()) return c.fail(kUnavailable);
  if (*action != records::Action::Install) return c.spawn([updater, action = *action](Responder& respond) {
    respond(launcher_update_answer(updater->request(action)));
  });
  // The install waits up to a minute for the sign-in lock: a job for the blocking pool.
  Runtime& runtime = c.host().runtime;
  c.spawn([&runtime, updater, state, exit = c.host().request_exit](Responder& respond) mutable {
    (void)runtime.run_blocking([updater, state, exit = std::move(exit), respond = std::move(respond)]() mutable {
      auto snapshot = self_update::launcher_update_install(*updater, state->sign_in.get(), self_update::kSignInHoldWait);
      if (snapshot && exit) exit(0);
      respond(launcher_update_answer(snapshot));
    });
  });
}

// --- Problem reports ----------------------------------------------------------------

void launcher_prepare_support_report(Call& c) {
  auto state = c.service<state::LauncherAppState>("state");
  auto reports = c.service<support_report::SupportReports>("reports");
  auto report = c.read(read_string);
  if (!c.read_all()) return;
  c.spawn([label = c.label(), state, reports, report = std::move(*report)](Responder& respond) {
    auto answer = support_report::launcher_prepare_support_report(label, state->sign_in, *reports, report);
    respond({answer.ok, std::move(answer.json)});
  });
}

void launcher_prepare_manual_support_report(Call& c) {
  auto state = c.service<state::LauncherAppState>("state");
  auto reports = c.service<support_report::SupportReports>("reports");
  auto lifecycle = c.service<LifecycleService>("lifecycle");
  auto care = c.service<recovery::ManagedProductCare>("runtime");
  auto description = c.read(read_string);
  if (!c.read_all()) return;
  Runtime* pool = &c.host().runtime;
  c.spawn([label = c.label(), state, reports, lifecycle, care, pool,
           description = std::move(*description)](Responder& respond) {
    // The installed version is the update runtime's, read from the managed root on disk: a job
    // for the blocking pool.
    const support_report::InstalledVersionRead read_version = [pool, care] {
      return pool->run_blocking([care]() { return care->installed_overlay_version(); }).join();
    };
    auto answer = support_report::launcher_prepare_manual_support_report(label, state->sign_in, *reports,
                                                                         *lifecycle, read_version, description);
    respond({answer.ok, std::move(answer.json)});
  });
}

void launcher_send_support_report(Call& c) {
  auto state = c.service<state::LauncherAppState>("state");
  auto reports = c.service<support_report::SupportReports>("reports");
  auto request_id = c.read(read_string);
  if (!c.read_all()) return;
  c.spawn([label = c.label(), state, reports, request_id = std::move(*request_id)](Responder& respond) {
    auto answer = support_report::launcher_send_support_report(label, state->sign_in, *reports, request_id);
    respond({answer.ok, std::move(answer.json)});
  });
}

void launcher_cancel_support_report(Call& c) {
  auto reports = c.service<support_report::SupportReports>("reports");
  auto request_id = c.read(read_string);
  if (!c.read_all()) return;
  c.spawn([label = c.label(), reports, request_id = std::move(*request_id)](Responder& respond) {
    auto answer = support_report::launcher_cancel_support_report(label, *reports, request_id);
    respond({answer.ok, std::move(answer.json)});
  });
}

void product_recovery(Call& c) {
  // The update runtime serves the command through its care side, under which it is placed too.
  auto care = c.service<recovery::ManagedProductCare>("runtime");
  auto request = c.read(records::read_recovery_request);
  if (!c.read_all()) return;
  Runtime& pool = c.host().runtime;
  c.spawn([label = c.label(), care = std::move(care), action = std::move(request->operation),
           &pool](Responder& respond) mutable {
    recovery::product_recovery(label, std::move(care), std::move(action), pool,
                               [respond = std::move(respond)](recovery::RecoveryCommandAnswer answer) mutable {
                                 respond({answer.ok, std::move(answer.json)});
                               });
  });
}

struct Command {
  CommandSpec spec;
  void (*run)(Call&);
};

// The interface's commands: each name with the key of the argument its body reads.
constexpr std::array<Command, 34> kCommands{{
    {{"launcher_initialize", ""}, launcher_initialize},
    {{"launcher_login", "request"}, launcher_login},
    {{"launcher_logout", ""}, launcher_logout},
    {{"launcher_account_workspace", "request"}, launcher_account_workspace},
    {{"launcher_open_link", "target"}, launcher_open_link},
    {{"launcher_window_minimize", ""}, window_command<&LauncherWindow::minimize>},
    {{"launcher_window_close", ""}, window_command<&LauncherWindow::close>},
    {{"launcher_window_start_dragging", ""}, window_command<&LauncherWindow::start_dragging>},
    {{"launcher_window_toggle_maximize", ""}, window_command<&LauncherWindow::toggle_maximize>},
    {{"launcher_window_close_action", ""}, launcher_window_close_action},
    {{"lifecycle_subscribe", "onStatus"}, lifecycle_subscribe},
    {{"lifecycle_launch_overlay", ""}, lifecycle_launch_overlay},
    {{"lifecycle_stop_overlay", ""}, lifecycle_stop_overlay},
    {{"lifecycle_set_autostart", "enabled"}, lifecycle_set_autostart},
    {{"lifecycle_get_dota_autostart", ""}, lifecycle_get_dota_autostart},
    {{"lifecycle_set_dota_autostart", "enabled"}, lifecycle_set_dota_autostart},
    {{"catalog_initialize", ""}, catalog_initialize},
    {{"catalog_select_install", ""}, catalog_select_install},
    {{"product_library_read", ""}, product_library_read},
    {{"managed_product_read", "request"}, managed_product_read},
    {{"managed_product_cancel", "request"}, managed_job_command},
    {{"managed_product_resume", "request"}, managed_job_command},
    {{"managed_product_folder", "request"}, managed_product_folder},
    {{"updater_check", ""}, updater_check},
    {{"updater_status", ""}, updater_status},
    {{"updater_defer", "expectedReleaseSequence"}, updater_offer_command},
    {{"updater_confirm", "expectedReleaseSequence"}, updater_offer_command},
    {{"launcher_update_status", ""}, launcher_update_status},
    {{"launcher_update_action", "action"}, launcher_update_action},
    {{"launcher_prepare_support_report", "report"}, launcher_prepare_support_report},
    {{"launcher_prepare_manual_support_report", "description"}, launcher_prepare_manual_support_report},
    {{"launcher_send_support_report", "requestId"}, launcher_send_support_report},
    {{"launcher_cancel_support_report", "requestId"}, launcher_cancel_support_report},
    {{"product_recovery", "request"}, product_recovery},
}};

constexpr std::array<CommandSpec, kCommands.size()> kSpecs = [] {
  std::array<CommandSpec, kCommands.size()> specs{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) specs[i] = kCommands[i].spec;
  return specs;
}();

// Names are 13 to 38 bytes; comparing the length first rules out almost every entry
// without touching its bytes, and nothing is allocated.
const Command* find_command(std::string_view name) {
  if (name.size() < 13 || name.size() > 38) return nullptr;
  for (const Command& command : kCommands) {
    const std::string_view known = command.spec.name;
    if (known.size() == name.size() && std::memcmp(known.data(), name.data(), name.size()) == 0) return &command;
  }
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> command_table() { return kSpecs; }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string json_text(std::string_view text) {
  records::JsonWriter writer;
  writer.string(text);
  auto written = std::move(writer).take_text();
  return written ? *std::move(written) : std::string("null");
}

bool dispatch_command(CommandHost& host, CommandCall call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  Call reading(host, command->spec, std::move(call));
  command->run(reading);
  return true;
}

}  // namespace zel::lib

/*
 * Assembles the web application and runs its life cycle. create_app registers the node types, then
 * build_app makes one shared context, hands it to the endpoint groups, adds the service's own
 * routes and sets the start-up and shutdown hooks. At start-up the hook sets up logging and, with
 * persistence on, checks, opens and restores the database; at shutdown tasks are stopped before
 * the database is closed. A POST to /shutdown cleans up in the background and then signals the
 * process. The start-up's persistence decision is kept in a flag that both hooks share.
 */
#include "zalvek_tarnova/api/main.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "zalvek_tarnova/api/docs_pages.h"
#include "zalvek_tarnova/api/errors.h"
#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/api/openapi_document.h"
#include "zalvek_tarnova/api/service_answers.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/api/workflow_node_extensions.h"
#include "zalvek_tarnova/nodes/discovery.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/http/static_files.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/storage/db/integrity.h"
#include "zalvek_tarnova/storage/db/schema_revision.h"
#include "zalvek_tarnova/storage/db/session.h"
#include "zalvek_tarnova/storage/health.h"
#include "zalvek_tarnova/storage/stores.h"
#include "zalvek_tarnova/tasks/compute.h"
#include "zalvek_tarnova/tasks/manager.h"

namespace tarnova::api {

namespace fs = std::filesystem;
using http::awaitable;
using http::Request;
using http::Response;

namespace {

logging::Logger& main_log() {
  static logging::Logger& l = logging::get_logger("zalvek_tarnova.api.main");
  return l;
}

// Every compute thread busy for longer than TARNOVA_COMPUTE_STUCK_SECONDS
// (default 30): heavy node work queues behind them.
json::value compute_degradation() {
  std::int64_t limit = 30;
  if (const char* v = std::getenv("TARNOVA_COMPUTE_STUCK_SECONDS"); v && *v) {
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    // The whole text must be a positive number, or the default stays: "45" gives 45, while "45s",
    // "0" and "-5" give 30.
    if (end && *end == '\0' && n > 0) limit = n;
  }
  std::size_t stuck = 0;
  for (const auto& c : running_computations())
    if (c.running_for > std::chrono::seconds(limit)) ++stuck;
  // Degraded means that no thread is left: with a pool of 4, three long computations return null
  // and four return a text starting "4 of 4". The comparison above is strict, so a computation at
  // exactly the limit does not count yet.
  if (stuck < compute_pool_size()) return nullptr;
  return json::value(std::to_string(compute_pool_size()) + " of " + std::to_string(compute_pool_size()) +
                     " compute threads busy for more than " + std::to_string(limit) +
                     " s: heavy node work waits until one frees up");
}

NodeCounts node_counts(const NodeRegistry& reg) {
  NodeCounts nodes;
  // The total comes from the registry's size, not from adding up the groups. A registry without
  // nodes gives 0, which /health reads as not ready.
  nodes.total = static_cast<std::int64_t>(reg.size());
  for (const auto& [g, keys] : reg.get_nodes_by_group())
    nodes.by_group[records::to_text(g)] = static_cast<std::int64_t>(keys.size());
  return nodes;
}

// Closes the database when persistence is on; a failure is logged, never raised.
awaitable<void> close_database() {
  main_log().info("Closing database connections...");
  // Both callers go on afterwards, one to raise the signal and the other to end the shutdown, so a
  // failed close is not allowed to stop them.
  try {
    co_await db::dispose_engine();
    main_log().info("Database connections closed successfully");
  } catch (const std::exception& e) {
    main_log().error(std::string("Error closing database connections: ") + e.what());
  }
}

awaitable<void> shutdown_cleanup() {
  // The wait gives the 202 answer time to go out before the clean-up starts.
  co_await async::sleep_for(std::chrono::milliseconds(500));
  main_log().info("Shutdown requested via API - performing cleanup");
  if (db::persistence_switch())
    co_await close_database();
  else
    main_log().info("No database persistence enabled, nothing to clean up");
  main_log().info("Cleanup complete - shutdown");
  // Log lines are flushed before SIGTERM is raised, so that they are not lost if the signal ends
  // the process at once.
  logging::flush();
  ::kill(::getpid(), SIGTERM);
}

template <class R>
Response answer(int status, const R& record, json::Style style = json::Style::Compact) {
  return Response::json_text(status, records::to_text(record, style));
}

}  // namespace

const records::RecordDef<RootResponse>& RootResponse::record_def() {
  using C = RootResponse;
  // The two page links are left out of the answer when unset, so in production they are absent
  // rather than null.
  static const auto def =
      records::RecordDef<C>("RootResponse", "The service's name, and where its documentation pages are.")
          .field("message", &C::message, {.required = true})
          .field("docs", &C::docs,
                 {.description = "The interactive documentation page (development mode only)",
                  .omit_when = records::is_absent<std::optional<std::string>>})
          .field("redoc", &C::redoc,
                 {.description = "The reference documentation page (development mode only)",
                  .omit_when = records::is_absent<std::optional<std::string>>});
  return def;
}

const records::RecordDef<NodeCounts>& NodeCounts::record_def() {
  using C = NodeCounts;
  static const auto def = records::RecordDef<C>("NodeCounts", "The registered node types.")
                              .field("total", &C::total, {.required = true})
                              .field("by_group", &C::by_group,
                                     {.required = true, .description = "Node types per group"});
  return def;
}

const records::RecordDef<HealthResponse>& HealthResponse::record_def() {
  using C = HealthResponse;
  static const auto def =
      records::RecordDef<C>("HealthResponse", "Whether the service works, and what keeps it from working fully.")
          .field("status", &C::status,
                 {.required = true, .extra_schema = {{"enum", json::array{"healthy", "initializing"}}}})
          .field("ready", &C::ready, {.required = true})
          .field("nodes", &C::nodes, {.required = true})
          .field("degraded", &C::degraded,
                 {.description = "Set while something keeps the service from working fully, every reason separated "
                                 "by '; ': every compute thread busy for a long time, so that heavy node work waits "
                                 "until one frees up; saves that keep failing; a damaged database file",
                  .omit_when = records::is_absent<std::optional<std::string>>});
  return def;
}

const records::RecordDef<ReadyResponse>& ReadyResponse::record_def() {
  using C = ReadyResponse;
  static const auto def = records::RecordDef<C>("ReadyResponse", "Whether node types are registered yet.")
                              .field("ready", &C::ready, {.required = true})
                              .field("nodes_initialized", &C::nodes_initialized, {.required = true});
  return def;
}

const records::RecordDef<ShutdownResponse>& ShutdownResponse::record_def() {
  using C = ShutdownResponse;
  static const auto def = records::RecordDef<C>("ShutdownResponse", "A shutdown that has begun.")
                              .field("message", &C::message, {.required = true});
  return def;
}

namespace {

void register_service_routes(http::Router& r, const Context& ctx, bool production) {
  r.add("GET", "/", {}, {.summary = "Root", .response = &RootResponse::record_def()},
        [production](Request&) -> awaitable<Response> {
          RootResponse root;
          root.message = kApiTitle;
          // Has to match the condition in build_app under which the documentation routes are
          // registered, or the links would lead nowhere.
          if (!production) {
            root.docs = "/docs";
            root.redoc = "/redoc";
          }
          co_return answer(200, root);
        });
  const json::value health = component_ref("HealthResponse");
  r.add("GET", "/health", {},
        {.summary = "Health Check",
         .response = &HealthResponse::record_def(),
         .errors = {{503, "No node type registered yet", health}}},
        [ctx](Request&) -> awaitable<Response> {
          HealthResponse h;
          h.nodes = node_counts(ctx->registry);
          // Readiness rests on node types alone. Degradation never changes the status code: with
          // one node type registered and a damaged database file the answer is still 200.
          h.ready = h.nodes.total > 0;
          h.status = h.ready ? "healthy" : "initializing";
          std::string degraded;
          if (auto compute = compute_degradation(); !compute.is_null()) degraded = compute.as_string();
          // The compute reason comes first, then those of the stores in their order. The separator
          // is added only when text is already there, so one reason has none and two read "a; b".
          for (const auto& reason : store_health().reasons()) degraded += (degraded.empty() ? "" : "; ") + reason;
          if (!degraded.empty()) h.degraded = std::move(degraded);
          co_return answer(h.ready ? 200 : 503, h);
        });
  r.add("GET", "/ready", {},
        {.summary = "Readiness Check",
         .response = &ReadyResponse::record_def(),
         .errors = {{503, "No node type registered yet", component_ref("ReadyResponse")}}},
        [ctx](Request&) -> awaitable<Response> {
          const auto total = static_cast<std::int64_t>(ctx->registry.size());
          // The not-ready answer has always been written with spaces; clients may compare it.
          if (total == 0) co_return answer(503, ReadyResponse{false, 0}, json::Style::Service);
          co_return answer(200, ReadyResponse{true, total});
        });
  r.add("POST", "/shutdown", {},
        {.summary = "Shutdown", .response = &ShutdownResponse::record_def(), .status = 202},
        [ctx](Request&) -> awaitable<Response> {
          // The clean-up runs as a separate task because it ends by signalling the process;
          // awaiting it here would hold back the answer until after that.
          async::spawn(shutdown_cleanup, "shutdown clean-up");
          co_return answer(202, ShutdownResponse{"Shutdown cleanup initiated"});
        });
}

// The machine-readable description, in both modes. Built on its first
// request and kept for the life of the process.
void register_openapi_route(http::Router& r, const http::Application& app) {
  // A pointer is enough: the route belongs to the application it points to, and build_app keeps
  // that on the heap, so moving its unique_ptr leaves the address alone. As the text is made on
  // request, records set after this registration are still seen.
  const http::Application* self = &app;
  r.add("GET", "/openapi.json", {}, {.summary = "OpenAPI Document", .include_in_schema = false},
        [self](Request&) -> awaitable<Response> { co_return Response::json_text(200, openapi_document_text(*self)); });
}

// An SQLite file that fails its quick check keeps the service running (it
// serves what it can read) and is named by /health until a start finds it sound.
awaitable<void> check_database_integrity() {
  const auto started = std::chrono::steady_clock::now();
  const auto problem = co_await db::quick_check_database();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (problem) {
    main_log().error("Database integrity check failed: " + *problem);
    store_health().report("database-integrity", *problem);
  } else {
    char took[32];
    std::snprintf(took, sizeof took, "%.2f", seconds);
    main_log().info(std::string("Database integrity check passed in ") + took + " s");
  }
}

awaitable<void> startup_sequence(const Context ctx, bool* persistence_on, bool any_origin) {
  logging::setup_logging();
  main_log().info("ZALVEK Tarnova API starting up...");
  if (any_origin)
    main_log().warning("CORS_ORIGINS is '*': any web page the user visits can call this service and change its data");
  *persistence_on = db::persistence_switch();
  // The flag is stored before the database is touched, so shutdown_sequence follows what this
  // start decided. The caller owns it and must keep it alive across the awaits; build_app does so
  // with a shared_ptr held by the hook.
  if (*persistence_on) {
    main_log().info("Database persistence enabled - will save and restore state");
    main_log().info("Initializing database...");
    // A database that cannot be opened, or that a later release migrated
    // further than this one knows, ends the start-up here.
    co_await db::verify_schema_revision();
    // Runs only after the revision check has passed, so that the initialisation does not touch a
    // database of a later release.
    co_await db::init_database();
    main_log().info("Database initialized successfully");
    main_log().info("Restoring storage from database...");
    // Restoring needs the initialised database. An empty hook is skipped, though build_app fills
    // it when nobody else has.
    if (auto& restore = persistence_hooks().restore_storage) co_await restore();
    main_log().info("Storage restoration complete");
    // The whole file is read: beside the serving, not before it.
    if (db::get_engine()->dialect() == db::Dialect::sqlite)
      async::spawn(check_database_integrity, "database integrity check");
  } else {
    main_log().info("In-memory storage only - data will not persist across restarts");
  }
  auto& reg = ctx->registry;
  main_log().info("Node registry initialized: " + std::to_string(reg.size()) + " nodes registered",
             {{"total_nodes", json::value(static_cast<std::int64_t>(reg.size()))}});
  for (const auto& [g, keys] : reg.get_nodes_by_group())
    main_log().debug("  " + std::string(records::to_text(g)) + ": " + std::to_string(keys.size()) + " nodes");
  co_return;
}

awaitable<void> shutdown_sequence(const Context ctx, bool persistence_on) {
  main_log().info("ZALVEK Tarnova API shutting down...");
  // Background work is stopped, and waited for a bounded time only.
  auto& tasks = ctx->tasks;
  // The database stays open until the wait is over, so a task that is winding down can still use
  // it. A task that outlasts the 10 seconds is just named in the log, and the shutdown goes on
  // without it.
  for (const auto& t : co_await tasks.wait_for(tasks.cancel_tasks(), std::chrono::seconds(10)))
    main_log().warning("Task '" + t->task_id + "' (" + t->task_type + " of workflow '" + t->workflow_id +
                  "') did not stop within 10 s of its cancellation");
  if (persistence_on) co_await close_database();
  co_return;
}

fs::path executable_dir() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : p.parent_path();
}

}  // namespace

// Decided when the program is compiled, so no setting can switch a built executable to the other
// mode.
bool is_production_mode() {
#ifdef TARNOVA_PRODUCTION
  return true;
#else
  return false;
#endif
}

PersistenceHooks& persistence_hooks() {
  // One set of hooks for the process, returned by reference so that it can be filled from
  // elsewhere. A restore hook set before build_app runs is kept; the default only fills an empty
  // one.
  static PersistenceHooks hooks;
  return hooks;
}

std::unique_ptr<http::Application> build_app(bool production) {
  auto app = std::make_unique<http::Application>();
  app->identity = {kApiTitle, kApiDescription, kApiVersion};

  const char* cors = std::getenv("CORS_ORIGINS");
  // An unset variable is passed as nullopt and an empty one as an empty view, so the policy can
  // tell them apart.
  app->set_cors(http::CorsPolicy::from_setting(cors ? std::optional<std::string_view>(cors) : std::nullopt));
  app->set_request_logging(true);

  // The parts every endpoint group is handed.
  const Context ctx = ServiceContext::assemble();
  auto& r = app->router();
  r.set_failure_mapping(answer_failure);
  // Endpoint groups in their fixed order. Groups not built yet keep their
  // place here as comments.
  register_designpool_routes(r, ctx);
  register_workflow_core_routes(r, ctx);
  register_workflow_node_routes(r, ctx);
  register_workflow_connection_routes(r, ctx);
  register_workflow_document_routes(r, ctx);
  register_workflow_execution_routes(r, ctx);
  register_workflow_surrogate_routes(r, ctx);
  register_workflow_event_routes(r, ctx);
  register_noderegistry_routes(r, ctx);
  register_ui_store_routes(r, ctx);
  register_task_routes(r, ctx);
  // Last of the groups, so that a fixed route of the same shape wins; built
  // from the registry as it is now.
  register_node_extension_routes(r, ctx);
  register_service_routes(r, ctx, production);
  register_openapi_route(r, *app);
  // Comes after the identity is set, as the page titles are taken from it.
  if (!production) register_docs_routes(r, app->identity.title);
  app->published_records = {&NodeOutputResponse::record_def(), &SurrogateNodeInfo::record_def(),
                            &EvaluationParameterInfo::record_def()};

  // The front end, when its directory exists. An installed executable, in
  // either mode, serves the copy installed with it, whatever its working
  // directory; in a build tree a production executable serves the copy placed
  // beside it and development mode the one Vite writes into the checkout.
  fs::path frontend = executable_dir() / ".." / "share" / "zalvek_tarnova" / "frontend" / "tarnovafrontend";
  // For an executable in /opt/t/bin the first candidate is
  // /opt/t/bin/../share/zalvek_tarnova/frontend/tarnovafrontend. The mode matters only when that
  // directory is missing; if the second candidate is missing too, nothing is mounted and the API
  // runs without a front end.
  if (!fs::is_directory(frontend))
    frontend = production ? executable_dir() / "frontend" / "tarnovafrontend"
                          : fs::current_path() / "frontend" / "tarnovafrontend";
  if (fs::is_directory(frontend)) r.mount("/frontend", http::static_directory(frontend, true));

  // At start-up the stores load their tables.
  if (!persistence_hooks().restore_storage) persistence_hooks().restore_storage = [] { return restore_stores(); };

  // Shared by the two hooks below: start-up writes it, shutdown reads it. It begins as false, so a
  // shutdown after a start that never reached the decision does not try to close a database.
  auto persistence_on = std::make_shared<bool>(false);
  const bool any_origin = app->cors().allows_any();
  app->on_startup = [ctx, persistence_on, any_origin]() -> awaitable<void> {
    co_await startup_sequence(ctx, persistence_on.get(), any_origin);
  };
  app->on_shutdown = [ctx, persistence_on]() -> awaitable<void> { co_await shutdown_sequence(ctx, *persistence_on); };
  return app;
}

http::Application& create_app() {
  // The static runs its initialiser once, even with several threads calling; if it throws, the
  // next call tries again.
  static std::unique_ptr<http::Application> app = [] {
    bool production = is_production_mode();
    // Must come before build_app: the node extension routes are built from the registry as it
    // stands then, and node types registered later would get none.
    initialize_nodes();
    return build_app(production);
  }();
  return *app;
}

}  // namespace tarnova::api

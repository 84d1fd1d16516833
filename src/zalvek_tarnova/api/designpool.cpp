// The design-pool proxy endpoints. Every request makes fresh calls to the
// application through the shared client; nothing is kept.
#include "zalvek_tarnova/api/designpool.h"

#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/integrations/designpools.h"
#include "zalvek_tarnova/platform/async/flow.h"
#include "zalvek_tarnova/platform/quoting.h"

namespace tarnova::api {

using http::Param;
using http::ParamIn;
using http::ParamKind;
using http::Request;
using http::Response;
using integrations::ZalvekAPIError;

// The definition is a function-local static, built on the first call and shared by later ones, so
// the address the list route publishes below stays valid for the process. Only runid is required;
// that route fills runid and name and leaves description and design_count at their defaults.
const records::RecordDef<DesignPoolListItem>& DesignPoolListItem::record_def() {
  using R = DesignPoolListItem;
  static const auto def = records::RecordDef<R>("DesignPoolListItem", "A design pool of the design application.")
                              .field("runid", &R::runid, {.required = true})
                              .field("name", &R::name)
                              .field("description", &R::description)
                              .field("design_count", &R::design_count);
  return def;
}

const records::RecordDef<DesignPoolInfo>& DesignPoolInfo::record_def() {
  using R = DesignPoolInfo;
  static const auto def = records::RecordDef<R>("DesignPoolInfo", "The size of a design pool.")
                              .field("runid", &R::runid, {.required = true})
                              .field("name", &R::name, {.required = true})
                              .field("design_count", &R::design_count, {.required = true})
                              .field("variable_count", &R::variable_count, {.required = true})
                              .field("objective_count", &R::objective_count, {.required = true})
                              .field("constraint_count", &R::constraint_count, {.required = true});
  return def;
}

// An entry is matched to its column by id. The type is text, written from the parameter's own type
// by DataSetResponse::of.
const records::RecordDef<ParameterResponse>& ParameterResponse::record_def() {
  using R = ParameterResponse;
  static const auto def = records::RecordDef<R>("ParameterResponse", "One parameter of a data set.")
                              .field("id", &R::id, {.required = true})
                              .field("zalvek_dbid", &R::zalvek_dbid)
                              .field("name", &R::name, {.required = true})
                              .field("type", &R::type, {.required = true})
                              .field("lower_bound", &R::lower_bound)
                              .field("upper_bound", &R::upper_bound)
                              .field("unit", &R::unit)
                              .field("description", &R::description)
                              .field("is_objective", &R::is_objective)
                              .field("is_constraint", &R::is_constraint)
                              .field("metadata", &R::metadata);
  return def;
}

// Only description is optional. column_ids gives the column order, and parameters describes those
// columns, though not one for one: DataSetResponse::of decides which columns get an entry.
const records::RecordDef<DataSetResponse>& DataSetResponse::record_def() {
  using R = DataSetResponse;
  static const auto def = records::RecordDef<R>("DataSetResponse", "A data set built from a design pool.")
                              .field("name", &R::name, {.required = true})
                              .field("description", &R::description)
                              .field("created_date", &R::created_date, {.required = true})
                              .field("updated_date", &R::updated_date, {.required = true})
                              .field("data", &R::data, {.required = true})
                              .field("column_ids", &R::column_ids, {.required = true})
                              .field("parameters", &R::parameters, {.required = true})
                              .field("summary", &R::summary, {.required = true});
  return def;
}

// Joins two sources: the column ids of the data set give the order, and its registry gives the
// details behind each id. The data set is only read, and the result is a plain record ready for
// record_answer.
DataSetResponse DataSetResponse::of(const DataSet& ds) {
  DataSetResponse r;
  r.name = ds.name;
  r.description = ds.description;
  r.created_date = ds.created_date;
  r.updated_date = ds.updated_date;
  r.data = ds.data_ptr();
  r.column_ids = ds.column_ids();
  // Column 0 stays in column_ids but gets no parameter entry: ids 5, 11, 12 give entries for 11
  // and 12 only. With no columns or just one, the loop does not run.
  for (std::size_t c = 1; c < ds.column_ids().size(); ++c) {
    const std::int64_t id = ds.column_ids()[c];
    const Parameter* p = ds.registry()->get_parameter(id);
    // An id the registry does not know is left out instead of failing the whole answer, so
    // parameters can be shorter than column_ids less one. Readers must pair the two by id, not by
    // position.
    if (!p) continue;
    r.parameters.push_back({.id = id, .zalvek_dbid = p->zalvek_dbid, .name = p->name,
                            .type = std::string(to_string(p->type)), .lower_bound = p->lower_bound,
                            .upper_bound = p->upper_bound, .unit = p->unit, .description = p->description,
                            .is_objective = p->is_objective, .is_constraint = p->is_constraint,
                            .metadata = p->metadata});
  }
  r.summary = ds.summary();
  return r;
}

namespace {

// The proxy's own mapping of failures, in order: a missing pool (404 from
// either call), any other client error (the application's status, else 502),
// then anything else as 500 under the endpoint's own text. A cancelled
// request is not answered here. The client's errors quote bounded pieces of
// the application's texts; other failures (a conversion naming one of the
// pool's names) are bounded here the same way.
Response proxy_failure(const std::exception_ptr& e, std::optional<std::int64_t> runid, std::string_view prefix) {
  // Tested before the handlers below, as the general one could otherwise turn a cancellation into
  // a 500 answer. Rethrowing passes it on through proxied to whoever awaits the request.
  if (async::is_cancellation(e)) std::rethrow_exception(e);
  try {
    // Rethrowing is how the type held in the pointer is recovered. The client's own error is
    // caught first, because a more general handler placed above it could take it and lose its
    // status code.
    std::rethrow_exception(e);
  } catch (const ZalvekAPIError& err) {
    // The list route passes no run id, so a 404 there falls through to the next answer and keeps
    // status 404 with the client's text. An error without a status never equals 404 and becomes
    // 502 below.
    if (runid && err.status_code == 404)
      return Response::detail(404, "Design pool with run ID " + std::to_string(*runid) + " not found");
    return Response::detail(err.status_code.value_or(502), std::string("ZALVEK API error: ") + err.what());
  } catch (const std::exception& err) {
    return Response::detail(500, std::string(prefix) + quoting::cut(err.what(), quoting::kOutsideTextChars));
  }
}

// Runs `action` and answers its failure through proxy_failure.
template <class Action>
awaitable<Response> proxied(Action& action, std::optional<std::int64_t> runid, std::string_view prefix) {
  std::exception_ptr error;
  try {
    // The await has to happen inside the try block, since a failure of the action surfaces only
    // when its result is awaited. The action is taken by reference, which holds because each
    // handler keeps it as a local and awaits this coroutine before returning.
    co_return co_await action();
  } catch (...) {
    error = std::current_exception();
  }
  co_return proxy_failure(error, runid, prefix);
}

}  // namespace

// The three routes share one shape: get the client, wrap the work in an action, await it through
// proxied. Each handler copies ctx, as the reference passed here may not outlive the registration.
void register_designpool_routes(http::Router& r, const Context& ctx) {
  const std::vector<std::string> tags = {"zalvek-proxy"};
  const Param runid{.name = "runid", .in = ParamIn::Path, .kind = ParamKind::Integer, .required = true,
                    .description = "Run id of the design pool"};
  const std::vector<http::ErrorDoc> upstream = {
      {502, "The application did not answer or its reply could not be read"}, {500, "Unexpected failure"}};
  std::vector<http::ErrorDoc> with_pool = upstream;
  // The documented errors become 404, 502, 500 for the two routes that take a run id; the list
  // route keeps the shorter list.
  with_pool.insert(with_pool.begin(), {404, "Design pool not found"});

  r.add("GET", "/zalvekproxy/designpool", {},
        {.tags = tags,
         .summary = "List Design Pools",
         .description = "The design pools of the design application, in its order.",
         .response_schema = array_schema("DesignPoolListItem"),
         .errors = upstream,
         .schema_records = {&DesignPoolListItem::record_def()}},
        [ctx](Request&) -> awaitable<Response> {
          // A client that cannot be created is the service's own fault: the generic answer.
          auto client = ctx->designpool->get();
          auto action = [client]() -> awaitable<Response> {
            const integrations::DesignRuns runs = co_await client->get_design_pools();
            co_return list_answer<DesignPoolListItem>(runs.runs, [](const integrations::Run& run) {
              return DesignPoolListItem{.runid = integrations::truncate_id(run.runid), .name = run.name};
            });
          };
          co_return co_await proxied(action, std::nullopt, "Failed to retrieve design pools: ");
        });

  r.add("GET", "/zalvekproxy/designpool/{runid}", {runid},
        {.tags = tags,
         .summary = "Get Design Pool",
         .description = "One design pool as a data set, named as the application names the run.",
         .response = &DataSetResponse::record_def(),
         .errors = with_pool},
        [ctx](Request& req) -> awaitable<Response> {
          // The id is read and the client fetched outside proxied, so a failure of either does not
          // get this endpoint's own wording.
          const std::int64_t id = req.param_int("runid");
          auto client = ctx->designpool->get();
          auto action = [client, id]() -> awaitable<Response> {
            // The data set lives in the coroutine's frame until the answer has been built from it.
            const DataSet ds = co_await integrations::import_design_pool(*client, id);
            co_return record_answer(200, DataSetResponse::of(ds));
          };
          co_return co_await proxied(action, id, "Failed to process design pool data: ");
        });

  r.add("GET", "/zalvekproxy/designpool/{runid}/info", {runid},
        {.tags = tags,
         .summary = "Get Design Pool Info",
         .description = "The counts of one design pool, without converting it.",
         .response = &DesignPoolInfo::record_def(),
         .errors = with_pool},
        [ctx](Request& req) -> awaitable<Response> {
          const std::int64_t id = req.param_int("runid");
          auto client = ctx->designpool->get();
          auto action = [client, id]() -> awaitable<Response> {
            // For run 42 the fallback name is DesignPool_42.
            std::string fallback = "DesignPool_" + std::to_string(id);
            const integrations::NamedPool named = co_await integrations::read_named_pool(*client, id, std::move(fallback));
            DesignPoolInfo info{.runid = id, .name = named.name};
            info.design_count = static_cast<std::int64_t>(named.pool.designs.size());
            info.variable_count = static_cast<std::int64_t>(named.pool.design_variables.size());
            // Counts the evaluations whose objective is non-zero instead of adding the values up:
            // 1, 0, 2 give 2.
            for (const auto& e : named.pool.evaluations) info.objective_count += e.objective != 0 ? 1 : 0;
            info.constraint_count = static_cast<std::int64_t>(named.pool.constraints.size());
            co_return record_answer(200, info);
          };
          co_return co_await proxied(action, id, "Failed to get design pool info: ");
        });
}

}  // namespace tarnova::api

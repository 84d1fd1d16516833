// The front end's settings and view state: JSON texts under keys of its
// choosing, checked to be JSON and otherwise stored and returned verbatim.
#include "zalvek_tarnova/api/ui_store.h"

#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/quoting.h"
#include "zalvek_tarnova/storage/ui_stores.h"

namespace tarnova::api {

using http::awaitable;
using http::Param;
using http::ParamIn;
using http::Request;
using http::Response;

namespace {

constexpr const char* kExampleData = R"({"theme": "dark", "layout": "grid"})";
// The key column holds at most this many characters; a longer key would be
// answered as stored and then fail to persist on a database that enforces it.
constexpr std::size_t kMaxKeyLength = records::kStoredNameChars;

// The 400 answer for a text that is not exactly one JSON value, or nothing.
std::optional<Response> json_problem(const std::string& data) {
  // The parsed value is thrown away, since only success matters and the caller stores the original
  // text with its spacing and member order. Only a ParseError becomes a 400 answer; any other
  // exception passes through to the caller.
  try {
    json::parse(data);
  } catch (const json::ParseError& e) {
    return Response::detail(400, std::string("Invalid JSON string: ") + e.what());
  }
  return std::nullopt;
}

// The limit is inclusive: a key that char_count() measures as 255 is accepted, and one of 256 gets
// the 400 answer. An empty result means there is nothing to object to.
std::optional<Response> key_problem(const std::string& key) {
  if (quoting::char_count(key) <= kMaxKeyLength) return std::nullopt;
  return Response::detail(400, "UI store keys are at most " + std::to_string(kMaxKeyLength) + " characters long");
}

// Shared by the GET, PUT and DELETE routes for one key, so all three word the 404 alike.
Response not_found(const std::string& key) { return Response::detail(404, "UI data with key '" + key + "' not found"); }

// Takes both texts by value so that handlers can move them in as their last step; a handler must
// not use them afterwards.
Response data_answer(int status, std::string key, std::string data) {
  return Response::json_text(status, records::to_text(UIDataResponse{std::move(key), std::move(data)}));
}

}  // namespace

const records::RecordDef<UIDataRequest>& UIDataRequest::record_def() {
  // Kept as a static for the whole run, since the routes hold its address as their response or
  // body description.
  static const auto def =
      records::RecordDef<UIDataRequest>("UIDataRequest", "A JSON text to store.")
          .field("data", &UIDataRequest::data, {.required = true, .description = "The JSON text to store"})
          .example(UIDataRequest{kExampleData});
  return def;
}

const records::RecordDef<UIDataResponse>& UIDataResponse::record_def() {
  static const auto def =
      records::RecordDef<UIDataResponse>("UIDataResponse", "A stored JSON text under its key.")
          .field("key", &UIDataResponse::key, {.required = true, .description = "The key"})
          .field("data", &UIDataResponse::data, {.required = true, .description = "The stored JSON text"})
          .example(UIDataResponse{"user-preferences", kExampleData});
  return def;
}

const records::RecordDef<UIKeysResponse>& UIKeysResponse::record_def() {
  static const auto def = records::RecordDef<UIKeysResponse>("UIKeysResponse", "Every stored key.")
                              .field("keys", &UIKeysResponse::keys, {.required = true, .description = "All keys"});
  return def;
}

void register_ui_store_routes(http::Router& r, const Context& ctx) {
  const std::vector<std::string> tags{"UI Store"};
  const Param key{.name = "key", .in = ParamIn::Path, .required = true, .description = "The key of the UI data"};

  r.add<UIDataRequest>(
      "POST", "/ui-store/{key}", {key},
      {.tags = tags,
       .summary = "Store Ui Data",
       .description = "Store a JSON text under a key, replacing what the key held.",
       .response = &UIDataResponse::record_def(),
       .status = 201,
       .errors = {{400, "The data is not valid JSON"}}},
      [ctx](Request& req, UIDataRequest& body) -> awaitable<Response> {
        std::string k = req.param_text("key");
        if (auto bad = key_problem(k)) co_return std::move(*bad);
        if (auto bad = json_problem(body.data)) co_return std::move(*bad);
        auto store = ctx->ui_store;
        co_await store->store_ui_data(k, body.data);
        co_return data_answer(201, std::move(k), std::move(body.data));
      });

  r.add("GET", "/ui-store/{key}", {key},
        {.tags = tags,
         .summary = "Get Ui Data",
         .description = "The JSON text stored under a key.",
         .response = &UIDataResponse::record_def(),
         .errors = {{404, "The key is not stored"}}},
        [ctx](Request& req) -> awaitable<Response> {
          std::string k = req.param_text("key");
          auto store = ctx->ui_store;
          auto data = co_await store->get_ui_data(k);
          if (!data) co_return not_found(k);
          co_return data_answer(200, std::move(k), std::move(*data));
        });

  r.add("GET", "/ui-store/", {},
        {.tags = tags,
         .summary = "List Ui Keys",
         .description = "Every stored key, in the order the keys were first stored.",
         .response = &UIKeysResponse::record_def()},
        [ctx](Request&) -> awaitable<Response> {
          auto store = ctx->ui_store;
          UIKeysResponse answer;
          answer.keys = co_await store->list_ui_keys();
          co_return Response::json_text(200, records::to_text(answer));
        });

  r.add<UIDataRequest>(
      "PUT", "/ui-store/{key}", {key},
      {.tags = tags,
       .summary = "Update Ui Data",
       .description = "Replace the JSON text of a stored key.",
       .response = &UIDataResponse::record_def(),
       .errors = {{404, "The key is not stored"}, {400, "The data is not valid JSON"}}},
      [ctx](Request& req, UIDataRequest& body) -> awaitable<Response> {
        std::string k = req.param_text("key");
        auto store = ctx->ui_store;
        auto existing = co_await store->get_ui_data(k);
        if (!existing) co_return not_found(k);
        if (auto bad = json_problem(body.data)) co_return std::move(*bad);
        co_await store->store_ui_data(k, body.data);
        co_return data_answer(200, std::move(k), std::move(body.data));
      });

  r.add("DELETE", "/ui-store/{key}", {key},
        {.tags = tags,
         .summary = "Delete Ui Data",
         .description = "Forget a key and its JSON text.",
         .status = 204,
         .errors = {{404, "The key is not stored"}}},
        [ctx](Request& req) -> awaitable<Response> {
          std::string k = req.param_text("key");
          auto store = ctx->ui_store;
          const bool deleted = co_await store->delete_ui_data(k);
          if (!deleted) co_return not_found(k);
          co_return Response::empty(204);
        });

  r.add("GET", "/ui-store/stats/info", {},
        {.tags = tags,
         .summary = "Get Ui Store Stats",
         .description = "How many pairs the store holds and the total length of their values.",
         .response = &UIStoreStats::record_def()},
        [ctx](Request&) -> awaitable<Response> {
          auto store = ctx->ui_store;
          const UIStoreStats stats = co_await store->get_storage_stats();
          co_return Response::json_text(200, records::to_text(stats));
        });

  r.add("DELETE", "/ui-store/", {},
        {.tags = tags, .summary = "Clear Ui Store", .description = "Forget every key.", .status = 204},
        [ctx](Request&) -> awaitable<Response> {
          auto store = ctx->ui_store;
          co_await store->clear_all();
          co_return Response::empty(204);
        });
}

}  // namespace tarnova::api

// Workflows as files and their history: export a workflow as a document
// (optionally with its nodes' outputs, streamed), import one as a new
// workflow, list its versions, read one, compare two, go back to one.
#include <algorithm>

#include "zalvek_tarnova/api/answers.h"
#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/platform/environment.h"
#include "zalvek_tarnova/platform/logging.h"

namespace tarnova::api {

using http::Param;
using http::ParamIn;
using http::ParamKind;
using http::Request;
using http::Response;

namespace {

// The largest workflow document an import takes (TARNOVA_MAX_DOCUMENT_BYTES):
// room for a study with a data set of several million designs.
constexpr std::uint64_t kDefaultMaxDocumentBytes = std::uint64_t{1} << 30;

// Used for failures that are logged instead of answered, such as a layout that could not be
// stored.
logging::Logger& documents_log() { return get_logger("zalvek_tarnova.api.workflow_documents"); }

// Shared by the three routes that have {version} in their path, so they read and document the
// number alike.
const Param kVersion{.name = "version", .in = ParamIn::Path, .kind = ParamKind::Integer, .required = true,
                     .description = "Version number"};

// The front end keeps a workflow's canvas in its UI store under this key:
// {"positions": {node_id: {"x", "y"}}, "viewport": ..., "notes": {node_id: text}}.
std::string layout_key(const std::string& workflow_id) { return "layout." + workflow_id; }

// What the stored layout says of each node; whatever is not usable is left out.
DocumentLayout read_layout(const std::optional<std::string>& text) {
  // Every early return below hands back this empty layout, so a missing or malformed canvas never
  // stops an export.
  DocumentLayout layout;
  if (!text) return layout;
  json::value stored;
  try {
    stored = json::parse(*text);
  } catch (const std::exception&) {
    return layout;
  }
  if (!stored.is_object()) return layout;
  const json::object& o = stored.get_object();
  // The pointers from if_contains point into `stored`, which therefore has to outlive both loops.
  // A missing or wrongly typed "positions" skips this block only; the notes are still read.
  if (const json::value* positions = o.if_contains("positions"); positions && positions->is_object()) {
    for (const auto& kv : positions->get_object()) {
      if (!kv.value().is_object()) continue;
      const json::value* x = kv.value().get_object().if_contains("x");
      const json::value* y = kv.value().get_object().if_contains("y");
      // A position needs both coordinates as numbers. An entry such as {"x": 10} is dropped whole
      // instead of being completed with a guessed y.
      if (!x || !y || !x->is_number() || !y->is_number()) continue;
      // Converts integers as well as floating-point values, so 120 and 120.0 give the same
      // position.
      const double xv = x->to_number<double>(), yv = y->to_number<double>();
      // JSON has no form for infinity or NaN, so such a coordinate could not be written into the
      // exported document.
      if (!std::isfinite(xv) || !std::isfinite(yv)) continue;
      // Indexing creates the node's entry when it is new. The notes loop below then either adds to
      // that entry or makes one without a position.
      layout[std::string(kv.key())].position = DocumentPosition{xv, yv};
    }
  }
  if (const json::value* notes = o.if_contains("notes"); notes && notes->is_object())
    for (const auto& kv : notes->get_object())
      if (kv.value().is_string()) layout[std::string(kv.key())].notes = std::string(kv.value().get_string());
  return layout;
}

// The canvas of an imported workflow: the document's places and notes under the new node ids.
std::optional<std::string> layout_of(const WorkflowDocument& document, const std::map<std::string, std::string>& ids) {
  // The reverse of read_layout, with ids translated from the document to the new workflow. If node
  // "a" lies at (10, 20) and ids maps "a" to "n7", the result is {"positions": {"n7": {"x": 10,
  // "y": 20}}}.
  json::object positions, notes;
  for (const auto& n : document.nodes.items) {
    auto id = ids.find(n.id);
    // A node without a new id has nothing its place could be stored under, so it is passed over.
    if (id == ids.end()) continue;
    if (n.position) positions[id->second] = json::object{{"x", n.position->x}, {"y", n.position->y}};
    if (n.notes) notes[id->second] = json::string(*n.notes);
  }
  // An empty result tells the import handler to store nothing, which leaves the new workflow
  // without a layout entry rather than with an empty one.
  if (positions.empty() && notes.empty()) return std::nullopt;
  json::object layout;
  // Written even when it is empty because only notes exist; "notes" appears only when there are
  // some.
  layout["positions"] = std::move(positions);
  if (!notes.empty()) layout["notes"] = std::move(notes);
  return json::serialize(layout);
}

// Wraps a single issue so that refusals decided in the handler have the same 422 form as those
// found while parsing the document.
Response refused(records::Issue issue) {
  return http::validation_error_response(records::ValidationError({std::move(issue)}));
}

// Leaves out the version's document text, so a list of versions stays short. The values are given
// by position and must follow the member order of WorkflowVersionInfo.
WorkflowVersionInfo info_of(const WorkflowVersion& v) { return {v.version, v.created_at, v.summary}; }

}  // namespace

const records::RecordDef<WorkflowVersionInfo>& WorkflowVersionInfo::record_def() {
  using V = WorkflowVersionInfo;
  static const auto def =
      records::RecordDef<V>("WorkflowVersionInfo", "One version of a workflow.")
          .field("version", &V::version, {.required = true, .description = "Version number, from 1"})
          .field("created_at", &V::created_at, {.required = true, .description = "When the change was made"})
          .field("summary", &V::summary, {.required = true, .description = "What changed, in one line"});
  return def;
}

// The total counts all versions kept, not those on the page, so a client can tell whether more
// pages follow.
const records::RecordDef<WorkflowVersionListResponse>& WorkflowVersionListResponse::record_def() {
  using L = WorkflowVersionListResponse;
  static const auto def =
      records::RecordDef<L>("WorkflowVersionListResponse", "A page of a workflow's versions, newest first.")
          .field("workflow_id", &L::workflow_id, {.required = true, .description = "Workflow ID"})
          .field("total", &L::total, {.required = true, .description = "Number of versions kept"})
          .field("offset", &L::offset, {.required = true, .description = "Versions skipped before this page"})
          .field("limit", &L::limit, {.required = true, .description = "Most versions a page holds"})
          .field("versions", &L::versions, {.required = true, .description = "The versions of this page, newest first"});
  return def;
}

// `against` holds the version really used as the base, which can differ from the one before. The
// members of the diff are written beside it, not nested.
const records::RecordDef<WorkflowDiffResponse>& WorkflowDiffResponse::record_def() {
  using D = WorkflowDiffResponse;
  static const auto def =
      records::RecordDef<D>("WorkflowDiffResponse", "What changed from one version of a workflow to another.")
          .field("workflow_id", &D::workflow_id, {.required = true, .description = "Workflow ID"})
          .field("version", &D::version, {.required = true, .description = "The version compared"})
          .field("against", &D::against,
                 {.required = true, .description = "The version it is compared with; null for the empty workflow"})
          .inline_fields(&D::diff);
  return def;
}

// The handlers run long after this function has returned, so each captures its own copy of ctx.
// The import size limit is read from the environment once, at registration; changing the variable
// later has no effect on a running process.
void register_workflow_document_routes(http::Router& r, const Context& ctx) {
  const std::vector<std::string> tags{"Workflow Documents"};

  r.add("GET", "/workflows/{workflow_id}/export",
        {kWorkflowId,
         {.name = "include_data",
          .kind = ParamKind::Boolean,
          .default_value = false,
          .description = "Carry the outputs of the nodes that ran (data sets, surrogates, JSON values)"}},
        {.tags = tags,
         .summary = "Export Workflow",
         .description = "The workflow as a document: name, description, tags, nodes with their configurations, "
                        "places and notes, connections. The same workflow gives the same bytes. With data, the "
                        "answer is streamed as it is written.",
         .response = &WorkflowDocument::record_def(),
         .errors = {{404, "Workflow not found"}}},
        [ctx](Request& req) -> awaitable<Response> {
          // Throws for an unknown id, which ends the handler before the layout is looked up. The
          // pointer keeps the graph alive across the following await.
          auto g = co_await path_workflow(*ctx, req);
          const DocumentLayout layout = read_layout(co_await ctx->ui_store->get_ui_data(layout_key(g->workflow_id)));
          Response answer = record_answer(200, document_of(*g, layout, req.param_bool("include_data")));
          // The file name stands between quotes, which is why the workflow name is filtered first:
          // a workflow called Wing "A" downloads as Wing _A_.tarnova.json.
          answer.headers.set("content-disposition",
                             "attachment; filename=\"" + download_file_name(g->metadata.name, "workflow", ".tarnova.json") + "\"");
          co_return answer;
        });

  // The steps go from cheap to costly: content type, empty body, parsing, then the engine's
  // import. The canvas comes last, because its keys are the node ids that the import assigns.
  r.add("POST", "/workflows/import",
        {{.name = "name", .description = "Name of the new workflow instead of the document's"}},
        {.tags = tags,
         .summary = "Import Workflow",
         .description = "A new workflow from a document, with new workflow and node ids; its name is made unique "
                        "as on creation. Every node type, configuration and connection is checked first: a "
                        "document with problems is refused with 422 listing every one of them, and nothing is "
                        "made. Outputs the document carries are restored, so the workflow shows its results "
                        "without running.",
         .body = &WorkflowDocument::record_def(),
         .response = &WorkflowResponse::record_def(),
         .status = 201,
         .errors = {{400, "Workflow could not be imported"}, {413, "Document larger than TARNOVA_MAX_DOCUMENT_BYTES"}},
         .failure = {.prefix = "Failed to import workflow: "},
         // A document with its data is far larger than other requests.
         .max_body_bytes = byte_count_from_env("TARNOVA_MAX_DOCUMENT_BYTES").value_or(kDefaultMaxDocumentBytes)},
        [ctx](Request& req) -> awaitable<Response> {
          // Only a content type that is present and not JSON is refused; a request without the
          // header goes on to parsing. The message quotes at most the first 100 characters, so a
          // very long header is not echoed in full.
          if (auto type = req.header("content-type"); type && !http::is_json_media_type(*type))
            co_return refused({"content_type", json::array{"body"},
                               "Expected a JSON body (content type application/json), got content type '" +
                                   std::string(type->substr(0, 100)) + "'",
                               nullptr});
          // An empty or blank body gets its own "missing" issue instead of a syntax error from the
          // parser.
          if (http::is_blank(req.body)) co_return refused({"missing", json::array{"body"}, "Field required", nullptr});
          WorkflowDocument document;
          try {
            // Straight from the text: a data set's array never becomes a document model.
            document = WorkflowDocument::parse_text(req.body, json::array{"body"});
          } catch (const records::ValidationError& e) {
            // The text was JSON but did not fit the document record. Text that is not JSON at all
            // takes the next branch.
            co_return http::validation_error_response(e);
          } catch (const json::ParseError& e) {
            // Built by hand because a syntax error has no record issues to convert. The location
            // ends with the parser's position, so a fault at position 17 gives ["body", 17].
            json::object o{{"type", "json_invalid"},
                           {"loc", json::array{"body", static_cast<std::int64_t>(e.pos())}},
                           {"msg", "JSON decode error"},
                           {"input", json::object{}},
                           {"ctx", json::object{{"error", e.reason()}}}};
            co_return Response::json(422, json::object{{"detail", json::array{o}}});
          }
          // Swapping with a temporary string releases the buffer at once, whereas clear() would
          // normally keep its capacity. This way a body of up to the import limit is not held in
          // memory beside the parsed document during the import. Nothing below may read req.body.
          std::string().swap(req.body);
          std::optional<std::string> name;
          // A missing name and an empty one are treated alike: the optional stays empty and the
          // document's own name is used.
          if (std::string given = req.param_text("name"); !given.empty()) name = std::move(given);
          BuiltWorkflow built;
          try {
            // Problems found by the engine's checks come back as a ValidationError and are
            // answered with their issues. Other exceptions leave this handler.
            built = co_await ctx->engine->import_workflow(document, std::move(name));
          } catch (const records::ValidationError& e) {
            co_return http::validation_error_response(e);
          }
          // Has to follow the import, since built.node_ids, the map from document ids to new ids,
          // is filled there.
          if (auto layout = layout_of(document, built.node_ids)) {
            try {
              // By now the workflow exists. Answering with an error would suggest that nothing was
              // made, and a client that tried again would get a second workflow.
              co_await ctx->ui_store->store_ui_data(layout_key(built.graph->workflow_id), std::move(*layout));
            } catch (const std::exception& e) {
              // The workflow stands without its canvas; the front end places the nodes itself.
              documents_log().warning("Imported workflow '" + built.graph->workflow_id +
                                      "' keeps no layout: " + e.what());
            }
          }
          co_return record_answer(201, WorkflowResponse::from(*built.graph));
        });

  r.add("GET", "/workflows/{workflow_id}/versions",
        {kWorkflowId,
         {.name = "offset", .kind = ParamKind::Integer, .default_value = 0,
          .description = "Versions to skip, newest first"},
         {.name = "limit", .kind = ParamKind::Integer, .default_value = 50,
          .description = "Most versions to answer (1 to 500)"}},
        {.tags = tags,
         .summary = "List Workflow Versions",
         .description = "The workflow's versions, newest first: number, time and a one-line summary of the change.",
         .response = &WorkflowVersionListResponse::record_def(),
         .errors = {{404, "Workflow not found"}, {400, "Bad page"}},
         .failure = {.prefix = "Failed to list versions: "}},
        [ctx](Request& req) -> awaitable<Response> {
          const std::string id = req.param_text("workflow_id");
          const std::int64_t offset = req.param_int("offset");
          const std::int64_t limit = req.param_int("limit");
          // Both bounds are checked before the engine is asked, so a bad page costs no lookup.
          if (offset < 0) throw ValueError("offset must be 0 or more");
          if (limit < 1 || limit > 500) throw ValueError("limit must be between 1 and 500");
          // The list runs from oldest to newest, which is why the loop below walks it backwards.
          // The diff handler relies on the same order when it takes front() as the oldest version.
          const auto versions = co_await ctx->engine->list_versions(id);
          WorkflowVersionListResponse page{id, static_cast<std::int64_t>(versions.size()), offset, limit, {}};
          // With versions 1 to 5, offset 1 and limit 2, index 0 (version 5) is skipped, versions 4
          // and 3 are added, and the loop stops at version 2. An offset beyond the end gives an
          // empty page that still carries the total, not an error.
          for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
            const auto index = static_cast<std::int64_t>(it - versions.rbegin());
            if (index < offset) continue;
            // Tested before adding, so the page never holds more than the limit.
            if (static_cast<std::int64_t>(page.versions.size()) >= limit) break;
            page.versions.push_back(info_of(**it));
          }
          co_return record_answer(200, page);
        });

  r.add("GET", "/workflows/{workflow_id}/versions/{version}", {kWorkflowId, kVersion},
        {.tags = tags,
         .summary = "Get Workflow Version",
         .description = "The workflow document of one version (without data); it imports like an export.",
         .response = &WorkflowDocument::record_def(),
         .errors = {{404, "Workflow or version not found"}}},
        [ctx](Request& req) -> awaitable<Response> {
          // The version's document is already JSON text and is sent as it stands, without being
          // parsed and written again.
          auto v = co_await ctx->engine->get_version(req.param_text("workflow_id"), req.param_int("version"));
          co_return Response::json_text(200, v->document);
        });

  r.add("GET", "/workflows/{workflow_id}/versions/{version}/diff",
        {kWorkflowId, kVersion,
         {.name = "against", .kind = ParamKind::Integer,
          .description = "The version to compare with; by default the one before (the empty workflow for version 1; "
                         "the oldest kept when the one before is no longer kept)"}},
        {.tags = tags,
         .summary = "Diff Workflow Versions",
         .description = "What changed from version `against` to this one: nodes added, removed and changed (with "
                        "the old and new value of every changed member), connections added and removed, and "
                        "changes of the name, description and tags.",
         .response = &WorkflowDiffResponse::record_def(),
         .errors = {{404, "Workflow or version not found"}}},
        [ctx](Request& req) -> awaitable<Response> {
          const std::string id = req.param_text("workflow_id");
          const std::int64_t number = req.param_int("version");
          // Fetched before the base is chosen, so an unknown workflow or version ends the request
          // here.
          auto v = co_await ctx->engine->get_version(id, number);
          const WorkflowDocument to = WorkflowDocument::parse_text(v->document);
          WorkflowDiffResponse answer{id, number, std::nullopt, {}};
          std::optional<std::int64_t> against;
          // There are three cases: a version named by the client is used, otherwise version 5 is
          // compared with 4, and version 1 leaves `against` empty, which stands for the empty
          // workflow.
          if (!req.param("against").is_null())
            against = req.param_int("against");
          else if (number > 1)
            against = number - 1;
          WorkflowDocument from;
          if (against) {
            // The version before may have been dropped beyond the bound: then the oldest kept.
            const auto versions = co_await ctx->engine->list_versions(id);
            VersionPtr base;
            for (const auto& candidate : versions)
              if (candidate->version == *against) base = candidate;
            // The fallback applies only when the client named no version. If versions 8 to 57 are
            // kept, a diff of version 8 looks for 7, does not find it and takes 8, the oldest.
            if (!base && req.param("against").is_null() && !versions.empty()) base = versions.front();
            // A version that the client named must exist. Comparing with another one instead would
            // give a diff that does not answer the question asked.
            if (!base)
              throw NotFoundError("Version " + std::to_string(*against) + " of workflow '" + id + "' not found");
            from = WorkflowDocument::parse_text(base->document);
            // Reports the base that was found, not the number looked for, so the client sees when
            // the fallback was taken.
            answer.against = base->version;
          } else {
            // Gives the empty workflow the same workflow-level values as version 1, so the diff
            // shows its nodes and connections as added without also listing its name, description
            // and tags as changes.
            from.workflow = to.workflow;
          }
          // The order matters: the base comes first, and swapping the two would report additions
          // as removals.
          answer.diff = diff_documents(from, to);
          co_return record_answer(200, answer);
        });

  r.add("POST", "/workflows/{workflow_id}/versions/{version}/restore", {kWorkflowId, kVersion},
        {.tags = tags,
         .summary = "Restore Workflow Version",
         .description = "Make a version the current workflow, recorded as a new version. Nodes and connections "
                        "come back under their ids; nodes the version leaves unchanged keep their caches.",
         .response = &WorkflowResponse::record_def(),
         .errors = {{404, "Workflow or version not found"}, {400, "Version could not be restored"}},
         .failure = {.prefix = "Failed to restore version: "}},
        [ctx](Request& req) -> awaitable<Response> {
          // The answer is built from the graph that the restore returns, so its name and counts
          // are those of the restored state.
          auto g = co_await ctx->engine->restore_version(req.param_text("workflow_id"), req.param_int("version"));
          co_return record_answer(200, WorkflowResponse::from(*g));
        });
}

}  // namespace tarnova::api

#pragma once
// Parameters (the columns of a design table) and the registry that hands out
// their ids. Id 0 is reserved for the design-id column of every data set and is
// never stored in a registry.
#include <boost/json/object.hpp>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/ordered_map.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova {

// Id-keyed maps of the models keep insertion order.
template <class T>
using IdMap = OrderedMap<std::int64_t, T>;

// An IdMap travels as a JSON object keyed by the id in decimal text, the form
// every id-keyed map of the models is written in.
template <class T>
struct records::Codec<IdMap<T>> {
  static bool parse(const json::value& v, IdMap<T>& out, Context& cx) {
    if (!v.is_object()) {
      cx.fail("dict_type", "Input should be a valid dictionary", v);
      return false;
    }
    IdMap<T> result;
    bool ok = true;
    for (const auto& kv : v.get_object()) {
      const std::string_view key = kv.key();
      cx.push(key);
      std::int64_t id = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      if (key.empty() || ec != std::errc() || end != key.data() + key.size()) {
        cx.fail("int_parsing", "Input should be a valid integer, unable to parse string as an integer",
                json::value(json::string(key)));
        ok = false;
      } else if (T item{}; Codec<T>::parse(kv.value(), item, cx)) {
        result.insert_or_assign(id, std::move(item));
      } else {
        ok = false;
      }
      cx.pop();
    }
    if (ok) out = std::move(result);
    return ok;
  }
  static void write(json::Writer& w, const IdMap<T>& m) {
    w.begin_object();
    for (const auto& [id, item] : m) {
      w.key(std::to_string(id));
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
  static json::object schema(SchemaContext& sc) {
    json::object s{{"additionalProperties", Codec<T>::schema(sc)}, {"type", "object"}};
    if (s["additionalProperties"].as_object().empty()) s["additionalProperties"] = true;
    return s;
  }
};

enum class ParameterType { DESIGN_VARIABLE, EVALUATION, FLAG };

// "design_variable", "evaluation", "flag".
std::string_view to_string(ParameterType t);
// ValueError "'{text}' is not a valid ParameterType" for any other text.
ParameterType parse_parameter_type(std::string_view text);

struct Parameter {
  std::optional<std::int64_t> zalvek_dbid{};
  std::string name{};
  ParameterType type = ParameterType::DESIGN_VARIABLE;
  std::optional<double> lower_bound{};
  std::optional<double> upper_bound{};
  std::optional<std::string> unit{};
  std::optional<std::string> description{};
  bool is_objective = false;
  bool is_constraint = false;
  boost::json::object metadata{};

  // One line for messages: "Length [0.5, 2.0] (design_variable)", "Drag (evaluation)".
  std::string to_string() const;

  friend bool operator==(const Parameter&, const Parameter&) = default;
};

// Which members the registry list form carries beyond the common seven.
enum class RegistryForm {
  DataSetJson,      // + metadata (object or null)
  DataSetDatabase,  // nothing more; is_objective and is_constraint required when reading
  Surrogate,        // + zalvek_dbid (integer or null)
};

struct ParameterArgs {
  std::optional<double> lower_bound{};
  std::optional<double> upper_bound{};
  std::optional<std::string> unit{};
  std::optional<std::string> description{};
  bool is_objective = false;
  bool is_constraint = false;
  boost::json::object metadata{};
  std::optional<std::int64_t> zalvek_dbid{};
};

class ParameterRegistry {
 public:
  const IdMap<Parameter>& parameters() const { return parameters_; }
  std::int64_t next_id() const { return next_id_; }

  // Takes next_id as the new id; duplicate names are accepted.
  std::int64_t add_parameter(std::string name, ParameterType param_type, ParameterArgs args = {});

  const Parameter* get_parameter(std::int64_t param_id) const { return parameters_.find(param_id); }
  // First in registry order whose name equals `name` exactly.
  const Parameter* get_parameter_by_name(std::string_view name) const;
  std::optional<std::pair<std::int64_t, const Parameter*>> get_parameter_by_zalvek_dbid(std::int64_t dbid) const;

  bool is_variable(std::int64_t param_id) const { return has_type(param_id, ParameterType::DESIGN_VARIABLE); }
  bool is_evaluation(std::int64_t param_id) const { return has_type(param_id, ParameterType::EVALUATION); }
  bool is_flag(std::int64_t param_id) const { return has_type(param_id, ParameterType::FLAG); }

  std::vector<std::int64_t> get_variable_ids() const;
  std::vector<std::int64_t> get_evaluation_ids() const;
  // Objective and constraint marks count only on evaluations.
  std::vector<std::int64_t> get_objective_ids() const;
  std::vector<std::int64_t> get_constraint_ids() const;
  std::vector<std::int64_t> get_flag_ids() const;

  // The registry list form: {"parameters": [ {id, name, type, lower_bound,
  // upper_bound, is_objective, is_constraint, <variant member>}, ... ]}.
  boost::json::object to_json(RegistryForm form) const;
  // Keeps the stored ids and order; next_id becomes the largest id + 1.
  // Any malformed entry fails the whole read with a ValueError.
  static std::shared_ptr<ParameterRegistry> from_json(const json::value& v, RegistryForm form);

  // A registry read back from a stored form: the parameters under their
  // stored ids in the given order; next_id becomes the largest id + 1.
  static std::shared_ptr<ParameterRegistry> restore(std::vector<std::pair<std::int64_t, Parameter>> parameters);

  friend bool operator==(const ParameterRegistry&, const ParameterRegistry&) = default;

 private:
  bool has_type(std::int64_t id, ParameterType t) const {
    const Parameter* p = parameters_.find(id);
    return p && p->type == t;
  }
  template <class Pred>
  std::vector<std::int64_t> ids_where(Pred pred) const;

  IdMap<Parameter> parameters_{};
  std::int64_t next_id_ = 1;
};

// ---------------------------------------------------------------------------
// The registry list form, one record per variant. Every variant shares the
// seven members of RegistryEntry and adds at most one of its own.

struct RegistryEntry {
  std::int64_t id = 0;
  std::string name{};
  std::string type{};  // a ParameterType value
  std::optional<double> lower_bound{};
  std::optional<double> upper_bound{};
  bool is_objective = false;
  bool is_constraint = false;

  static const records::RecordDef<RegistryEntry>& record_def();
  // The shared members of a registered parameter, and back.
  void fill(std::int64_t param_id, const Parameter& p);
  Parameter to_parameter() const;
};

// The metadata member of every form: written when the parameter has any,
// read when present (older forms without it read as no metadata). It carries
// a design variable's domain (models/domain.h) across every boundary.
struct WithMetadata {
  std::optional<boost::json::object> metadata{};
  void fill_metadata(const Parameter& p) {
    if (!p.metadata.empty()) metadata = p.metadata;
  }
  void restore_metadata(Parameter& p) const {
    if (metadata) p.metadata = *metadata;
  }
};

// Data-set JSON form.
struct DataSetParameterSchema : RegistryEntry, WithMetadata {

  static constexpr std::string_view registry_record = "DataSetRegistrySchema";
  static constexpr std::string_view registry_description = "The parameters that describe a data set's columns.";
  static const records::RecordDef<DataSetParameterSchema>& record_def();
  void fill(std::int64_t param_id, const Parameter& p);
  Parameter to_parameter() const;
};

// Data-set database metadata: the shared members and the metadata, the two
// marks required when read.
struct DataSetDatabaseParameter : RegistryEntry, WithMetadata {
  static constexpr std::string_view registry_record = "DataSetDatabaseRegistry";
  static constexpr std::string_view registry_description = "The parameters of a stored data set.";
  static const records::RecordDef<DataSetDatabaseParameter>& record_def();
  void fill(std::int64_t param_id, const Parameter& p);
  Parameter to_parameter() const;
};

// Surrogate form: the parameter's id in the ZALVEK application's database,
// and the metadata.
struct SurrogateParameterSchema : RegistryEntry, WithMetadata {
  std::optional<std::int64_t> zalvek_dbid{};

  static constexpr std::string_view registry_record = "SurrogateRegistrySchema";
  static constexpr std::string_view registry_description = "The parameter registry of a surrogate's training data.";
  static const records::RecordDef<SurrogateParameterSchema>& record_def();
  void fill(std::int64_t param_id, const Parameter& p);
  Parameter to_parameter() const;
};

template <class Entry>
struct RegistryListForm {
  std::vector<Entry> parameters{};

  static const records::RecordDef<RegistryListForm>& record_def() {
    static const auto def =
        records::RecordDef<RegistryListForm>(std::string(Entry::registry_record),
                                             std::string(Entry::registry_description))
            .field("parameters", &RegistryListForm::parameters,
                   {.required = true, .description = "The parameters, in registry order"});
    return def;
  }

  static RegistryListForm of(const ParameterRegistry& registry) {
    RegistryListForm form;
    form.parameters.reserve(registry.parameters().size());
    for (const auto& [id, p] : registry.parameters()) form.parameters.emplace_back().fill(id, p);
    return form;
  }
  std::shared_ptr<ParameterRegistry> to_registry() const {
    std::vector<std::pair<std::int64_t, Parameter>> params;
    params.reserve(parameters.size());
    for (const auto& e : parameters) params.emplace_back(e.id, e.to_parameter());
    return ParameterRegistry::restore(std::move(params));
  }
  // For RecordDef::field_as: a shared registry member written in this form.
  static RegistryListForm of_shared(const std::shared_ptr<ParameterRegistry>& registry) { return of(*registry); }
  static std::shared_ptr<ParameterRegistry> to_shared(RegistryListForm&& form) { return form.to_registry(); }
};

using DataSetRegistrySchema = RegistryListForm<DataSetParameterSchema>;
using SurrogateRegistrySchema = RegistryListForm<SurrogateParameterSchema>;

}  // namespace tarnova

/*
 * Keeps the parameters of a design table under integer ids and converts a whole registry to and
 * from its JSON list forms. Writing copies each parameter into an entry record of the chosen form
 * and lets the record declarations produce the JSON. Reading runs the same records backwards and
 * ends in restore, which rebuilds both the map and the id counter. A form's members are settled by
 * its record_def, fill and to_parameter together, so a new member has to be added to all three. Id
 * lists follow registry order.
 */
#include "zalvek_tarnova/models/parameter.h"

#include <algorithm>
#include <cmath>
#include <limits>


namespace tarnova {

// These texts are also what the list forms store in "type", so they must stay the exact
// counterparts of those parse_parameter_type accepts.
std::string_view to_string(ParameterType t) {
  switch (t) {
    case ParameterType::DESIGN_VARIABLE: return "design_variable";
    case ParameterType::EVALUATION: return "evaluation";
    case ParameterType::FLAG: return "flag";
  }
  // Reached only with a value that is none of the three enumerators, such as one made by a cast.
  return "design_variable";
}

// The match is exact and case-sensitive: "flag" is accepted, "Flag" and the empty text throw.
ParameterType parse_parameter_type(std::string_view text) {
  if (text == "design_variable") return ParameterType::DESIGN_VARIABLE;
  if (text == "evaluation") return ParameterType::EVALUATION;
  if (text == "flag") return ParameterType::FLAG;
  throw ValueError("'" + std::string(text) + "' is not a valid ParameterType");
}

namespace {

// NaN and the infinities are spelled out here because JSON numbers cannot express them; finite
// values take the JSON number format.
void append_bound(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    json::append_double(out, v);
  }
}

}  // namespace

// The range appears only for a design variable with both bounds set. With just a lower bound of
// 0.5, "Length" gives "Length (design_variable)".
std::string Parameter::to_string() const {
  std::string out = name;
  if (type == ParameterType::DESIGN_VARIABLE && lower_bound && upper_bound) {
    out += " [";
    append_bound(out, *lower_bound);
    out += ", ";
    append_bound(out, *upper_bound);
    out += ']';
  }
  out += " (";
  // Qualified because the member to_string hides the free function of the same name inside this
  // class.
  out += tarnova::to_string(type);
  out += ')';
  return out;
}

// The counter moves on before the parameter is stored, so an exception on the way leaves a gap in
// the ids instead of one id handed out twice. A new registry starts at 1, which keeps 0 free for
// the design-id column.
std::int64_t ParameterRegistry::add_parameter(std::string name, ParameterType param_type, ParameterArgs args) {
  const std::int64_t id = next_id_++;
  Parameter p;
  p.zalvek_dbid = args.zalvek_dbid;
  p.name = std::move(name);
  p.type = param_type;
  p.lower_bound = args.lower_bound;
  p.upper_bound = args.upper_bound;
  p.unit = std::move(args.unit);
  p.description = std::move(args.description);
  p.is_objective = args.is_objective;
  p.is_constraint = args.is_constraint;
  p.metadata = std::move(args.metadata);
  parameters_.insert_or_assign(id, std::move(p));
  return id;
}

// Scans the registry from the front. The result points into the registry itself and is no use once
// the registry is gone; nullptr means no such name.
const Parameter* ParameterRegistry::get_parameter_by_name(std::string_view name) const {
  for (const auto& [id, p] : parameters_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::optional<std::pair<std::int64_t, const Parameter*>> ParameterRegistry::get_parameter_by_zalvek_dbid(
    std::int64_t dbid) const {
  for (const auto& [id, p] : parameters_) {
    // Comparing an optional with a plain number is false when the optional is empty, so parameters
    // without a dbid do not match, not even for dbid 0.
    if (p.zalvek_dbid == dbid) return std::make_pair(id, &p);
  }
  return std::nullopt;
}

// The one scan behind the id getters below: ids come out in registry order, which need not be
// ascending after a restore.
template <class Pred>
std::vector<std::int64_t> ParameterRegistry::ids_where(Pred pred) const {
  std::vector<std::int64_t> ids;
  for (const auto& [id, p] : parameters_) {
    if (pred(p)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::int64_t> ParameterRegistry::get_variable_ids() const {
  return ids_where([](const Parameter& p) { return p.type == ParameterType::DESIGN_VARIABLE; });
}
std::vector<std::int64_t> ParameterRegistry::get_evaluation_ids() const {
  return ids_where([](const Parameter& p) { return p.type == ParameterType::EVALUATION; });
}
std::vector<std::int64_t> ParameterRegistry::get_objective_ids() const {
  // A parameter carrying both marks is listed here and among the constraints.
  return ids_where([](const Parameter& p) { return p.type == ParameterType::EVALUATION && p.is_objective; });
}
std::vector<std::int64_t> ParameterRegistry::get_constraint_ids() const {
  return ids_where([](const Parameter& p) { return p.type == ParameterType::EVALUATION && p.is_constraint; });
}
std::vector<std::int64_t> ParameterRegistry::get_flag_ids() const {
  return ids_where([](const Parameter& p) { return p.type == ParameterType::FLAG; });
}

// The order of the list becomes the registry order. If an id occurs twice, the later parameter
// replaces the earlier one. An empty list leaves next_id_ at its initial 1.
std::shared_ptr<ParameterRegistry> ParameterRegistry::restore(
    std::vector<std::pair<std::int64_t, Parameter>> parameters) {
  auto reg = std::make_shared<ParameterRegistry>();
  std::int64_t max_id = 0;
  bool any = false;
  for (auto& [id, p] : parameters) {
    reg->parameters_.insert_or_assign(id, std::move(p));
    // The first id seeds the maximum. Ids 4, 9, 2 give 4, 9, 9 and so a next id of 10; ids -5 and
    // -3 give -3, which the floor below lifts to 1.
    max_id = any ? std::max(max_id, id) : id;
    any = true;
  }
  // Never hand out 0 (or a negative id) after reading negative stored ids.
  if (any) reg->next_id_ = std::max<std::int64_t>(max_id + 1, 1);
  return reg;
}

namespace {

template <class Entry>
boost::json::object form_json(const ParameterRegistry& r) {
  return records::to_json(RegistryListForm<Entry>::of(r)).as_object();
}

template <class Entry>
std::shared_ptr<ParameterRegistry> from_form(const json::value& v) {
  // The entire list is parsed before a registry is built, so a bad entry cannot leave a
  // half-filled one behind.
  return records::parse<RegistryListForm<Entry>>(v).to_registry();
}

// Negative ids pass. The largest int64 is refused because restore adds 1 to the largest id, and
// that sum would overflow.
void check_id(const std::int64_t& id) {
  if (id == 0) throw ValueError("id 0 is reserved for the design-id column");
  if (id == std::numeric_limits<std::int64_t>::max()) throw ValueError("id is too large");
}

// Calls the parser only for its exception; the record keeps the text, and to_parameter converts it
// later.
void check_type(const std::string& text) { (void)parse_parameter_type(text); }

}  // namespace

boost::json::object ParameterRegistry::to_json(RegistryForm form) const {
  switch (form) {
    case RegistryForm::DataSetJson: return form_json<DataSetParameterSchema>(*this);
    case RegistryForm::DataSetDatabase: return form_json<DataSetDatabaseParameter>(*this);
    case RegistryForm::Surrogate: return form_json<SurrogateParameterSchema>(*this);
  }
  return {};
}

std::shared_ptr<ParameterRegistry> ParameterRegistry::from_json(const json::value& v, RegistryForm form) {
  switch (form) {
    case RegistryForm::DataSetJson: return from_form<DataSetParameterSchema>(v);
    case RegistryForm::DataSetDatabase: return from_form<DataSetDatabaseParameter>(v);
    case RegistryForm::Surrogate: return from_form<SurrogateParameterSchema>(v);
  }
  // Only a value outside the enum gets here.
  return nullptr;
}

// ---- registry list form ---------------------------------------------------------

namespace {

constexpr const char* kMetadataDescription =
    "Free additional data of the parameter. A design variable's domain is here: \"domain\" is continuous "
    "(also when absent), integer or categorical, and a categorical variable's \"levels\" name its levels, a "
    "cell holding the level's index from 0";

// The member of the shared base, as a member of the form's record.
template <class P>
constexpr std::optional<boost::json::object> P::* metadata_member() {
  // &P::metadata would still have the type of a WithMetadata member, since the member is declared
  // there; the cast makes it a member pointer of the record type P.
  return static_cast<std::optional<boost::json::object> P::*>(&WithMetadata::metadata);
}

}  // namespace

const records::RecordDef<RegistryEntry>& RegistryEntry::record_def() {
  using E = RegistryEntry;
  static const auto def =
      records::RecordDef<E>("RegistryEntry", "One parameter of a registry list form.")
          .field("id", &E::id, {.required = true, .description = "Registry id of the parameter", .rules = {check_id}})
          .field("name", &E::name, {.required = true, .description = "Display name"})
          .field("type", &E::type,
                 {.required = true, .description = "The role: design_variable, evaluation or flag", .rules = {check_type}})
          .field("lower_bound", &E::lower_bound, {.description = "Lower bound"})
          .field("upper_bound", &E::upper_bound, {.description = "Upper bound"})
          .field("is_objective", &E::is_objective,
                 {.description = "Marks an evaluation as an optimisation objective", .always_written = true})
          .field("is_constraint", &E::is_constraint,
                 {.description = "Marks an evaluation as a constraint", .always_written = true});
  return def;
}

// Unit and description have no member in an entry, so they do not travel in the list forms.
void RegistryEntry::fill(std::int64_t param_id, const Parameter& p) {
  id = param_id;
  name = p.name;
  type = std::string(tarnova::to_string(p.type));
  lower_bound = p.lower_bound;
  upper_bound = p.upper_bound;
  is_objective = p.is_objective;
  is_constraint = p.is_constraint;
}

// The id is not part of a Parameter; to_registry pairs it with the result.
Parameter RegistryEntry::to_parameter() const {
  Parameter p;
  p.name = name;
  p.type = parse_parameter_type(type);
  p.lower_bound = lower_bound;
  p.upper_bound = upper_bound;
  p.is_objective = is_objective;
  p.is_constraint = is_constraint;
  return p;
}

const records::RecordDef<DataSetParameterSchema>& DataSetParameterSchema::record_def() {
  using P = DataSetParameterSchema;
  static const auto def =
      records::RecordDef<P>("DataSetParameterSchema", "One parameter of a data set's registry.")
          .base<RegistryEntry>()
          // Written and read, but not part of the published record.
          .field("metadata", metadata_member<P>(), {.description = kMetadataDescription, .publish = false});
  return def;
}

// This hides the base fill, it does not override it. RegistryListForm calls it on the concrete
// entry type, which is what brings the metadata along. Empty metadata leaves the member unset.
void DataSetParameterSchema::fill(std::int64_t param_id, const Parameter& p) {
  RegistryEntry::fill(param_id, p);
  fill_metadata(p);
}

Parameter DataSetParameterSchema::to_parameter() const {
  Parameter p = RegistryEntry::to_parameter();
  restore_metadata(p);
  return p;
}

const records::RecordDef<DataSetDatabaseParameter>& DataSetDatabaseParameter::record_def() {
  using P = DataSetDatabaseParameter;
  // The base declares the two marks as optional; require tightens that for this form alone.
  static const auto def = records::RecordDef<P>("DataSetDatabaseParameter", "One parameter of a stored data set.")
                              .base<RegistryEntry>()
                              .field("metadata", metadata_member<P>(), {.description = kMetadataDescription})
                              .require({"is_objective", "is_constraint"});
  return def;
}

void DataSetDatabaseParameter::fill(std::int64_t param_id, const Parameter& p) {
  RegistryEntry::fill(param_id, p);
  fill_metadata(p);
}

Parameter DataSetDatabaseParameter::to_parameter() const {
  Parameter p = RegistryEntry::to_parameter();
  restore_metadata(p);
  return p;
}

const records::RecordDef<SurrogateParameterSchema>& SurrogateParameterSchema::record_def() {
  using P = SurrogateParameterSchema;
  static const auto def =
      records::RecordDef<P>("SurrogateParameterSchema", "One parameter of a surrogate's registry.")
          .base<RegistryEntry>()
          .field("zalvek_dbid", &P::zalvek_dbid,
                 {.description = "The parameter's id in the ZALVEK application's database"})
          .field("metadata", metadata_member<P>(), {.description = kMetadataDescription});
  return def;
}

void SurrogateParameterSchema::fill(std::int64_t param_id, const Parameter& p) {
  RegistryEntry::fill(param_id, p);
  // Only this form carries the dbid, so lookups by dbid find nothing in a registry read from the
  // other two.
  zalvek_dbid = p.zalvek_dbid;
  fill_metadata(p);
}

Parameter SurrogateParameterSchema::to_parameter() const {
  Parameter p = RegistryEntry::to_parameter();
  p.zalvek_dbid = zalvek_dbid;
  restore_metadata(p);
  return p;
}

}  // namespace tarnova

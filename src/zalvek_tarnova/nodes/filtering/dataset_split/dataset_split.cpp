// Dataset Split: a seeded random partition of the designs into train, val and
// test. Each design lands in exactly one part; within a part the designs keep
// their input order.
#include <algorithm>
#include <cmath>

#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"

namespace tarnova::builtin::dataset_split {

// Deals the designs of one data set out to three outputs. The node first turns the configured
// shares into whole counts that add up to the number of designs, then walks a shuffled or plain
// list of row indices and gives each row a part number. Masks built from those numbers cut the
// three data sets from the input. The counts must be final before any row is dealt, because the
// walk relies on their sum being the number of rows.
struct SplitFractions {
  double train = 0.7;
  double val = 0.15;
  double test = 0.15;
  static const records::RecordDef<SplitFractions>& record_def() {
    static const auto def =
        records::RecordDef<SplitFractions>("SplitFractions", "Share of the designs per part; the shares add up to 1")
            .field("train", &SplitFractions::train, {.description = "Share of the training part"})
            .field("val", &SplitFractions::val, {.description = "Share of the validation part"})
            .field("test", &SplitFractions::test, {.description = "Share of the test part"})
            .extra(records::Extra::Forbid);
    return def;
  }
};

// Runs as the rule of the whole fractions field, since the sum cannot be judged from one share.
// The range test is written as a negation so that NaN, for which both comparisons are false, is
// refused too.
void check_fractions(const SplitFractions& f) {
  for (auto [name, v] : {std::pair{"train", f.train}, std::pair{"val", f.val}, std::pair{"test", f.test}})
    if (!(v >= 0.0 && v <= 1.0))
      throw ValueError(std::string("Fraction '") + name + "' must be between 0 and 1, got " + num_text(v));
  const double sum = f.train + f.val + f.test;
  // The tolerance is needed because shares such as 0.7 and 0.15 have no exact binary form, so a
  // correct set may miss 1 by a rounding error.
  if (std::abs(sum - 1.0) > 1e-9) throw ValueError("Fractions must add up to 1, they add up to " + num_text(sum));
}

struct DatasetSplitConfig : ConfigRecord<DatasetSplitConfig> {
  SplitFractions fractions;
  std::int64_t seed = 0;
  bool shuffle = true;

  static const records::RecordDef<DatasetSplitConfig>& record_def() {
    static const auto def =
        records::RecordDef<DatasetSplitConfig>("DatasetSplitConfig", "Random partition into train, val and test")
            .base<NodeConfig>()
            .field("fractions", &DatasetSplitConfig::fractions,
                   {.description = "Shares of train, val and test, each in [0, 1], adding up to 1. A part with a "
                                   "positive share that would receive no design fails the node; a share of 0 "
                                   "gives an empty part",
                    .rules = {check_fractions}})
            .field("seed", &DatasetSplitConfig::seed,
                   {.description = "Seed of the random assignment; the same seed and input give the same parts"})
            .field("shuffle", &DatasetSplitConfig::shuffle,
                   {.description = "Assign designs at random; without it the parts are consecutive runs of the "
                                   "input in train, val, test order"});
    return def;
  }
};

class DatasetSplitNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override {
    return {{"train", port::DataSet()}, {"val", port::DataSet()}, {"test", port::DataSet()}};
  }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<DatasetSplitConfig>();
    auto input = input_dataset(input_data);
    const auto n = static_cast<std::size_t>(input->n_designs());

    // Largest remainder: the counts add up to n and each is within one of its share.
    const std::array<double, 3> shares{c.fractions.train, c.fractions.val, c.fractions.test};
    const std::array<const char*, 3> names{"train", "val", "test"};
    std::array<std::size_t, 3> counts{};
    std::array<double, 3> remainder{};
    std::size_t assigned = 0;
    for (std::size_t p = 0; p < 3; ++p) {
      const double exact = shares[p] * static_cast<double>(n);
      counts[p] = static_cast<std::size_t>(std::floor(exact));
      remainder[p] = exact - std::floor(exact);
      assigned += counts[p];
    }
    // Hands out the designs lost by rounding down, largest fractional part first. With 10 designs
    // and shares 0.7, 0.15, 0.15 the exact sizes are 7, 1.5, 1.5 and the floors add up to 9. The
    // strict comparison lets the earlier part win a tie, so val gets the last design and the
    // counts are 7, 2, 1.
    while (assigned < n) {
      std::size_t best = 0;
      for (std::size_t p = 1; p < 3; ++p)
        if (remainder[p] > remainder[best]) best = p;
      ++counts[best];
      // Below every real remainder, so a part that got an extra design is passed over while
      // another still waits.
      remainder[best] = -1.0;
      ++assigned;
    }
    // With 3 designs and the default shares the counts end as 2, 1, 0, and the test part is
    // reported. An input without designs fails here as well, because shares that add up to 1
    // include a positive one.
    for (std::size_t p = 0; p < 3; ++p)
      if (shares[p] > 0.0 && counts[p] == 0)
        throw ValueError(std::string("Part '") + names[p] + "' would be empty: " + num_text(shares[p]) + " of " +
                         std::to_string(n) + " designs is less than one design; give it a larger fraction or 0");

    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    if (c.shuffle) {
      // A new generator per run, seeded from the configuration, keeps the result independent of
      // earlier runs.
      Random rng(c.seed);
      rng.shuffle(order);
    }
    std::vector<int> part_of(n, 0);
    std::size_t at = 0;
    // The position in the order carries on from part to part, so each row is dealt once. With
    // order 2, 0, 1 and counts 2, 1, 0, rows 2 and 0 go to train and row 1 to val.
    for (std::size_t p = 0; p < 3; ++p)
      for (std::size_t k = 0; k < counts[p]; ++k) part_of[order[at++]] = static_cast<int>(p);

    NodeOutputs out;
    for (std::size_t p = 0; p < 3; ++p) {
      std::vector<bool> mask(n);
      // The mask is indexed by input row and not by shuffled position, which is why shuffling
      // decides membership but not the order within a part.
      for (std::size_t i = 0; i < n; ++i) mask[i] = part_of[i] == static_cast<int>(p);
      DataSet part = input->filter_designs(mask);
      part.name = input->name + " (" + names[p] + ")";
      out[names[p]] = NodeOutput{.data = std::make_shared<const DataSet>(std::move(part))};
    }
    co_return out;
  }
};

TARNOVA_CONFIG_CLASS(DatasetSplitConfig);
TARNOVA_NODE_CLASS(DatasetSplitNode);

}  // namespace tarnova::builtin::dataset_split

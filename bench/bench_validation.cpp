// Connection validation cost: 10,000 candidate connections (100 sources x 100
// targets, a few ports each, compatible and incompatible types mixed, some
// inputs already taken), and the compatible-connection search of one source
// over 1,000 targets, as the node editor asks for it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/workflow/connection_validator.h"

using namespace tarnova;

namespace {

// Builds nodes that carry nothing but port schemas, then times ConnectionValidator on them in two
// passes: one call for each pairing of 100 sources with 100 targets, and one search from a single
// source over 1,000 targets. Port types come from one shared pool by index arithmetic, so repeated
// runs check the same mix. The nodes are never executed; main only marks some inputs as taken
// before the clock starts. Each time is the median of 15 repeats, printed with the counts of the
// last one.
class BenchNode : public WorkflowNode {
 public:
  BenchNode(std::string id, PortSchema in, PortSchema out)
      : WorkflowNode(std::move(id), std::make_shared<NodeConfig>()), in_(std::move(in)), out_(std::move(out)) {}
  PortSchema get_input_schema() const override { return in_; }
  PortSchema get_output_schema() const override { return out_; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override { co_return NodeOutputs{}; }

 private:
  PortSchema in_, out_;
};

std::vector<PortType> type_pool() {
  register_named_type("BenchDataSet", "DataSet");
  return {port::DataSet(),
          port::Surrogate(),
          port::Int(),
          port::Float(),
          port::Bool(),
          PortType::named("BenchDataSet"),
          PortType::list_of(port::DataSet()),
          PortType::optional(port::DataSet()),
          PortType::union_of({port::DataSet(), port::Surrogate()}),
          port::Any()};
}

PortSchema port_schema(const std::vector<PortType>& pool, int seed, int count, const char* prefix) {
  PortSchema s;
  // The index steps through the pool and wraps at its end. With the 10 types of type_pool, seed 1
  // gives ports 0, 1 and 2 the entries 7, 0 (10 % 10) and 3 (13 % 10). As 7 and 10 share no
  // factor, ten consecutive seeds start at ten different types.
  for (int k = 0; k < count; ++k)
    s[std::string(prefix) + std::to_string(k)] = pool[static_cast<std::size_t>(seed * 7 + k * 3) % pool.size()];
  return s;
}

template <class F>
double median_us(int repeats, F&& f) {
  std::vector<double> us;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 15 repeats this is index 7, the middle value; an even count takes the upper of the two
  // middle ones. `repeats` must be at least 1, or an empty vector is indexed.
  return us[us.size() / 2];
}

}  // namespace

int main() {
  const auto pool = type_pool();
  constexpr int kPorts = 3;

  std::vector<std::unique_ptr<BenchNode>> sources, targets;
  for (int i = 0; i < 100; ++i)
    sources.push_back(std::make_unique<BenchNode>("src_" + std::to_string(i), PortSchema{},
                                                  port_schema(pool, i, kPorts, "out")));
  for (int j = 0; j < 100; ++j) {
    auto t = std::make_unique<BenchNode>("dst_" + std::to_string(j), port_schema(pool, j + 1, kPorts, "in"), PortSchema{});
    // Every third target already has its first input taken, every fifth a repeat candidate.
    if (j % 3 == 0) t->add_input("in0", "elsewhere");
    if (j % 5 == 0) t->add_input("in1", "src_" + std::to_string(j));
    targets.push_back(std::move(t));
  }

  ConnectionValidator validator;
  std::size_t valid = 0, issues = 0;
  const double pairs_us = median_us(15, [&] {
    // Cleared on each repeat, so the printed counts describe one pass over the pairs and not the
    // sum of 15.
    valid = issues = 0;
    for (std::size_t i = 0; i < sources.size(); ++i)
      for (std::size_t j = 0; j < targets.size(); ++j) {
        std::string out = "out" + std::to_string((i + j) % kPorts);
        std::string in = "in" + std::to_string((i * 7 + j) % kPorts);
        auto r = validator.validate_connection(*sources[i], *targets[j], out, in);
        valid += r.is_valid;
        issues += r.issues.size();
      }
  });
  const std::size_t n_pairs = sources.size() * targets.size();
  std::printf("validate_connection: %zu pairs, %zu valid, %zu issues: %.0f us total, %.3f us per validation\n",
              n_pairs, valid, issues, pairs_us, pairs_us / static_cast<double>(n_pairs));

  std::vector<std::unique_ptr<BenchNode>> many;
  std::vector<const WorkflowNode*> many_ptrs;
  for (int j = 0; j < 1000; ++j) {
    auto t = std::make_unique<BenchNode>("t_" + std::to_string(j), port_schema(pool, j, kPorts, "in"), PortSchema{});
    if (j % 4 == 0) t->add_input("in0", "elsewhere");
    // The raw pointer is taken before the move. It stays valid while `many` grows, because the
    // vector moves its owning pointers and not the nodes themselves.
    many_ptrs.push_back(t.get());
    many.push_back(std::move(t));
  }
  BenchNode source("source", PortSchema{}, port_schema(pool, 0, kPorts, "out"));
  std::size_t found = 0;
  const double search_us = median_us(15, [&] { found = validator.get_compatible_connections(source, many_ptrs).size(); });
  std::printf("get_compatible_connections: 1000 targets x %d inputs x %d outputs, %zu candidates: %.0f us total, "
              "%.3f us per target, %.3f us per port pair\n",
              kPorts, kPorts, found, search_us, search_us / 1000.0, search_us / (1000.0 * kPorts * kPorts));
  return 0;
}

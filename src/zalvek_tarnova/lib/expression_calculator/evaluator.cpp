#include "zalvek_tarnova/lib/expression_calculator/evaluator.h"

// The per-block loops below are the whole cost of an evaluation. GCC's -O2
// vectoriser only takes loops that need no scalar remainder, which excludes
// all of them (the block length is not a constant), so ask for its full cost model.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "zalvek_tarnova/platform/large_arrays.h"
#include "zalvek_tarnova/lib/expression_calculator/parser.h"
#include "zalvek_tarnova/lib/expression_calculator/unicode_text.h"
#include "zalvek_tarnova/lib/expression_calculator/vector_math.h"
#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/platform/quoting.h"

namespace tarnova::expression_calculator {

const std::array<Constant, 6> CONSTANTS = {{
    {"pi", 3.141592653589793},
    {"e", 2.718281828459045},
    {"inf", std::numeric_limits<double>::infinity()},
    {"nan", std::numeric_limits<double>::quiet_NaN()},
    {"true", 1.0},
    {"false", 0.0},
}};

const std::array<FunctionInfo, 34> FUNCTIONS = {{
    {"sin", 1, false},    {"cos", 1, false},     {"tan", 1, false},     {"asin", 1, false},
    {"acos", 1, false},   {"atan", 1, false},    {"atan2", 2, false},   {"sinh", 1, false},
    {"cosh", 1, false},   {"tanh", 1, false},    {"exp", 1, false},     {"log", 1, false},
    {"logn", 1, false},   {"log10", 1, false},   {"log2", 1, false},    {"sqrt", 1, false},
    {"cbrt", 1, false},   {"pow", 2, false},     {"abs", 1, false},     {"ceil", 1, false},
    {"floor", 1, false},  {"round", 1, false},   {"sign", 1, false},    {"clamp", 3, false},
    {"deg2rad", 1, false}, {"rad2deg", 1, false}, {"min", 1, true},     {"max", 1, true},
    {"sum", 1, true},     {"avg", 1, true},      {"mean", 1, true},     {"median", 1, true},
    {"std", 1, true},     {"var", 1, true},
}};

std::optional<double> find_constant(std::string_view lower_name) {
  for (const Constant& c : CONSTANTS) {
    if (c.name == lower_name) return c.value;
  }
  return std::nullopt;
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct EvalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown when the cancel flag is seen; not an error, so no std::exception.
struct Stopped {};

// A name or operator of the tree as messages quote it.
std::string quote(std::string_view s) { return quoting::cut(s, quoting::kExpressionChars); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A block of values owned by the evaluation. Not zeroed: every operation
// writes its output before anything reads it.
using Block = std::unique_ptr<double[]>;

// A node's value over all designs: one number for every design (constants,
// literals, one-argument aggregates), a column of the data set read in place
// (row-major, so strided), or a block owned by the evaluation.
struct Vec {
  enum class Kind { Scalar, View, Owned };
  Kind kind = Kind::Scalar;
  double scalar = 0.0;
  const double* ptr = nullptr;
  std::size_t stride = 1;
  Block buf;
};

// Accessors: the kernels below are instantiated for each combination, so that
// every loop is a plain indexed loop the compiler can vectorise.
struct ScalarAcc {
  double v;
  double operator[](std::size_t) const { return v; }
};
struct ContigAcc {
  const double* p;
  double operator[](std::size_t i) const { return p[i]; }
};
struct StridedAcc {
  const double* p;
  std::size_t s;
  double operator[](std::size_t i) const { return p[i * s]; }
};

template <class F>
void with_acc(const Vec& v, F&& f) {
  switch (v.kind) {
    case Vec::Kind::Scalar: f(ScalarAcc{v.scalar}); return;
    case Vec::Kind::View:
      if (v.stride == 1) {
        f(ContigAcc{v.ptr});
      } else {
        f(StridedAcc{v.ptr, v.stride});
      }
      return;
    case Vec::Kind::Owned: f(ContigAcc{v.buf.get()}); return;
  }
}

bool truth(double x) { return x != 0.0; }  // NaN and infinities are true, -0.0 false

// The column name map: full names (a later equal name replaces an earlier
// one), then short names after the last '|' where not taken yet.
using ColumnMap = std::unordered_map<std::string, Eigen::Index>;

ColumnMap build_column_map(const DataSet& ds) {
  ColumnMap full;
  std::vector<std::pair<std::string, Eigen::Index>> shorts;
  const auto& ids = ds.column_ids();
  const ParameterRegistry* reg = ds.registry().get();
  for (std::size_t c = 0; c < ids.size(); ++c) {
    const Parameter* p = reg ? reg->get_parameter(ids[c]) : nullptr;
    if (!p) continue;
    full[p->name] = static_cast<Eigen::Index>(c);
    const std::size_t bar = p->name.rfind('|');
    if (bar != std::string::npos) shorts.emplace_back(p->name.substr(bar + 1), static_cast<Eigen::Index>(c));
  }
  // Short names go in only after every full name, so that a full name always
  // wins over an equal short name of another column, whatever the order.
  for (auto& [name, col] : shorts) full.try_emplace(std::move(name), col);
  return full;
}

// Designs are evaluated in blocks of this many: every node still computes
// its values in one tight loop per operation, but over a block whose
// intermediate buffers stay in cache, instead of over vectors as long as the
// data set that each cost a full pass through memory.
constexpr std::size_t kBlock = 2048;

class Evaluator {
 public:
  Evaluator(const DataSet& ds, const std::atomic<bool>* cancel)
      : ds_(ds), n_(static_cast<std::size_t>(ds.n_designs())), columns_(build_column_map(ds)), cancel_(cancel) {}

  std::vector<double> run(const Node* root) {
    // Every failure the evaluation can meet depends on the tree (and on
    // whether there are designs at all), never on the values: find the first
    // one, in evaluation order, before computing anything.
    check(root);
    // Reserved, not sized: each block's values are appended, so the result
    // is written once instead of being zeroed first. A long one is fresh
    // memory every time (the allocator maps it anew): in huge pages it costs
    // a fault per 2 MiB instead of one per 4 KiB.
    std::vector<double> out;
    out.reserve(n_);
    large_arrays::advise_huge_pages(out.data(), out.capacity() * sizeof(double));
    for (std::size_t b = 0; b < n_; b += kBlock) {
      set_block(b, std::min(kBlock, n_ - b));
      Vec v = eval(root);
      append(v, out);
      release(v);
    }
    return out;
  }

 private:
  // --- buffers -----------------------------------------------------------
  // Blocks come back to the pool as soon as the value they hold has been used
  // (operands are released by the operation that reads them), so an
  // evaluation holds about as many blocks as its tree is deep, whatever the
  // number of designs.
  Block acquire() {
    if (!pool_.empty()) {
      Block b = std::move(pool_.back());
      pool_.pop_back();
      return b;
    }
    return Block(new double[kBlock]);
  }
  void release(Vec& v) {
    if (v.kind == Vec::Kind::Owned) pool_.push_back(std::move(v.buf));
    v.kind = Vec::Kind::Scalar;
  }
  // The output buffer for an element-wise operation: the first operand's own
  // buffer when one has one (operations are element-wise, so writing in place
  // is safe); that operand then reads the same memory through a view.
  Block output_for(std::initializer_list<Vec*> operands) {
    for (Vec* v : operands) {
      if (v->kind == Vec::Kind::Owned) {
        Block out = std::move(v->buf);
        v->kind = Vec::Kind::View;
        v->ptr = out.get();
        v->stride = 1;
        return out;
      }
    }
    return acquire();
  }
  static Vec owned(Block b) {
    Vec v;
    v.kind = Vec::Kind::Owned;
    v.buf = std::move(b);
    return v;
  }
  static Vec scalar(double x) {
    Vec v;
    v.scalar = x;
    return v;
  }
  void set_block(std::size_t begin, std::size_t len) {
    begin_ = begin;
    len_ = len;
  }
  // Appends the current block's values to `out`.
  void append(const Vec& v, std::vector<double>& out) const {
    const auto n = static_cast<std::ptrdiff_t>(len_);
    switch (v.kind) {
      case Vec::Kind::Scalar: out.insert(out.end(), len_, v.scalar); return;
      case Vec::Kind::Owned: out.insert(out.end(), v.buf.get(), v.buf.get() + n); return;
      case Vec::Kind::View:
        if (v.stride == 1) {
          out.insert(out.end(), v.ptr, v.ptr + n);
        } else {
          const std::size_t at = out.size();
          out.resize(at + len_);  // one block, in cache
          for (std::size_t i = 0; i < len_; ++i) out[at + i] = v.ptr[i * v.stride];
        }
        return;
    }
  }

  // --- kernels -----------------------------------------------------------
  template <class F>
  [[gnu::noinline]] Vec map1(Vec a, F f) {
    if (a.kind == Vec::Kind::Scalar) return scalar(f(a.scalar));
    Block out = output_for({&a});
    double* o = out.get();
    const std::size_t n = len_;
    with_acc(a, [&](auto A) {
      for (std::size_t i = 0; i < n; ++i) o[i] = f(A[i]);
    });
    return owned(std::move(out));
  }

  template <class F>
  [[gnu::noinline]] Vec map2(Vec a, Vec b, F f) {
    if (a.kind == Vec::Kind::Scalar && b.kind == Vec::Kind::Scalar) return scalar(f(a.scalar, b.scalar));
    Block out = output_for({&a, &b});
    double* o = out.get();
    const std::size_t n = len_;
    with_acc(a, [&](auto A) {
      with_acc(b, [&](auto B) {
        for (std::size_t i = 0; i < n; ++i) o[i] = f(A[i], B[i]);
      });
    });
    release(a);
    release(b);
    return owned(std::move(out));
  }

  template <class F>
  [[gnu::noinline]] Vec map3(Vec a, Vec b, Vec c, F f) {
    if (a.kind == Vec::Kind::Scalar && b.kind == Vec::Kind::Scalar && c.kind == Vec::Kind::Scalar) {
      return scalar(f(a.scalar, b.scalar, c.scalar));
    }
    Block out = output_for({&a, &b, &c});
    double* o = out.get();
    const std::size_t n = len_;
    with_acc(a, [&](auto A) {
      with_acc(b, [&](auto B) {
        with_acc(c, [&](auto C) {
          for (std::size_t i = 0; i < n; ++i) o[i] = f(A[i], B[i], C[i]);
        });
      });
    });
    release(a);
    release(b);
    release(c);
    return owned(std::move(out));
  }

  // The current block of `v` as an array read with stride 1, or stride 0 for
  // a scalar; a strided column is gathered into `tmp` (a block-sized buffer).
  std::pair<const double*, std::size_t> contiguous(const Vec& v, double* tmp) const {
    switch (v.kind) {
      case Vec::Kind::Scalar: return {&v.scalar, 0};
      case Vec::Kind::Owned: return {v.buf.get(), 1};
      case Vec::Kind::View:
        if (v.stride == 1) return {v.ptr, 1};
        for (std::size_t i = 0; i < len_; ++i) tmp[i] = v.ptr[i * v.stride];
        return {tmp, 1};
    }
    return {&v.scalar, 0};
  }

  // An elementary function through the vectorised library. A scalar goes
  // through it too, so that a constant argument gives the same answer as a
  // column holding that value.
  [[gnu::noinline]] Vec vmap1(Vec a, vector_math::Fn1 f) {
    if (a.kind == Vec::Kind::Scalar) {
      double r = 0.0;
      vector_math::apply(f, &a.scalar, &r, 1);
      return scalar(r);
    }
    Block out = output_for({&a});
    const double* p = contiguous(a, out.get()).first;  // gathering into the output is fine: in place
    vector_math::apply(f, p, out.get(), len_);
    return owned(std::move(out));
  }

  [[gnu::noinline]] Vec vmap2(Vec a, Vec b, vector_math::Fn2 f) {
    if (a.kind == Vec::Kind::Scalar && b.kind == Vec::Kind::Scalar) {
      double r = 0.0;
      vector_math::apply(f, &a.scalar, 0, &b.scalar, 0, &r, 1);
      return scalar(r);
    }
    Block out = output_for({&a, &b});
    Block ta = acquire();
    Block tb = acquire();
    const auto [pa, sa] = contiguous(a, ta.get());
    const auto [pb, sb] = contiguous(b, tb.get());
    vector_math::apply(f, pa, sa, pb, sb, out.get(), len_);
    pool_.push_back(std::move(ta));
    pool_.push_back(std::move(tb));
    release(a);
    release(b);
    return owned(std::move(out));
  }

  // Comparisons, the truth operations and clamp through the vectorised
  // kernels, which read every operand in place: a scalar with stride 0, a
  // block with 1, a column of the data set with the row length.
  // `kernel(p, s, out, n)` gets the operands' arrays and strides.
  template <class Kernel>
  [[gnu::noinline]] Vec vkernel(std::initializer_list<Vec*> operands, Kernel kernel) {
    constexpr std::size_t kMax = 3;
    std::array<const double*, kMax> p{};
    std::array<std::size_t, kMax> s{};
    bool all_scalar = true;
    for (const Vec* v : operands) all_scalar &= v->kind == Vec::Kind::Scalar;
    if (all_scalar) {
      std::size_t j = 0;
      for (const Vec* v : operands) p[j++] = &v->scalar;
      double r = 0.0;
      kernel(p, s, &r, 1);
      return scalar(r);
    }
    Block out = output_for(operands);  // an operand it came from is now a view of it
    std::size_t j = 0;
    for (const Vec* v : operands) {
      switch (v->kind) {
        case Vec::Kind::Scalar: p[j] = &v->scalar, s[j] = 0; break;
        case Vec::Kind::View: p[j] = v->ptr, s[j] = v->stride; break;
        case Vec::Kind::Owned: p[j] = v->buf.get(), s[j] = 1; break;
      }
      ++j;
    }
    kernel(p, s, out.get(), len_);
    for (Vec* v : operands) release(*v);
    return owned(std::move(out));
  }

  Vec logical_not(Vec a) {
    return vkernel({&a}, [](const auto& p, const auto& s, double* o, std::size_t n) {
      vector_math::logical_not(p[0], s[0], o, n);
    });
  }
  Vec compare(vector_math::Compare op, Vec a, Vec b) {
    return vkernel({&a, &b}, [op](const auto& p, const auto& s, double* o, std::size_t n) {
      vector_math::compare(op, p[0], s[0], p[1], s[1], o, n);
    });
  }
  Vec logical(vector_math::Logic op, Vec a, Vec b) {
    return vkernel({&a, &b}, [op](const auto& p, const auto& s, double* o, std::size_t n) {
      vector_math::logical(op, p[0], s[0], p[1], s[1], o, n);
    });
  }
  Vec clamp(Vec v, Vec lo, Vec hi) {
    return vkernel({&v, &lo, &hi}, [](const auto& p, const auto& s, double* o, std::size_t n) {
      vector_math::clamp(p[0], s[0], p[1], s[1], p[2], s[2], o, n);
    });
  }

  // min and max of two or more arguments in as few passes as possible: each
  // pass folds up to four arguments into the result with a branch-free
  // selection. `sel(l, r)` picks one of two values; it keeps the leftmost of
  // equal values and the leftmost NaN, which makes it associative, so any
  // grouping gives the answer of the plain left fold, bit for bit.
  template <class Sel>
  [[gnu::noinline]] Vec select_fold(std::vector<Vec>& args, Sel sel) {
    bool all_scalar = true;
    for (Vec& a : args) all_scalar &= a.kind == Vec::Kind::Scalar;
    if (all_scalar) {
      double acc = args[0].scalar;
      for (std::size_t j = 1; j < args.size(); ++j) acc = sel(acc, args[j].scalar);
      return scalar(acc);
    }
    // Every argument read in place with a stride: 0 for a scalar, 1 for a
    // buffer, the row length for a column of the data set.
    struct In {
      const double* p;
      std::size_t s;
      double operator[](std::size_t i) const { return p[i * s]; }
    };
    std::vector<In> p;
    for (const Vec& a : args) {
      switch (a.kind) {
        case Vec::Kind::Scalar: p.push_back({&a.scalar, 0}); break;
        case Vec::Kind::View: p.push_back({a.ptr, a.stride}); break;
        case Vec::Kind::Owned: p.push_back({a.buf.get(), 1}); break;
      }
    }
    Block out = acquire();
    double* o = out.get();
    const std::size_t n = len_;
    const std::size_t k = p.size();
    std::size_t j = 0;
    if (k == 2) {
      const In a = p[0], b = p[1];
      for (std::size_t i = 0; i < n; ++i) o[i] = sel(a[i], b[i]);
      j = 2;
    } else if (k == 3) {
      const In a = p[0], b = p[1], c = p[2];
      for (std::size_t i = 0; i < n; ++i) o[i] = sel(sel(a[i], b[i]), c[i]);
      j = 3;
    } else {
      const In a = p[0], b = p[1], c = p[2], d = p[3];
      for (std::size_t i = 0; i < n; ++i) o[i] = sel(sel(a[i], b[i]), sel(c[i], d[i]));
      j = 4;
    }
    for (; j + 3 <= k; j += 3) {
      const In a = p[j], b = p[j + 1], c = p[j + 2];
      for (std::size_t i = 0; i < n; ++i) o[i] = sel(o[i], sel(sel(a[i], b[i]), c[i]));
    }
    for (; j < k; ++j) {
      const In a = p[j];
      for (std::size_t i = 0; i < n; ++i) o[i] = sel(o[i], a[i]);
    }
    for (Vec& a : args) release(a);
    return owned(std::move(out));
  }

  // --- checks ------------------------------------------------------------
  // Walks the tree in evaluation order and throws the first failure.
  void check(const Node* node) {
    if (++depth_ > kMaxTreeDepth + 1) throw EvalError(std::string(kNestingMessage));
    struct Leave {
      std::size_t& d;
      ~Leave() { --d; }
    } leave{depth_};
    if (node == nullptr) throw EvalError("Unknown AST node type: null");
    if (dynamic_cast<const NumberNode*>(node)) return;
    if (auto* id = dynamic_cast<const IdentifierNode*>(node)) {
      if (!find_constant(ascii_lower(id->name)) && !columns_.contains(id->name)) {
        throw EvalError("Unknown variable: '" + quote(id->name) + "'");
      }
      return;
    }
    if (auto* un = dynamic_cast<const UnaryOpNode*>(node)) {
      check(un->operand.get());
      if (un->op != "-" && un->op != "!") throw EvalError("Unknown unary operator: '" + quote(un->op) + "'");
      return;
    }
    if (auto* bin = dynamic_cast<const BinaryOpNode*>(node)) {
      // In the order of recursion over left and right operands, with the
      // chain along the left operands walked in a loop.
      const std::vector<const BinaryOpNode*> chain = left_chain(*bin);
      check(chain.back()->left.get());
      for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        check((*link)->right.get());
        static constexpr std::string_view kOps[] = {"+", "-",  "*",  "/",  "%",  "^",  ">", ">=",
                                                    "<", "<=", "==", "!=", "&&", "||", "xor"};
        if (std::find(std::begin(kOps), std::end(kOps), (*link)->op) == std::end(kOps)) {
          throw EvalError("Unknown binary operator: '" + quote((*link)->op) + "'");
        }
      }
      return;
    }
    if (auto* ter = dynamic_cast<const TernaryNode*>(node)) {
      check(ter->condition.get());
      check(ter->true_expr.get());
      check(ter->false_expr.get());
      return;
    }
    if (auto* call = dynamic_cast<const FunctionCallNode*>(node)) {
      // Arguments first: an unknown name among them is reported before an
      // unknown function.
      for (const NodePtr& arg : call->args) check(arg.get());
      const FunctionInfo* info = find_function(call->name);
      if (!info) throw EvalError("Unknown function: '" + quote(call->name) + "'");
      if (call->args.size() < info->min_args) {
        throw EvalError("Function '" + quote(call->name) + "' called with wrong number of arguments");
      }
      if (info->aggregate && call->args.size() == 1 && n_ == 0 && (info->name == "min" || info->name == "max")) {
        throw EvalError("Function '" + quote(call->name) + "' needs at least one design");
      }
      return;
    }
    throw EvalError("Unknown AST node type: " + quote(node->type_name()));
  }

  static const FunctionInfo* find_function(const std::string& written) {
    const std::string name = ascii_lower(written);
    for (const FunctionInfo& f : FUNCTIONS) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }

  // --- nodes -------------------------------------------------------------
  // Computes the current block of designs; the tree has passed check().
  // Every node's work is bounded by one block, so polling the cancel flag
  // here bounds the work done after it is set, however large the tree.
  Vec eval(const Node* node) {
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) throw Stopped{};
    if (++depth_ > kMaxTreeDepth + 1) throw EvalError(std::string(kNestingMessage));
    struct Leave {
      std::size_t& d;
      ~Leave() { --d; }
    } leave{depth_};

    if (node == nullptr) throw EvalError("Unknown AST node type: null");
    if (auto* num = dynamic_cast<const NumberNode*>(node)) return scalar(num->value);
    if (auto* id = dynamic_cast<const IdentifierNode*>(node)) return identifier(*id);
    if (auto* un = dynamic_cast<const UnaryOpNode*>(node)) return unary(*un);
    if (auto* bin = dynamic_cast<const BinaryOpNode*>(node)) return binary(*bin);
    if (auto* ter = dynamic_cast<const TernaryNode*>(node)) return ternary(*ter);
    if (auto* call = dynamic_cast<const FunctionCallNode*>(node)) return function(*call);
    throw EvalError("Unknown AST node type: " + quote(node->type_name()));
  }

  // Kept out of line: eval recurses through these, and inlining them
  // would make every level of recursion pay for the largest frame.
  [[gnu::noinline]] Vec identifier(const IdentifierNode& node) {
    if (auto c = find_constant(ascii_lower(node.name))) return scalar(*c);
    auto it = columns_.find(node.name);
    if (it == columns_.end()) throw EvalError("Unknown variable: '" + quote(node.name) + "'");
    Vec v;
    v.kind = Vec::Kind::View;
    v.ptr = ds_.data().data() + begin_ * static_cast<std::size_t>(ds_.n_columns()) + it->second;
    v.stride = static_cast<std::size_t>(ds_.n_columns());
    return v;
  }

  [[gnu::noinline]] Vec unary(const UnaryOpNode& node) {
    Vec a = eval(node.operand.get());
    if (node.op == "-") return map1(std::move(a), [](double x) { return -x; });
    if (node.op == "!") return logical_not(std::move(a));
    throw EvalError("Unknown unary operator: '" + quote(node.op) + "'");
  }

  [[gnu::noinline]] Vec binary(const BinaryOpNode& node) {
    if (!dynamic_cast<const BinaryOpNode*>(node.left.get())) {
      Vec a = eval(node.left.get());
      Vec b = eval(node.right.get());
      return apply(node.op, std::move(a), std::move(b));
    }
    // A chain: the innermost left operand first, then each link's right
    // operand, as recursion would, without its depth.
    const std::vector<const BinaryOpNode*> chain = left_chain(node);
    Vec acc = eval(chain.back()->left.get());
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
      Vec b = eval((*link)->right.get());
      acc = apply((*link)->op, std::move(acc), std::move(b));
    }
    return acc;
  }

  // `node` and the binary nodes down its left operands, outermost first.
  static std::vector<const BinaryOpNode*> left_chain(const BinaryOpNode& node) {
    std::vector<const BinaryOpNode*> chain{&node};
    while (auto* next = dynamic_cast<const BinaryOpNode*>(chain.back()->left.get())) chain.push_back(next);
    return chain;
  }

  // Out of line and off the recursion path, like the function table below.
  [[gnu::noinline]] Vec apply(const std::string& op, Vec a, Vec b) {
    auto m = [&](auto f) { return map2(std::move(a), std::move(b), f); };
    if (op.size() == 1) {
      switch (op[0]) {
        case '+': return m([](double x, double y) { return x + y; });
        case '-': return m([](double x, double y) { return x - y; });
        case '*': return m([](double x, double y) { return x * y; });
        case '/': return m([](double x, double y) { return y == 0.0 ? kNaN : x / y; });
        case '%': return m([](double x, double y) { return y == 0.0 ? kNaN : std::fmod(x, y); });
        case '^': return power(std::move(a), std::move(b));
        case '<': return compare(vector_math::Compare::Lt, std::move(a), std::move(b));
        case '>': return compare(vector_math::Compare::Gt, std::move(a), std::move(b));
        default: break;
      }
    } else if (op == "<=") {
      return compare(vector_math::Compare::Le, std::move(a), std::move(b));
    } else if (op == ">=") {
      return compare(vector_math::Compare::Ge, std::move(a), std::move(b));
    } else if (op == "==") {
      return compare(vector_math::Compare::Eq, std::move(a), std::move(b));
    } else if (op == "!=") {
      return compare(vector_math::Compare::Ne, std::move(a), std::move(b));
    } else if (op == "&&") {
      return logical(vector_math::Logic::And, std::move(a), std::move(b));
    } else if (op == "||") {
      return logical(vector_math::Logic::Or, std::move(a), std::move(b));
    } else if (op == "xor") {
      return logical(vector_math::Logic::Xor, std::move(a), std::move(b));
    }
    release(a);
    release(b);
    throw EvalError("Unknown binary operator: '" + quote(op) + "'");
  }

  [[gnu::noinline]] Vec power(Vec a, Vec b) {
    // Squaring is exact either way; the multiplication avoids a library call.
    if (b.kind == Vec::Kind::Scalar && b.scalar == 2.0) return map1(std::move(a), [](double x) { return x * x; });
    return vmap2(std::move(a), std::move(b), vector_math::Fn2::Pow);
  }

  [[gnu::noinline]] Vec ternary(const TernaryNode& node) {
    Vec c = eval(node.condition.get());
    Vec t = eval(node.true_expr.get());
    Vec f = eval(node.false_expr.get());
    return map3(std::move(c), std::move(t), std::move(f),
                [](double x, double y, double z) { return truth(x) ? y : z; });
  }

  // --- functions ---------------------------------------------------------
  [[gnu::noinline]] Vec function(const FunctionCallNode& node) {
    const FunctionInfo* agg = find_function(node.name);
    if (agg && agg->aggregate && node.args.size() == 1) return scalar(aggregate_all(node));
    std::vector<Vec> args;
    args.reserve(node.args.size());
    for (const NodePtr& arg : node.args) args.push_back(eval(arg.get()));

    const std::string name = ascii_lower(node.name);
    const FunctionInfo* info = nullptr;
    for (const FunctionInfo& f : FUNCTIONS) {
      if (f.name == name) {
        info = &f;
        break;
      }
    }
    if (!info) throw EvalError("Unknown function: '" + quote(node.name) + "'");
    if (args.size() < info->min_args) {
      throw EvalError("Function '" + quote(node.name) + "' called with wrong number of arguments");
    }
    return apply(*info, node.name, args);
  }

  // Out of line and off the recursion path: eval recurses through function()
  // while computing arguments, and should not carry this large frame.
  [[gnu::noinline]] Vec apply(const FunctionInfo& info, const std::string& written, std::vector<Vec>& args) {
    const std::string name(info.name);
    if (info.aggregate) return aggregate(written, name, args);
    // Arguments beyond those used are computed and then dropped.
    for (std::size_t i = info.min_args; i < args.size(); ++i) release(args[i]);
    Vec& x = args[0];
    using vector_math::Fn1;
    if (name == "sin") return vmap1(std::move(x), Fn1::Sin);
    if (name == "cos") return vmap1(std::move(x), Fn1::Cos);
    if (name == "tan") return vmap1(std::move(x), Fn1::Tan);
    if (name == "asin") return vmap1(std::move(x), Fn1::Asin);
    if (name == "acos") return vmap1(std::move(x), Fn1::Acos);
    if (name == "atan") return vmap1(std::move(x), Fn1::Atan);
    if (name == "atan2") return vmap2(std::move(x), std::move(args[1]), vector_math::Fn2::Atan2);
    // The hyperbolic functions and the cube root stay with the C library: the
    // vectorised ones differ from it by more than a unit in the last place.
    if (name == "sinh") return map1(std::move(x), [](double v) { return std::sinh(v); });
    if (name == "cosh") return map1(std::move(x), [](double v) { return std::cosh(v); });
    if (name == "tanh") return map1(std::move(x), [](double v) { return std::tanh(v); });
    if (name == "exp") return vmap1(std::move(x), Fn1::Exp);
    if (name == "log" || name == "logn") return vmap1(std::move(x), Fn1::Log);
    if (name == "log10") return vmap1(std::move(x), Fn1::Log10);
    if (name == "log2") return vmap1(std::move(x), Fn1::Log2);
    if (name == "sqrt") return vmap1(std::move(x), Fn1::Sqrt);
    if (name == "cbrt") return map1(std::move(x), [](double v) { return std::cbrt(v); });
    if (name == "pow") return power(std::move(x), std::move(args[1]));
    if (name == "abs") return map1(std::move(x), [](double v) { return std::fabs(v); });
    if (name == "ceil") return vmap1(std::move(x), Fn1::Ceil);
    if (name == "floor") return vmap1(std::move(x), Fn1::Floor);
    if (name == "round") return vmap1(std::move(x), Fn1::Round);  // ties to even
    if (name == "sign") {
      return map1(std::move(x), [](double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : (v == 0.0 ? 0.0 : v)); });
    }
    if (name == "clamp") return clamp(std::move(x), std::move(args[1]), std::move(args[2]));
    if (name == "deg2rad") {
      return map1(std::move(x), [](double v) { return v * (std::numbers::pi / 180.0); });
    }
    if (name == "rad2deg") {
      return map1(std::move(x), [](double v) { return v * (180.0 / std::numbers::pi); });
    }
    throw EvalError("Unknown function: '" + quote(written) + "'");
  }

  [[gnu::noinline]] Vec aggregate(const std::string& written, const std::string& name, std::vector<Vec>& args) {
    (void)written;
    const std::size_t k = args.size();
    // NaN propagates: the first NaN argument is the answer; among equal
    // values (such as 0.0 and -0.0) the first is.
    // Written as three selections the compiler turns into compare-and-blend
    // instructions: no branch on the values.
    if (name == "min") {
      return select_fold(args, [](double l, double r) {
        double m = r < l ? r : l;
        m = r != r ? r : m;
        return l != l ? l : m;
      });
    }
    if (name == "max") {
      return select_fold(args, [](double l, double r) {
        double m = r > l ? r : l;
        m = r != r ? r : m;
        return l != l ? l : m;
      });
    }
    if (name == "sum" || name == "avg" || name == "mean") {
      // Folded left to right; NaN propagates.
      Vec acc = std::move(args[0]);
      for (std::size_t j = 1; j < k; ++j) {
        acc = map2(std::move(acc), std::move(args[j]), [](double x, double y) { return x + y; });
      }
      if (name == "avg" || name == "mean") {
        const double kd = static_cast<double>(k);
        acc = map1(std::move(acc), [kd](double x) { return x / kd; });
      }
      return acc;
    }
    // The median of two or three arguments, the common cases, by a min/max
    // network instead of a selection per design. The answers are those of the
    // general path: the middle value, or the mean of two, of the arguments
    // that are not NaN.
    if (name == "median" && k == 2) {
      return map2(std::move(args[0]), std::move(args[1]), [](double a, double b) {
        if (a != a) return b;
        if (b != b) return a;
        return (a + b) / 2.0;
      });
    }
    if (name == "median" && k == 3) {
      return map3(std::move(args[0]), std::move(args[1]), std::move(args[2]), [](double a, double b, double c) {
        if (a == a && b == b && c == c) return std::max(std::min(a, b), std::min(std::max(a, b), c));
        if (a != a) std::swap(a, c);
        if (b != b) std::swap(b, c);
        // Now c is NaN; a and/or b may be NaN too.
        if (a != a) return b;
        if (b != b) return a;
        return (a + b) / 2.0;
      });
    }
    // median, std, var: per design across the arguments that are not NaN.
    Block out = acquire();
    std::vector<double> row(k);
    for (std::size_t i = 0; i < len_; ++i) {
      std::size_t m = 0;
      for (std::size_t j = 0; j < k; ++j) {
        const double v = at(args[j], i);
        if (v == v) row[m++] = v;
      }
      out[i] = reduce(name, row.data(), m);
    }
    for (Vec& a : args) release(a);
    return owned(std::move(out));
  }

  static double at(const Vec& v, std::size_t i) {
    switch (v.kind) {
      case Vec::Kind::Scalar: return v.scalar;
      case Vec::Kind::View: return v.ptr[i * v.stride];
      case Vec::Kind::Owned: return v.buf[i];
    }
    return kNaN;
  }

  // A one-argument aggregate: the same value in every design, computed over
  // all designs (NaN values left out) the first time a block needs it.
  double aggregate_all(const FunctionCallNode& node) {
    if (auto it = aggregates_.find(&node); it != aggregates_.end()) return it->second;
    const std::size_t begin = begin_;
    const std::size_t len = len_;
    large_arrays::ValueArray vals(n_);  // written up to m before it is read
    std::size_t m = 0;
    for (std::size_t b = 0; b < n_; b += kBlock) {
      set_block(b, std::min(kBlock, n_ - b));
      Vec a = eval(node.args[0].get());
      with_acc(a, [&](auto A) {
        for (std::size_t i = 0; i < len_; ++i) {
          const double v = A[i];
          vals[m] = v;
          m += (v == v);
        }
      });
      release(a);
    }
    set_block(begin, len);
    const double r = reduce(ascii_lower(node.name), vals.data(), m);
    aggregates_.emplace(&node, r);
    return r;
  }

  // Reduces `m` values that are all non-NaN; may reorder them.
  static double reduce(const std::string& name, double* v, std::size_t m) {
    if (name == "sum") return sum(v, m);
    if (m == 0) return kNaN;
    if (name == "min") return *std::min_element(v, v + m);
    if (name == "max") return *std::max_element(v, v + m);
    if (name == "avg" || name == "mean") return sum(v, m) / static_cast<double>(m);
    if (name == "median") {
      const std::size_t h = m / 2;
      std::nth_element(v, v + h, v + m);
      const double upper = v[h];
      if (m % 2 == 1) return upper;
      const double lower = *std::max_element(v, v + h);
      return (lower + upper) / 2.0;
    }
    // std and var: population, by two passes.
    const double mean = sum(v, m) / static_cast<double>(m);
    double acc = 0.0;
    for (std::size_t i = 0; i < m; ++i) acc += (v[i] - mean) * (v[i] - mean);
    const double var = acc / static_cast<double>(m);
    return name == "var" ? var : std::sqrt(var);
  }

  // Pairwise summation: accurate for long columns, and its inner blocks vectorise.
  static double sum(const double* v, std::size_t m) {
    if (m <= 128) {
      double s[4] = {0, 0, 0, 0};
      std::size_t i = 0;
      for (; i + 4 <= m; i += 4) {
        s[0] += v[i];
        s[1] += v[i + 1];
        s[2] += v[i + 2];
        s[3] += v[i + 3];
      }
      double r = (s[0] + s[1]) + (s[2] + s[3]);
      for (; i < m; ++i) r += v[i];
      return r;
    }
    const std::size_t h = (m / 2) & ~std::size_t{7};
    return sum(v, h) + sum(v + h, m - h);
  }

  const DataSet& ds_;
  std::size_t n_;
  ColumnMap columns_;
  std::vector<Block> pool_;
  std::size_t depth_ = 0;
  std::size_t begin_ = 0;  // the block being computed
  std::size_t len_ = 0;
  std::unordered_map<const FunctionCallNode*, double> aggregates_;
  const std::atomic<bool>* cancel_;
};

bool is_blank(std::string_view s) {
  for (const auto& cp : expression_text::decode_utf8(s)) {
    if (cp.byte == s.size()) break;
    if (!expression_text::is_space(cp.value)) return false;
  }
  return true;
}

EvaluationResult all_nan(const DataSet& ds, std::vector<std::string> errors) {
  EvaluationResult r;
  r.values.assign(static_cast<std::size_t>(ds.n_designs()), kNaN);
  r.errors = std::move(errors);
  return r;
}

}  // namespace

EvaluationResult evaluate(const Node* ast, const DataSet& dataset, const std::atomic<bool>* cancel) {
  try {
    EvaluationResult r;
    r.values = Evaluator(dataset, cancel).run(ast);
    return r;
  } catch (const Stopped&) {
    EvaluationResult r = all_nan(dataset, {});
    r.cancelled = true;
    return r;
  } catch (const std::exception& e) {
    return all_nan(dataset, {e.what()});
  } catch (...) {
    return all_nan(dataset, {"Unknown error"});
  }
}

namespace {

std::vector<std::string> error_texts(const ParseResult& parsed) {
  std::vector<std::string> errors;
  for (const ParseError& e : parsed.errors) errors.push_back(e.message + " at position " + std::to_string(e.position));
  if (parsed.omitted_errors) errors.push_back(quoting::and_more(parsed.omitted_errors));
  return errors;
}

}  // namespace

std::vector<std::string> syntax_errors(std::string_view expression) {
  if (is_blank(expression)) return {"Empty expression"};
  return error_texts(parse(expression));
}

EvaluationResult evaluate_expression(std::string_view expression, const DataSet& dataset,
                                     const std::atomic<bool>* cancel) {
  if (is_blank(expression)) return all_nan(dataset, {"Empty expression"});
  ParseResult parsed = parse(expression);
  if (!parsed.errors.empty()) return all_nan(dataset, error_texts(parsed));
  return evaluate(parsed.ast.get(), dataset, cancel);
}

EvaluationResult evaluate_expression(const char* expression, const DataSet& dataset,
                                     const std::atomic<bool>* cancel) {
  if (expression == nullptr) return all_nan(dataset, {"Empty expression"});
  return evaluate_expression(std::string_view(expression), dataset, cancel);
}

}  // namespace tarnova::expression_calculator

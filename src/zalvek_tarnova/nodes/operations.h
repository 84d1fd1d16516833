#pragma once
// The operations a node type offers to its extra endpoints. A node type lists
// them once, each by its member function, and the operation's name is that
// function's name:
//
//   static const NodeOperations& get_operations() {
//     static const NodeOperations ops{TARNOVA_NODE_OPERATION(SurrogateNode, evaluate)};
//     return ops;
//   }
//
// An operation is a member function taking, in this order, optionally its
// input record (`const R&`, the query or body record of its endpoints) and
// optionally the live workflow (`WorkflowView&`, or `WorkflowGraph&` in code
// above the workflow layer); it returns a record or a json::value, directly or
// as an awaitable.
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/nodes/workflow_view.h"

namespace tarnova {

// Declared by the workflow layer, which makes it a WorkflowView.
class WorkflowGraph;

// What an endpoint hands over to an operation.
struct OperationCall {
  // The validated input record, read through `input_type`; null without one.
  std::shared_ptr<const void> input;
  const records::RecordType* input_type = nullptr;
  WorkflowView* workflow = nullptr;
};

// An answer that the operation has already written as record R's text, for
// one so large that writing it would hold the event loop: the operation
// writes it on the compute pool and hands over the text.
template <class R>
struct WrittenRecord {
  std::string text;
};

// An operation's answer as compact JSON text.
struct OperationResult {
  std::string text;
  // The record type that wrote `text`; null for a plain JSON value.
  const records::RecordType* record = nullptr;
};

struct NodeOperation {
  std::string name;
  // The record the operation takes; null when it takes none.
  const records::RecordType* input_record = nullptr;
  bool takes_workflow = false;
  std::function<awaitable<OperationResult>(WorkflowNode&, const OperationCall&)> call;
};

class NodeOperations {
 public:
  NodeOperations() = default;
  NodeOperations(std::initializer_list<NodeOperation> ops) : ops_(ops) {}
  const NodeOperation* find(std::string_view name) const {
    for (const auto& op : ops_)
      if (op.name == name) return &op;
    return nullptr;
  }
  const std::vector<NodeOperation>& all() const { return ops_; }

 private:
  std::vector<NodeOperation> ops_;
};

// Raises TypeError when a declaration of `node_type` names an operation that
// `ops` does not have, or one whose input record differs from the declared
// query record (or, without one, the declared body record).
void check_endpoint_operations(const std::string& node_type, const std::vector<NodeEndpointDefinition>& endpoints,
                               const NodeOperations& ops);

// Steps before calling an operation for an extra endpoint of `node_type`,
// whose registered class is `cls`: raises ValueError "Node '{id}' is not of
// type '{node_type}'" unless the node is an instance of it; returns the
// operation `handler_name`, or null when the class has none of that name.
const NodeOperation* resolve_node_operation(const WorkflowNode& node, const NodeClass& cls,
                                            const std::string& node_type, const std::string& handler_name);

namespace detail {

template <class M>
struct MethodTraits;
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...)> {
  using Class = C;
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...) const> : MethodTraits<R (C::*)(A...)> {};

template <class T>
struct IsWrittenRecord : std::false_type {};
template <class R>
struct IsWrittenRecord<WrittenRecord<R>> : std::true_type {
  using Record = R;
};

template <class T>
struct Awaited {
  using type = T;
  static constexpr bool is_awaitable = false;
};
template <class T>
struct Awaited<awaitable<T>> {
  using type = T;
  static constexpr bool is_awaitable = true;
};

template <class T>
constexpr bool is_workflow_arg = std::is_same_v<T, WorkflowGraph&> || std::is_same_v<T, WorkflowView&>;

// The workflow as the operation's parameter type `W&`; dependent, so that
// the graph's type need only be complete where an operation takes it.
template <class W>
W& workflow_as(WorkflowView& view) {
  if constexpr (std::is_same_v<W, WorkflowView>)
    return view;
  else
    return static_cast<W&>(view);
}

template <class Args>
using WorkflowArg = std::remove_reference_t<std::tuple_element_t<std::tuple_size_v<Args> - 1, Args>>;

// Whether the last argument is the workflow.
template <class Args>
constexpr bool last_is_workflow() {
  constexpr std::size_t n = std::tuple_size_v<Args>;
  if constexpr (n == 0)
    return false;
  else
    return is_workflow_arg<std::tuple_element_t<n - 1, Args>>;
}

template <class T>
OperationResult result_of(T& value) {
  if constexpr (IsWrittenRecord<T>::value) {
    return {std::move(value.text), &IsWrittenRecord<T>::Record::record_def()};
  } else if constexpr (std::is_same_v<T, json::value>) {
    return {json::serialize(value), nullptr};
  } else {
    static_assert(records::Record<T>, "a node operation returns a record or a json::value");
    return {records::to_text(value), &T::record_def()};
  }
}

// The input record of an operation's argument list, or void.
template <class Args, std::size_t N = std::tuple_size_v<Args>>
struct InputOf {
  using type = void;
};
template <class Args>
struct InputOf<Args, 1> {
  using A0 = std::tuple_element_t<0, Args>;
  using type = std::conditional_t<is_workflow_arg<A0>, void, std::remove_cvref_t<A0>>;
};
template <class Args>
struct InputOf<Args, 2> {
  using type = std::remove_cvref_t<std::tuple_element_t<0, Args>>;
};

}  // namespace detail

namespace detail {

template <auto Method>
awaitable<OperationResult> invoke_operation(WorkflowNode& base, const OperationCall& c) {
  using Traits = MethodTraits<decltype(Method)>;
  using Node = typename Traits::Class;
  using Args = typename Traits::Args;
  using Input = typename InputOf<Args>::type;
  using Result = typename Traits::Result;
  constexpr bool with_workflow = last_is_workflow<Args>();
  auto& node = dynamic_cast<Node&>(base);
  if constexpr (!std::is_void_v<Input>) {
    // Declarations are checked against the operations when the type is
    // registered; a mismatch here can only come from a stale build.
    if (!c.input || c.input_type != &Input::record_def())
      throw TypeError("The operation takes a " + Input::record_def().name() + " input");
  }
  if constexpr (with_workflow) {
    if (!c.workflow) throw TypeError("The operation needs its workflow");
  }
  auto invoke = [&]() -> Result {
    if constexpr (std::is_void_v<Input> && !with_workflow)
      return (node.*Method)();
    else if constexpr (std::is_void_v<Input>)
      return (node.*Method)(workflow_as<WorkflowArg<Args>>(*c.workflow));
    else if constexpr (!with_workflow)
      return (node.*Method)(*static_cast<const Input*>(c.input.get()));
    else
      return (node.*Method)(*static_cast<const Input*>(c.input.get()), workflow_as<WorkflowArg<Args>>(*c.workflow));
  };
  using Value = typename Awaited<Result>::type;
  if constexpr (Awaited<Result>::is_awaitable) {
    Value value = co_await invoke();
    co_return result_of(value);
  } else {
    Value value = invoke();
    co_return result_of(value);
  }
}

}  // namespace detail

template <auto Method>
NodeOperation node_operation(std::string name) {
  using Traits = detail::MethodTraits<decltype(Method)>;
  using Args = typename Traits::Args;
  using Input = typename detail::InputOf<Args>::type;
  constexpr std::size_t n = std::tuple_size_v<Args>;
  constexpr bool with_workflow = detail::last_is_workflow<Args>();
  static_assert(n <= 2 && (n < 2 || with_workflow),
                "a node operation takes an optional input record, then an optional WorkflowGraph&");
  static_assert(std::is_base_of_v<WorkflowNode, typename Traits::Class>,
                "a node operation is a member of a node class");

  NodeOperation op;
  op.name = std::move(name);
  op.takes_workflow = with_workflow;
  if constexpr (!std::is_void_v<Input>) {
    static_assert(records::Record<Input>, "a node operation's input is a record");
    op.input_record = &Input::record_def();
  }
  op.call = &detail::invoke_operation<Method>;
  return op;
}

}  // namespace tarnova

// One operation of a node class, named after its member function.
#define TARNOVA_NODE_OPERATION(Cls, method) ::tarnova::node_operation<&Cls::method>(#method)

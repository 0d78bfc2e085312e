#pragma once
// The table of native commands the pages call: exact, case-sensitive name -> handler.
//
// A module wires its commands through a function it exports, e.g.
//
//   void register_preference_commands(commands::CommandTable& table, PrefsDeps deps) {
//     table.add("resize_cockpit",
//               [deps](std::optional<double> width, double height, std::optional<std::string> placement)
//                   -> Result<void> { ... },
//               commands::arg<std::optional<double>>("width"), commands::arg<double>("height"),
//               commands::arg<std::optional<std::string>>("placement"));
//   }
//
// Argument kinds: std::string, double (any JSON number), std::optional<double>,
// std::optional<std::string> (missing or null: absent), bool, json::Value (missing: error,
// null kept), a record type (json/record.hpp) and std::map<std::string, json::Value>.
// Arguments are decoded in the order given; the first failure answers the call and the
// handler does not run. Keys not named are ignored.
//
// A handler returns Result<void> (answered as null) or Result<T> with T a json::Value,
// json::OrderedValue or anything json::Value can be built from. Its error text reaches the
// page unchanged. Exactly one answer is produced per call, also when a handler throws.
//
// A command too slow for the UI thread is added with add_deferred: its handler keeps the
// completion, hands the work to a thread it owns and returns; the completion is called once,
// from that thread, with the answer.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace tarn::commands {

template <typename T>
struct Arg {
  std::string key;
};
template <typename T>
Arg<T> arg(std::string key) {
  return Arg<T>{std::move(key)};
}

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// The decoded argument, or the rejection text of the call.
template <typename T>
Result<T> decode_arg(std::string_view command, const json::Value& args, const std::string& key) {
  const json::Value* found = nullptr;
  if (args.is_object()) {
    const auto& obj = args.get_ref<const json::Object&>();
    if (auto it = obj.find(key); it != obj.end()) found = &it->second;
  }
  if (found == nullptr) {
    if constexpr (is_optional<T>::value) {
      return T{};
    } else {
      return fail("command " + std::string(command) + " missing required key " + key);
    }
  }
  auto decoded = json::decode<T>(*found);
  if (!decoded) {
    return fail("invalid args `" + key + "` for command `" + std::string(command) + "`: " + decoded.error());
  }
  return std::move(decoded.value());
}

template <typename T>
Result<json::Value> to_answer(Result<T>&& r) {
  if (!r) return fail(r.error());
  if constexpr (std::is_same_v<T, json::OrderedValue>) {
    return json::to_value(r.value());
  } else {
    return json::Value(std::move(r.value()));
  }
}
inline Result<json::Value> to_answer(Result<void>&& r) {
  if (!r) return fail(r.error());
  return json::Value(nullptr);
}

}  // namespace detail

using Handler = std::function<Result<json::Value>(const json::Value& args)>;
// Any thread, once.
using Completion = std::function<void(Result<json::Value>)>;
using DeferredHandler = std::function<void(const json::Value& args, Completion done)>;

class CommandTable {
 public:
  // Adds a command; a name registered twice is a programming error (std::logic_error).
  template <typename F, typename... T>
  void add(const std::string& name, F handler, Arg<T>... args) {
    add_raw(name, [name, handler = std::move(handler), args...](const json::Value& a) -> Result<json::Value> {
      return call(name, handler, a, args...);
    });
  }

  // Adds a handler that decodes its own arguments.
  void add_raw(const std::string& name, Handler handler);
  // Adds a command that answers later through its completion (it decodes its own arguments).
  void add_deferred(const std::string& name, DeferredHandler handler);

  // Answers one invocation: "Command X not found" for an unknown name, otherwise the
  // handler's answer. A deferred command answers through `later` and this returns nullopt;
  // one that throws before it has handed its completion on answers here instead.
  std::optional<Result<json::Value>> dispatch(const std::string& name, const json::Value& args,
                                              const Completion& later) const;
  // The same for callers that need the answer now: a deferred command is refused.
  Result<json::Value> dispatch(const std::string& name, const json::Value& args) const;

  bool contains(const std::string& name) const { return handlers_.contains(name); }
  std::vector<std::string> names() const;  // ascending

 private:
  // Decoding has no side effects, so decoding every argument and answering with the first
  // failure in argument order is the same as stopping at it.
  template <typename F, typename... T>
  static Result<json::Value> call(const std::string& name, const F& handler, const json::Value& a,
                                  const Arg<T>&... specs) {
    std::tuple<Result<T>...> decoded{detail::decode_arg<T>(name, a, specs.key)...};
    std::optional<std::string> error;
    std::apply([&](const auto&... r) { ((error || r.ok() ? void() : void(error = r.error())), ...); }, decoded);
    if (error) return fail(*error);
    return std::apply([&](auto&... r) { return detail::to_answer(handler(std::move(r.value())...)); }, decoded);
  }

  void add_entry(const std::string& name, std::variant<Handler, DeferredHandler> entry);

  std::map<std::string, std::variant<Handler, DeferredHandler>, std::less<>> handlers_;
};

}  // namespace tarn::commands

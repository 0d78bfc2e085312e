#include "commands/command_table.hpp"

#include <exception>
#include <stdexcept>

namespace tarn::commands {
namespace {

// The page waits on exactly one answer; a handler that throws still gives one.
template <typename F>
auto guarded(const std::string& name, F&& run) -> decltype(run()) {
  try {
    return run();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("command " + name + " failed");
  }
}

}  // namespace

void CommandTable::add_entry(const std::string& name, std::variant<Handler, DeferredHandler> entry) {
  if (!handlers_.emplace(name, std::move(entry)).second) {
    throw std::logic_error("command registered twice: " + name);
  }
}

void CommandTable::add_raw(const std::string& name, Handler handler) { add_entry(name, std::move(handler)); }

void CommandTable::add_deferred(const std::string& name, DeferredHandler handler) {
  add_entry(name, std::move(handler));
}

std::optional<Result<json::Value>> CommandTable::dispatch(const std::string& name, const json::Value& args,
                                                          const Completion& later) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return Result<json::Value>(fail("Command " + name + " not found"));
  if (const auto* now = std::get_if<Handler>(&it->second)) {
    return guarded(name, [&]() -> Result<json::Value> { return (*now)(args); });
  }
  const auto& deferred = std::get<DeferredHandler>(it->second);
  return guarded(name, [&]() -> std::optional<Result<json::Value>> {
    deferred(args, later);
    return std::nullopt;
  });
}

Result<json::Value> CommandTable::dispatch(const std::string& name, const json::Value& args) const {
  auto it = handlers_.find(name);
  if (it != handlers_.end() && std::holds_alternative<DeferredHandler>(it->second)) {
    return fail("command " + name + " answers later and cannot be called here");
  }
  return *dispatch(name, args, Completion());
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  return out;
}

}  // namespace tarn::commands

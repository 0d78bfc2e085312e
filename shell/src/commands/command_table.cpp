#include "commands/command_table.hpp"

#include <exception>
#include <stdexcept>

namespace tarn::commands {

void CommandTable::add_raw(const std::string& name, Handler handler) {
  if (!handlers_.emplace(name, std::move(handler)).second) {
    throw std::logic_error("command registered twice: " + name);
  }
}

Result<json::Value> CommandTable::dispatch(const std::string& name, const json::Value& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return fail("Command " + name + " not found");
  // The page waits on exactly one answer; a handler that throws still gives one.
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("command " + name + " failed");
  }
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  return out;
}

}  // namespace tarn::commands

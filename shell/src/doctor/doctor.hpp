#pragma once
// The runtime doctor's context: where the API base came from, the build's checkout, who owns
// the backend port and whether the backend shares the browser extension's port. It never
// fails; every missing input becomes a verdict.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backend_supervision/port_owners.hpp"
#include "base/result.hpp"
#include "json/json.hpp"

namespace tarn::doctor {

using backend_supervision::PortOwnerRecord;

inline constexpr uint16_t kExtensionPort = 8000;

struct DoctorRepoInfo {
  std::optional<std::string> path;
  std::optional<std::string> branch;
  std::optional<std::string> commit;
};

struct DoctorOwnerInfo {
  std::optional<std::string> pid;
  std::optional<std::string> process_name;
};

struct DoctorPreflightInfo {
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::string status;
  std::string headline;
  std::optional<std::string> next_action;
  std::optional<DoctorOwnerInfo> owner;
};

struct DoctorBackendPortInfo {
  uint16_t expected_port = kExtensionPort;
  std::optional<uint16_t> actual_port;
  std::optional<bool> shared_with_extension;
  std::string status;
  std::string headline;
  std::optional<std::string> next_action;
  std::optional<DoctorPreflightInfo> extension_port_owner;
};

struct RuntimeDoctorContext {
  std::optional<std::string> api_base;
  std::string api_base_source;
  DoctorRepoInfo repo;
  DoctorPreflightInfo preflight;
  DoctorBackendPortInfo backend_port;
};

// What the doctor inspects; the application wires the real inspections.
struct DoctorInputs {
  std::function<Result<std::string>()> api_base;
  DoctorRepoInfo repo;
  std::string shell_source_dir;  // used for the root when the build gives no repository path
  std::function<Result<std::vector<PortOwnerRecord>>(const std::string& host, uint16_t port)> read_port_owners;
  std::function<std::optional<backend_supervision::ParentAndExecutable>(const std::string& pid)> read_process;
  std::function<std::vector<std::string>()> packaged_backend_paths;
  std::function<std::optional<json::Value>(uint16_t port)> health_json;
  uint64_t own_pid = 0;
};

std::string repository_root(const DoctorRepoInfo& repo, const std::string& shell_source_dir);
DoctorPreflightInfo unavailable_preflight(std::optional<std::string> host, std::optional<uint16_t> port,
                                          std::string headline);
DoctorPreflightInfo classify_backend_owner(const std::optional<PortOwnerRecord>& owner, const std::string& root);

RuntimeDoctorContext build_runtime_doctor_context(const DoctorInputs& inputs);
json::OrderedValue to_json(const RuntimeDoctorContext& context);

// The build's values and the real inspections; `stop` kills the tool an inspection is running.
DoctorInputs default_doctor_inputs(std::function<Result<std::string>()> api_base,
                                   std::function<std::vector<std::string>()> packaged_backend_paths,
                                   std::stop_token stop = {});

}  // namespace tarn::doctor

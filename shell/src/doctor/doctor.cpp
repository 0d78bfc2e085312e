#include "doctor/doctor.hpp"

#include <unistd.h>

#include <filesystem>

#include "backend_supervision/health.hpp"
#include "backend_supervision/text.hpp"
#include "config/build_info.hpp"
#include "config/source_identity.hpp"
#include "provider_limits/api_base.hpp"

namespace tarn::doctor {
namespace {

const std::string kInspectionUnavailable = "Listener inspection unavailable; presence or absence is unknown.";

std::string replace_backslashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

bool is_local_host(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }

DoctorOwnerInfo owner_info(const PortOwnerRecord& record) {
  DoctorOwnerInfo info;
  info.pid = record.pid;
  if (!backend_supervision::trim_unicode(record.command).empty()) info.process_name = record.command;
  return info;
}

std::optional<std::string> canonical(const std::string& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return resolved.string();
}

DoctorPreflightInfo inspect_local_port(const DoctorInputs& in, const std::string& host, uint16_t port,
                                       const std::string& root) {
  auto owners = in.read_port_owners(host, port);
  auto packaged = in.packaged_backend_paths();
  std::optional<uint64_t> owner_pid;
  if (auto health = in.health_json(port)) owner_pid = backend_supervision::health_owner_pid(*health);

  bool own_backend = false;
  if (owners && !owners->empty() && owner_pid) {
    auto process = in.read_process(owners->front().pid);
    if (process) {
      for (const auto& path : packaged) {
        if (in.own_pid != *owner_pid) continue;
        auto exe = canonical(process->executable);
        auto candidate = canonical(path);
        if (exe && candidate && *exe == *candidate) own_backend = true;
      }
    }
  }

  DoctorPreflightInfo verdict;
  if (own_backend) {
    verdict.status = "packaged_app_own_backend";
    verdict.headline = "Backend is this app's own bundled backend, launched and owned by this desktop process.";
    verdict.owner = owner_info(owners->front());
  } else if (!owners) {
    verdict = unavailable_preflight(std::nullopt, std::nullopt, kInspectionUnavailable);
  } else {
    std::optional<PortOwnerRecord> first;
    if (!owners->empty()) first = owners->front();
    verdict = classify_backend_owner(first, root);
  }
  verdict.host = host;
  verdict.port = port;
  return verdict;
}

DoctorBackendPortInfo backend_port_verdict(const DoctorInputs& in, const std::optional<provider_limits::HostPort>& parsed,
                                           const std::string& root) {
  DoctorBackendPortInfo info;
  if (!parsed || !is_local_host(parsed->host)) {
    info.status = "unknown";
    info.headline = "This desktop's backend port is unknown, so whether the browser extension reaches it is unknown.";
    return info;
  }
  const std::string expected = std::to_string(kExtensionPort);
  if (parsed->port == kExtensionPort) {
    info.status = "shared";
    info.headline = "Desktop backend is on :" + expected + ", where the browser extension posts Frontier telemetry.";
    info.actual_port = kExtensionPort;
    info.shared_with_extension = true;
    return info;
  }

  auto owners = in.read_port_owners("127.0.0.1", kExtensionPort);
  std::optional<PortOwnerRecord> first;
  if (owners && !owners->empty()) first = owners->front();
  DoctorPreflightInfo extension = classify_backend_owner(first, root);
  extension.host = "127.0.0.1";
  extension.port = kExtensionPort;
  std::string pid_suffix;
  if (extension.owner && extension.owner->pid) pid_suffix = " (pid " + *extension.owner->pid + ")";
  if (extension.status == "no_listener") {
    info.next_action = "Nothing holds :" + expected + " now. Relaunch Tarn so its backend takes :" + expected + ".";
  } else if (extension.status == "stale_packaged_backend_warning") {
    info.next_action = "An installed Tarn backend holds :" + expected + pid_suffix +
                       " and this build may not reclaim it. Quit that Tarn app/backend (or run the installed build, "
                       "which reclaims its own orphan), then relaunch.";
  } else {
    info.next_action = "Another process holds :" + expected + pid_suffix +
                       ". Stop it (`lsof -nP -iTCP:" + expected + " -sTCP:LISTEN` names it), then relaunch Tarn.";
  }
  info.status = "split";
  info.headline = "SPLIT BACKEND: this desktop's backend is on :" + std::to_string(parsed->port) +
                  ", but the browser extension posts Frontier telemetry to :" + expected +
                  " only \u2014 Frontier ingest will NOT reach this desktop.";
  info.actual_port = parsed->port;
  info.shared_with_extension = false;
  info.extension_port_owner = extension;
  if (!owners) {
    info.extension_port_owner = unavailable_preflight(std::string("127.0.0.1"), kExtensionPort, kInspectionUnavailable);
    info.next_action = "Listener inspection is unavailable; ownership of :" + expected +
                       " is unknown. Retry inspection before taking action.";
  }
  return info;
}

template <typename T>
json::OrderedValue nullable(const std::optional<T>& value) {
  return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

json::OrderedValue preflight_json(const DoctorPreflightInfo& p) {
  json::OrderedValue out = json::OrderedValue::object();
  out["host"] = nullable(p.host);
  out["port"] = nullable(p.port);
  out["status"] = p.status;
  out["headline"] = p.headline;
  out["nextAction"] = nullable(p.next_action);
  if (p.owner) {
    json::OrderedValue owner = json::OrderedValue::object();
    owner["pid"] = nullable(p.owner->pid);
    owner["processName"] = nullable(p.owner->process_name);
    out["owner"] = owner;
  } else {
    out["owner"] = nullptr;
  }
  return out;
}

}  // namespace

std::string repository_root(const DoctorRepoInfo& repo, const std::string& shell_source_dir) {
  if (repo.path) return *repo.path;
  return shell_source_dir + "/..";
}

DoctorPreflightInfo unavailable_preflight(std::optional<std::string> host, std::optional<uint16_t> port,
                                          std::string headline) {
  DoctorPreflightInfo info;
  info.host = std::move(host);
  info.port = port;
  info.status = "unavailable";
  info.headline = std::move(headline);
  return info;
}

DoctorPreflightInfo classify_backend_owner(const std::optional<PortOwnerRecord>& owner, const std::string& root) {
  DoctorPreflightInfo info;
  if (!owner) {
    info.status = "no_listener";
    info.headline = "No process is listening on the current Tarn backend port.";
    info.next_action = "Start or reconnect the intended Tarn backend, then rerun the doctor snapshot.";
    return info;
  }
  std::string evidence = owner->command_line + " " + owner->command + " ";
  for (std::size_t i = 0; i < owner->names.size(); ++i) evidence += (i > 0 ? " " : "") + owner->names[i];
  evidence = replace_backslashes(evidence);
  const std::string root_text = replace_backslashes(backend_supervision::lossy_utf8(root));

  const bool repo = evidence == root_text || evidence.find(root_text + "/") != std::string::npos;
  // The installed layouts (a Debian package or `make install`: <prefix>/lib/tarn-monitor) and a
  // macOS bundle; a backend this checkout built (build/backend, or the link the build makes in
  // build/shell/resources) is the development one.
  const bool packaged = evidence.find("/Tarn-Monitor.app/Contents/MacOS/tarn-backend") != std::string::npos ||
                        evidence.find("/lib/tarn-monitor/tarn-backend") != std::string::npos;
  const bool dev = repo && (evidence.find("backend/app.py") != std::string::npos ||
                            evidence.find("/backend/tarn-backend") != std::string::npos ||
                            evidence.find("/shell/resources/tarn-backend") != std::string::npos);
  info.owner = owner_info(*owner);
  if (dev) {
    info.status = "current_repo_dev_backend";
    info.headline = "Current backend port appears to be owned by this repo's dev backend.";
    info.next_action = "Proceed with manual validation against this repo backend.";
  } else if (packaged && !repo) {
    info.status = "stale_packaged_backend_warning";
    info.headline = "Backend owner is an installed packaged Tarn runtime, not this repo checkout.";
    info.next_action = "Quit the packaged Tarn app/backend, then restart from the current repo.";
  } else {
    info.status = "unknown_listener";
    info.headline = "Current backend port is owned by a listener that is not clearly this repo backend.";
    info.next_action = "Verify the backend owner before trusting the runtime proof snapshot.";
  }
  return info;
}

RuntimeDoctorContext build_runtime_doctor_context(const DoctorInputs& in) {
  RuntimeDoctorContext context;
  auto base = in.api_base();
  if (base) context.api_base = *base;
  context.repo = in.repo;
  const std::string root = repository_root(in.repo, in.shell_source_dir);

  std::optional<provider_limits::HostPort> parsed;
  if (context.api_base) parsed = provider_limits::parse_api_base_host_port(*context.api_base);
  if (!context.api_base) {
    context.preflight = unavailable_preflight(std::nullopt, std::nullopt,
                                              "Desktop API base is unavailable, so backend-owner evidence is unavailable.");
  } else if (!parsed) {
    context.preflight = unavailable_preflight(std::nullopt, std::nullopt,
                                              "Desktop API base could not be parsed for backend-owner evidence.");
  } else if (!is_local_host(parsed->host)) {
    context.preflight = unavailable_preflight(parsed->host, parsed->port,
                                              "Backend owner evidence is limited to local loopback runtimes.");
  } else {
    context.preflight = inspect_local_port(in, parsed->host, parsed->port, root);
  }
  context.backend_port = backend_port_verdict(in, parsed, root);
  context.api_base_source = context.api_base ? "desktop_injected_api_base" : "unavailable";
  return context;
}

json::OrderedValue to_json(const RuntimeDoctorContext& c) {
  json::OrderedValue out = json::OrderedValue::object();
  out["apiBase"] = nullable(c.api_base);
  out["apiBaseSource"] = c.api_base_source;
  json::OrderedValue repo = json::OrderedValue::object();
  repo["path"] = nullable(c.repo.path);
  repo["branch"] = nullable(c.repo.branch);
  repo["commit"] = nullable(c.repo.commit);
  out["repo"] = repo;
  out["preflight"] = preflight_json(c.preflight);
  json::OrderedValue port = json::OrderedValue::object();
  port["expectedPort"] = c.backend_port.expected_port;
  port["actualPort"] = nullable(c.backend_port.actual_port);
  port["sharedWithExtension"] = nullable(c.backend_port.shared_with_extension);
  port["status"] = c.backend_port.status;
  port["headline"] = c.backend_port.headline;
  port["nextAction"] = nullable(c.backend_port.next_action);
  port["extensionPortOwner"] =
      c.backend_port.extension_port_owner ? preflight_json(*c.backend_port.extension_port_owner) : json::OrderedValue(nullptr);
  out["backendPort"] = port;
  return out;
}

DoctorInputs default_doctor_inputs(std::function<Result<std::string>()> api_base,
                                   std::function<std::vector<std::string>()> packaged_backend_paths,
                                   std::stop_token stop) {
  auto text_or_null = [](std::string_view value) -> std::optional<std::string> {
    if (value.empty()) return std::nullopt;
    return std::string(value);
  };
  DoctorInputs in;
  in.api_base = std::move(api_base);
  in.repo.path = text_or_null(build_info::kRepositoryPath);
  in.repo.branch = text_or_null(build_info::kGitBranch);
  in.repo.commit = text_or_null(build_info::kGitCommit);
  in.shell_source_dir = std::string(build_info::kShellSourceDir);
  in.read_port_owners = [stop](const std::string& host, uint16_t port) {
    return backend_supervision::read_port_owners(host, port, stop);
  };
  in.read_process = [stop](const std::string& pid) { return backend_supervision::read_process_ppid_and_exe(pid, stop); };
  in.packaged_backend_paths = std::move(packaged_backend_paths);
  in.health_json = backend_supervision::backend_health_json;
  in.own_pid = static_cast<uint64_t>(::getpid());
  return in;
}

}  // namespace tarn::doctor

#include "doctor/doctor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "temp_dir.hpp"

namespace tarn::doctor {
namespace {

using Owners = Result<std::vector<PortOwnerRecord>>;

// Inputs with scripted inspections: owners per port, a process table and a health document.
struct Scripted {
  std::optional<std::string> api_base;
  std::map<uint16_t, Owners> owners;
  std::map<std::string, backend_supervision::ParentAndExecutable> processes;
  std::vector<std::string> packaged;
  std::optional<json::Value> health;
  uint64_t own_pid = 777;
  std::string root = "/work/checkout";

  DoctorInputs inputs() const {
    DoctorInputs in;
    in.api_base = [this]() -> Result<std::string> {
      if (api_base) return *api_base;
      return fail("Desktop API base is unavailable.");
    };
    in.repo = {root, std::string("main"), std::string("abc123")};
    in.read_port_owners = [this](const std::string&, uint16_t port) -> Owners {
      auto it = owners.find(port);
      return it == owners.end() ? Owners(std::vector<PortOwnerRecord>{}) : it->second;
    };
    in.read_process = [this](const std::string& pid) -> std::optional<backend_supervision::ParentAndExecutable> {
      auto it = processes.find(pid);
      if (it == processes.end()) return std::nullopt;
      return it->second;
    };
    in.packaged_backend_paths = [this] { return packaged; };
    in.health_json = [this](uint16_t) { return health; };
    in.own_pid = own_pid;
    return in;
  }
  json::OrderedValue run() const { return to_json(build_runtime_doctor_context(inputs())); }
};

PortOwnerRecord record(std::string pid, std::string command, std::string command_line) {
  return {std::move(pid), std::move(command), {"127.0.0.1:8000"}, std::move(command_line)};
}

TEST(Doctor, NoApiBase) {
  Scripted s;
  EXPECT_EQ(json::write_compact(s.run()),
            R"({"apiBase":null,"apiBaseSource":"unavailable","repo":{"path":"/work/checkout","branch":"main","commit":"abc123"},)"
            R"("preflight":{"host":null,"port":null,"status":"unavailable","headline":"Desktop API base is unavailable, so backend-owner evidence is unavailable.","nextAction":null,"owner":null},)"
            R"("backendPort":{"expectedPort":8000,"actualPort":null,"sharedWithExtension":null,"status":"unknown","headline":"This desktop's backend port is unknown, so whether the browser extension reaches it is unknown.","nextAction":null,"extensionPortOwner":null}})");
}

TEST(Doctor, OwnPackagedBackendOnTheSharedPort) {
  testing::TempDir tmp;
  testing::write_file(tmp / "R/tarn-backend", "x", testing::kExecutable);
  std::filesystem::create_symlink(tmp / "R/tarn-backend", tmp / "link");
  Scripted s;
  s.api_base = "http://127.0.0.1:8000";
  s.owners.insert_or_assign(8000, Owners(std::vector<PortOwnerRecord>{record("4100", "tarn-backend", "/Tarn-Monitor.app/Contents/MacOS/tarn-backend")}));
  s.processes["4100"] = {777, tmp / "link"};
  s.packaged = {tmp / "R/other", tmp / "R/tarn-backend"};
  s.health = json::parse(R"({"instance":{"owner_pid":777}})").value();
  auto out = s.run();
  EXPECT_EQ(out["apiBaseSource"], "desktop_injected_api_base");
  EXPECT_EQ(out["preflight"]["status"], "packaged_app_own_backend");
  EXPECT_EQ(out["preflight"]["headline"],
            "Backend is this app's own bundled backend, launched and owned by this desktop process.");
  EXPECT_EQ(out["preflight"]["host"], "127.0.0.1");
  EXPECT_EQ(out["preflight"]["port"], 8000);
  EXPECT_EQ(out["preflight"]["owner"], json::OrderedValue::parse(R"({"pid":"4100","processName":"tarn-backend"})"));
  EXPECT_EQ(out["backendPort"]["status"], "shared");
  EXPECT_EQ(out["backendPort"]["actualPort"], 8000);
  EXPECT_EQ(out["backendPort"]["sharedWithExtension"], true);
  EXPECT_EQ(out["backendPort"]["headline"], "Desktop backend is on :8000, where the browser extension posts Frontier telemetry.");

  for (auto health : {json::parse(R"({"instance":{}})").value(), json::parse(R"({"instance":{"owner_pid":1}})").value()}) {
    s.health = health;
    EXPECT_EQ(s.run()["preflight"]["status"], "stale_packaged_backend_warning") << health;
  }
}

TEST(Doctor, ClassifiesListenersByTheirEvidence) {
  struct Case {
    PortOwnerRecord owner;
    const char* status;
  };
  const Case cases[] = {
      {record("1", "python3", "/usr/bin/python3 /work/checkout/backend/app.py"), "current_repo_dev_backend"},
      {record("1", "python3", "C:\\work\\checkout\\backend\\app.py"), "current_repo_dev_backend"},
      {record("1", "python3", "python3 backend/app.py"), "unknown_listener"},
      {record("1", "python3", "/usr/bin/python3 /work/checkout/tools/server.py"), "unknown_listener"},
      {record("1", "tarn-backend", "/Applications/Tarn-Monitor.app/Contents/MacOS/tarn-backend"),
       "stale_packaged_backend_warning"},
      {record("1", "tarn-backend", "/work/checkout/Tarn-Monitor.app/Contents/MacOS/tarn-backend"), "unknown_listener"},
      {record("1", "nginx", "nginx: master process"), "unknown_listener"},
      // This project's own layouts on Linux.
      {record("1", "tarn-backend", "/usr/lib/tarn-monitor/tarn-backend --bind-port 8000"), "stale_packaged_backend_warning"},
      {record("1", "tarn-backend", "/opt/tarn/lib/tarn-monitor/tarn-backend"), "stale_packaged_backend_warning"},
      {record("1", "tarn-backend", "/work/checkout/build/backend/tarn-backend --bind-port 8000"), "current_repo_dev_backend"},
      {record("1", "tarn-backend", "/work/checkout/build/shell/resources/tarn-backend"), "current_repo_dev_backend"},
      {record("1", "tarn-backend", "/elsewhere/build/backend/tarn-backend"), "unknown_listener"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_backend_owner(c.owner, "/work/checkout").status, c.status) << c.owner.command_line;
  }
  EXPECT_EQ(classify_backend_owner(record("1", "x", "C:/w/backend/app.py"), "C:\\w").status, "current_repo_dev_backend");
  auto blank = classify_backend_owner(record("9", "  ", "x"), "/r");
  ASSERT_TRUE(blank.owner);
  EXPECT_EQ(blank.owner->process_name, std::nullopt);
  auto none = classify_backend_owner(std::nullopt, "/r");
  EXPECT_EQ(none.status, "no_listener");
  EXPECT_EQ(none.next_action, "Start or reconnect the intended Tarn backend, then rerun the doctor snapshot.");
  EXPECT_FALSE(none.owner);
  EXPECT_EQ(repository_root({}, "/src/shell"), "/src/shell/..");
}

TEST(Doctor, SplitPortNamesTheOwnerOfTheExtensionPort) {
  struct Case {
    Owners owners_8000;
    const char* owner_status;
    std::string next_action;
  };
  const Case cases[] = {
      {std::vector<PortOwnerRecord>{}, "no_listener", "Nothing holds :8000 now. Relaunch Tarn so its backend takes :8000."},
      {std::vector<PortOwnerRecord>{record("4242", "node", "node /srv/other.js")}, "unknown_listener",
       "Another process holds :8000 (pid 4242). Stop it (`lsof -nP -iTCP:8000 -sTCP:LISTEN` names it), then relaunch Tarn."},
      {std::vector<PortOwnerRecord>{record("31", "tarn-backend", "/Applications/Tarn-Monitor.app/Contents/MacOS/tarn-backend")},
       "stale_packaged_backend_warning",
       "An installed Tarn backend holds :8000 (pid 31) and this build may not reclaim it. Quit that Tarn app/backend "
       "(or run the installed build, which reclaims its own orphan), then relaunch."},
      {fail("Listener inspection command failed."), "unavailable",
       "Listener inspection is unavailable; ownership of :8000 is unknown. Retry inspection before taking action."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next_action);
    Scripted s;
    s.api_base = "http://127.0.0.1:8123";
    s.owners.insert_or_assign(8000, c.owners_8000);
    auto port = s.run()["backendPort"];
    EXPECT_EQ(port["status"], "split");
    EXPECT_EQ(port["actualPort"], 8123);
    EXPECT_EQ(port["sharedWithExtension"], false);
    EXPECT_EQ(port["headline"],
              "SPLIT BACKEND: this desktop's backend is on :8123, but the browser extension posts Frontier telemetry "
              "to :8000 only \u2014 Frontier ingest will NOT reach this desktop.");
    EXPECT_EQ(port["nextAction"], c.next_action);
    EXPECT_EQ(port["extensionPortOwner"]["status"], c.owner_status);
    EXPECT_EQ(port["extensionPortOwner"]["host"], "127.0.0.1");
    EXPECT_EQ(port["extensionPortOwner"]["port"], 8000);
  }
}

TEST(Doctor, PreflightVerdictsForUnusableBases) {
  struct Case {
    const char* base;
    json::OrderedValue host;
    json::OrderedValue port;
    const char* headline;
  };
  const Case cases[] = {
      {"http://192.168.1.20:8000", "192.168.1.20", 8000, "Backend owner evidence is limited to local loopback runtimes."},
      {"not a url", nullptr, nullptr, "Desktop API base could not be parsed for backend-owner evidence."},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.api_base = c.base;
    auto out = s.run();
    EXPECT_EQ(out["preflight"]["status"], "unavailable");
    EXPECT_EQ(out["preflight"]["host"], c.host);
    EXPECT_EQ(out["preflight"]["port"], c.port);
    EXPECT_EQ(out["preflight"]["headline"], c.headline);
    EXPECT_EQ(out["backendPort"]["status"], "unknown");
  }
  Scripted failing;
  failing.api_base = "http://localhost:9000";
  failing.owners.insert_or_assign(9000, Owners(fail("Listener inspection unavailable: No such file or directory")));
  auto out = failing.run();
  EXPECT_EQ(out["preflight"]["status"], "unavailable");
  EXPECT_EQ(out["preflight"]["headline"], "Listener inspection unavailable; presence or absence is unknown.");
  EXPECT_EQ(out["preflight"]["host"], "localhost");
  EXPECT_EQ(out["preflight"]["port"], 9000);
  EXPECT_EQ(out["backendPort"]["extensionPortOwner"]["status"], "no_listener");
}

}  // namespace
}  // namespace tarn::doctor

// The desktop surfaces on the real platform with the embedded pages and a given API base, for
// screenshots and measurements before (or besides) the full application:
//   tarn_desktop_preview [--api-base URL] [--show halo,cockpit,...] [--quit-after-ms N]
//                        [--bench T0_EPOCH_MS] [--floor T0_EPOCH_MS] [--automation]
//                        [--ready-file PATH] [--process-per-view] [--app-mode live|showcase|sandbox]
//                        [--show-after-ms N]
// --show-after-ms shows the --show companions N ms after they were prewarmed hidden and prints
// "show_to_frame_ms <label> <ms>": from the show call to the page's second animation frame.
// --ready-file writes PATH once the dashboard has painted and the overlays had a moment to
// render (a screenshot can be taken then).
// --bench prints the figures of one run as "name value" lines and exits; --floor prints the
// same figures for a minimal WebKitGTK window.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "assets/asset_table.hpp"
#include "desktop/asset_handler.hpp"
#include "desktop/assembly.hpp"
#include "desktop/tray.hpp"
#include "platform/gtk/floor.hpp"
#include "platform/gtk/gtk_platform.hpp"
#include "prefs/assistant_context.hpp"
#include "prefs/commands.hpp"

namespace {

using namespace tarn;

// Wall-clock time rather than a steady clock, because the results are compared with a T0 from the
// command line and with page timestamps built from performance.timeOrigin, both counted from the
// epoch.
double epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Proportional set size (kB) of this process and every process below it.
long total_pss_kb() {
  std::map<int, int> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // found after the last ')'. In "12 (a) b) S 7" that leaves "S 7", giving state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::set<int> mine{static_cast<int>(::getpid())};
  // Repeats until a pass adds nothing, since the map runs in pid order and a child can have a
  // lower pid than its parent. With self 100, 300 under 100 and 200 under 300, the first pass adds
  // 300, the second adds 200 and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (mine.count(ppid) != 0 && mine.insert(pid).second) grew = true;
    }
  }
  long total = 0;
  for (int pid : mine) {
    // Pss divides each shared page among the processes that map it, so the sum does not count
    // shared memory twice. A process that has gone or cannot be read adds nothing.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss:", 0) == 0) {
        total += std::atol(line.c_str() + 4);
        break;
      }
    }
  }
  return total;
}

// Takes a copy because it sorts. The rank is rounded to the nearest index and capped at the last
// one: for 299 values, p 0.5 gives 149.5 and so index 149, and p 0.95 gives 283.6 and so index
// 283. An empty list gives -1, the mark for a figure that was not measured.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size()) - 1, p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double started = epoch_ms();
  std::string api_base = "http://127.0.0.1:8000";
  std::vector<std::string> show;
  int quit_after_ms = 0;
  double bench_t0 = -1;
  std::string app_mode;
  int show_after_ms = 0;
  double floor_t0 = -1;
  bool automation = false;
  std::string ready_file;
  bool share_process = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--api-base") api_base = next();
    else if (a == "--show") show = split(next());
    else if (a == "--quit-after-ms") quit_after_ms = std::atoi(next().c_str());
    else if (a == "--bench") bench_t0 = std::atof(next().c_str());
    else if (a == "--floor") floor_t0 = std::atof(next().c_str());
    else if (a == "--automation") automation = true;
    else if (a == "--ready-file") ready_file = next();
    else if (a == "--process-per-view") share_process = false;
    else if (a == "--app-mode") app_mode = next();
    else if (a == "--show-after-ms") show_after_ms = std::atoi(next().c_str());
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  auto assets = desktop::make_asset_handler(assets::embedded_assets());
  if (floor_t0 > 0) {
    auto figures = platform::run_webview_floor(assets, floor_t0, 30000);
    if (!figures) {
      std::fprintf(stderr, "floor: %s\n", figures.error().c_str());
      return 1;
    }
    std::printf("window_shown_ms %.1f\nfirst_paint_ms %.1f\n", figures->window_shown_ms, figures->first_paint_ms);
    return 0;
  }
  const double t0 = bench_t0 > 0 ? bench_t0 : started;

  char tmpl[] = "/tmp/tarn-preview-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path data_dir = tmpl;
  // The pages take the application mode from the stored cockpit preferences (demo modes show
  // generated telemetry without a backend).
  if (!app_mode.empty()) std::ofstream(data_dir / "cockpit_prefs.json") << "{\n  \"currentMode\": \"" << app_mode << "\"\n}\n";

  auto made = platform::make_gtk_platform({"Tarn-Monitor", "dev.tarnmonitor.desktop.preview", std::nullopt, share_process, automation});
  if (!made) {
    std::fprintf(stderr, "tarn_desktop_preview: %s\n", made.error().c_str());
    return 1;
  }
  auto& p = **made;
  p.set_asset_handler(assets);
  core::ApiBaseState api;
  *api.base.lock() = api_base;
  core::BackgroundMonitoringState background;
  double main_shown_ms = -1;
  desktop::AssemblyInputs in;
  in.platform = &p;
  const prefs::PrefsContext in_prefs{[data_dir]() -> Result<std::filesystem::path> { return data_dir; }, &p};
  in.prefs = in_prefs;
  in.api_base = &api;
  in.background = &background;
  in.local_token = [] { return std::string(); };
  in.diagnostic = [&](const std::string& line) {
    if (line == "Main window shown." && main_shown_ms < 0) main_shown_ms = epoch_ms() - t0;
    std::fprintf(stderr, "[preview] %s\n", line.c_str());
  };
  in.bundle_identifier = "dev.tarnmonitor.desktop.preview";
  in.production_identifier = "dev.tarnmonitor.desktop";
  auto desktop = desktop::assemble_desktop(std::move(in));
  commands::CommandTable table;
  desktop->register_commands(table);
  // The pages read the app mode (and their display preferences) through these, so without
  // them a demo mode asked for on the command line would never reach a page.
  prefs::AssistantContextState assistant_context;
  prefs::register_preference_commands(table, in_prefs, assistant_context);

  std::atomic<double> first_paint_ms{-1};
  std::vector<double> rtt;
  std::atomic<bool> rtt_done{false};
  // Consecutive pings of one page arrive one full round trip apart.
  std::vector<std::chrono::steady_clock::time_point> pings;
  table.add("bench_ping", [&]() -> Result<void> {
    pings.push_back(std::chrono::steady_clock::now());
    return {};
  });
  table.add(
      "bench_paint", [&](double at) -> Result<void> {
        if (first_paint_ms < 0) first_paint_ms = at - t0;
        return {};
      },
      commands::arg<double>("at"));
  table.add(
      "bench_rtt", [&](json::Value samples) -> Result<void> {
        (void)samples;
        for (std::size_t i = 21; i < pings.size(); ++i) {
          rtt.push_back(std::chrono::duration<double, std::milli>(pings[i] - pings[i - 1]).count());
        }
        rtt_done = true;
        return {};
      },
      commands::arg<json::Value>("samples"));
  std::map<std::string, double> shown_at;
  table.add(
      "bench_frame", [&](std::string label, double at) -> Result<void> {
        if (auto it = shown_at.find(label); it != shown_at.end()) std::printf("show_to_frame_ms %s %.1f\n", label.c_str(), at - it->second);
        std::fflush(stdout);
        return {};
      },
      commands::arg<std::string>("label"), commands::arg<double>("at"));
  p.set_invoke_handler([&](const platform::Invocation& call, const platform::Reply&) -> std::optional<Result<json::Value>> {
    return table.dispatch(call.command, call.args);
  });

  const bool bench = bench_t0 > 0;
  std::thread poller;
  std::thread companions;
  std::atomic<bool> stop{false};
  bool rtt_started = false;
  auto bench_step = [&] {
    auto main = p.find_window("main");
    if (!main) return;
    if (first_paint_ms < 0) {
      (void)main->eval(platform::paint_probe_script("function (t) { window.__TARN_IPC__.invoke('bench_paint', { at: t }); }"));
    } else if (!rtt_started) {
      rtt_started = true;
      (void)main->eval(
          "(async function () { var ipc = window.__TARN_IPC__, s = [];"
          " for (var i = 0; i < 20; i++) await ipc.invoke('bench_ping');"
          " for (var i = 0; i < 300; i++) { var a = performance.now(); await ipc.invoke('bench_ping');"
          " s.push(performance.now() - a); } ipc.invoke('bench_rtt', { samples: s }); })();");
    }
  };
  const int status = p.run([&]() -> Result<void> {
    if (auto r = desktop->surfaces.create_main_window(api_base); !r) return r;
    // As the startup sequence does: the companions follow the main window after 500 ms.
    companions = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      (void)p.post([&] {
        using surfaces::Surface;
        for (auto s : {Surface::Cockpit, Surface::MiniCockpit, Surface::Halo, Surface::Ghost, Surface::Assistant}) {
          if (auto r = desktop->surfaces.prewarm(s, api_base); !r) std::fprintf(stderr, "prewarm: %s\n", r.error().c_str());
        }
        desktop::create_tray(desktop->services);
        if (show_after_ms > 0) return;
        for (const auto& label : show) {
          if (auto s = surfaces::surface_for_label(label)) (void)desktop->surfaces.show_or_create(*s);
        }
      });
      if (show_after_ms <= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(show_after_ms));
      for (const auto& label : show) {
        (void)p.post([&, label] {
          auto s = surfaces::surface_for_label(label);
          if (!s) return;
          shown_at[label] = epoch_ms();
          (void)desktop->surfaces.show_or_create(*s);
          if (auto w = p.find_window(label))
            (void)w->eval("requestAnimationFrame(function () { requestAnimationFrame(function () {"
                          " window.__TARN_IPC__.invoke('bench_frame', { label: '" + label + "', at: performance.timeOrigin + performance.now() }); }); });");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      }
    });
    if (!ready_file.empty()) {
      poller = std::thread([&] {
        while (!stop && first_paint_ms < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          (void)p.post([&] {
            if (auto main = p.find_window("main")) {
              (void)main->eval(platform::paint_probe_script("function (t) { window.__TARN_IPC__.invoke('bench_paint', { at: t }); }"));
            }
          });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the overlays render their first frames
        std::ofstream(ready_file) << "ready\n";
      });
    } else if (quit_after_ms > 0 || bench) {
      // Paces the measurement steps; every step runs on the UI thread.
      poller = std::thread([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bench ? 60000 : quit_after_ms);
        while (!stop && !rtt_done && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
          if (bench) (void)p.post(bench_step);
        }
        if (bench) std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // let the six pages settle
        p.request_exit(0);
      });
    }
    return {};
  });
  stop = true;
  if (poller.joinable()) poller.join();
  if (companions.joinable()) companions.join();
  if (bench) {
    std::printf("main_window_shown_ms %.1f\nfirst_paint_ms %.1f\npss_total_kb %ld\nbridge_rtt_median_ms %.3f\nbridge_rtt_p95_ms %.3f\n",
                main_shown_ms, first_paint_ms.load(), total_pss_kb(), percentile(rtt, 0.5), percentile(rtt, 0.95));
  }
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);
  return status;
}

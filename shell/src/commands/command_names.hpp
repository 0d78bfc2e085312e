#pragma once
// Every native command the shell registers; the page-side wrapper uses the same names, so
// the assembled table must hold exactly these.
#include <array>
#include <string_view>

namespace tarn::commands {

inline constexpr std::array<std::string_view, 43> kCommandNames = {
    // windows
    "show_main_window", "open_detached_cockpit", "toggle_detached_cockpit", "hide_detached_cockpit",
    "open_mini_cockpit", "hide_mini_cockpit", "resize_cockpit", "resize_mini_cockpit",
    "open_halo_cockpit", "toggle_halo_cockpit", "hide_halo_cockpit", "open_ghost_window",
    "hide_ghost_window_cmd", "open_detached_assistant", "hide_detached_assistant", "resize_assistant",
    // preferences and shared state
    "load_halo_prefs", "save_halo_prefs", "load_ghost_prefs", "save_ghost_prefs", "load_cockpit_prefs",
    "save_cockpit_prefs", "load_cockpit_display_prefs", "save_cockpit_display_prefs",
    "load_cockpit_project_scope", "save_cockpit_project_scope", "set_app_mode",
    "load_ghost_source_evidence", "save_ghost_source_evidence", "read_ghost_source_evidence_file",
    "set_assistant_context_snapshot", "load_assistant_context_snapshot",
    // provider limits
    "load_provider_state", "load_provider_state_with_revision", "save_provider_state",
    // desktop integration
    "send_native_notification", "get_autostart_state", "set_autostart_state", "set_background_monitoring",
    "open_external_url", "read_system_clipboard_text", "get_global_shortcuts",
    // diagnostics
    "load_runtime_doctor_context",
};

}  // namespace tarn::commands

#pragma once
// Drives a GTK platform through steps on its UI thread: each step acts, then waits (polling,
// with one generous deadline for the whole scenario) until its condition holds.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace tarn::gui_testing {

struct Step {
  std::string name;
  std::function<void()> act;
  std::function<bool()> until;  // empty: done at once
};

// Runs the platform's loop: `setup` first, then the steps in order. Returns the name of the
// step that missed the deadline, or "" when every step completed.
std::string run_scenario(platform::Platform& platform, std::function<void()> setup, std::vector<Step> steps,
                         std::chrono::seconds deadline = std::chrono::seconds(90));

}  // namespace tarn::gui_testing

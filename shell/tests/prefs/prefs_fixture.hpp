/*
 * Gives each preference test its own directory and event record, reached through one context that
 * the functions under test take.
 */
#pragma once
// A temporary application data directory and the fake platform, for the preference tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fake/fake_platform.hpp"
#include "prefs/context.hpp"
#include "temp_dir.hpp"

namespace tarn::prefs {

class PrefsTest : public ::testing::Test {
 protected:
  PrefsTest() {
    // The lambda captures `this` and the context holds a pointer to `platform_`, so a copy of
    // `ctx_` must not outlive the fixture.
    ctx_.data_dir = [this]() -> Result<std::filesystem::path> { return dir_.path(); };
    ctx_.platform = &platform_;
  }
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }
  std::string read(const std::string& name) const { return testing::read_file(file(name)); }
  void write(const std::string& name, const std::string& bytes) const {
    testing::write_file(file(name), bytes);
  }

  testing::TempDir dir_;
  platform::fake::FakePlatform platform_;
  PrefsContext ctx_;
};

}  // namespace tarn::prefs

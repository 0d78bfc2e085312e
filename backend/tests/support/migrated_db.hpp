#pragma once
// A fresh, migrated database in its own temporary folder for each test.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/schema.hpp"
#include "storage/usage_store.hpp"

namespace tarn::backend::testing {

class MigratedDb : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("tarn-db-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "tarn.db").string();
    Database db(path_);
    migrate(db);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void seed(const std::vector<UsageRow>& rows) {
    Database db(path_);
    Transaction tx(db);
    insert_usage_rows(db, rows);
    tx.commit();
  }

  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace tarn::backend::testing

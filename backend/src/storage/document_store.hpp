#pragma once
// Small JSON documents by key (settings per mode, the PIN record, plans, the sandbox state)
// and the credit grants. Every write is one committed transaction before it returns.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/database.hpp"

namespace tarn::backend {

struct CreditGrant {
  std::int64_t id = 0;
  std::string mode;
  std::string provider;
  std::string kind;
  double amount_usd = 0;
  std::string label;
  std::string applies_to;
  std::string granted_on;
  std::string expires_on;
  std::int64_t created_ms = 0;
};

class DocumentStore {
 public:
  explicit DocumentStore(const std::string& db_path);

  std::optional<std::string> get(const std::string& key);
  void put(const std::string& key, const std::string& value, std::int64_t now_ms);
  // Several documents in one transaction: all or nothing.
  void put_all(const std::vector<std::pair<std::string, std::string>>& docs, std::int64_t now_ms);
  void erase(const std::string& key);
  // After a secret was taken out of a document: no older version of it stays in the database's
  // files (replaced text is overwritten as it is freed; this empties the write-ahead log).
  void forget_old_versions();

  std::int64_t add_grant(const CreditGrant& g);
  std::vector<CreditGrant> grants(const std::string& mode, const std::string& provider);
  bool delete_grant(const std::string& mode, std::int64_t id);

 private:
  std::mutex mu_;
  Database db_;
};

}  // namespace tarn::backend

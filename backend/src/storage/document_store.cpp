#include "storage/document_store.hpp"

namespace tarn::backend {

DocumentStore::DocumentStore(const std::string& db_path) : db_(db_path) {
  // A replaced document's old text is overwritten, not left in the file's free space.
  db_.exec("PRAGMA secure_delete=ON");
}

void DocumentStore::forget_old_versions() {
  std::lock_guard lock(mu_);
  // Copies every committed page into the database and empties the write-ahead log, so the
  // older versions of documents it held are gone from the disk's files as well.
  db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::optional<std::string> DocumentStore::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("SELECT value FROM documents WHERE key = ?");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void DocumentStore::put(const std::string& key, const std::string& value, std::int64_t now_ms) {
  put_all({{key, value}}, now_ms);
}

void DocumentStore::put_all(const std::vector<std::pair<std::string, std::string>>& docs, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  auto st = db_.prepare(
      "INSERT INTO documents(key, value, updated_ms) VALUES(?, ?, ?)"
      " ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_ms = excluded.updated_ms");
  for (const auto& [k, v] : docs) {
    st.bind(1, k).bind(2, v).bind(3, now_ms);
    st.run();
  }
  tx.commit();
}

void DocumentStore::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("DELETE FROM documents WHERE key = ?");
  st.bind(1, key);
  st.run();
}

std::int64_t DocumentStore::add_grant(const CreditGrant& g) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(
      "INSERT INTO credit_grants(mode, provider, kind, amount_usd, label, applies_to, granted_on, expires_on,"
      " created_ms) VALUES(?,?,?,?,?,?,?,?,?)");
  st.bind(1, g.mode).bind(2, g.provider).bind(3, g.kind).bind(4, g.amount_usd).bind(5, g.label);
  st.bind(6, g.applies_to).bind(7, g.granted_on).bind(8, g.expires_on).bind(9, g.created_ms);
  st.run();
  return db_.last_insert_id();
}

std::vector<CreditGrant> DocumentStore::grants(const std::string& mode, const std::string& provider) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(
      "SELECT id, mode, provider, kind, amount_usd, label, applies_to, granted_on, expires_on, created_ms"
      " FROM credit_grants WHERE mode = ? AND (? = '' OR provider = ?) ORDER BY id");
  st.bind(1, mode).bind(2, provider).bind(3, provider);
  std::vector<CreditGrant> out;
  while (st.step()) {
    out.push_back(CreditGrant{st.int64(0), st.text(1), st.text(2), st.text(3), st.real(4), st.text(5), st.text(6),
                              st.text(7), st.text(8), st.int64(9)});
  }
  return out;
}

bool DocumentStore::delete_grant(const std::string& mode, std::int64_t id) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("DELETE FROM credit_grants WHERE mode = ? AND id = ?");
  st.bind(1, mode).bind(2, id);
  st.run();
  return db_.changes() > 0;
}

}  // namespace tarn::backend

#include "shared_ledger/outbox.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tarn::shared_ledger {

namespace {
// Created owner-only before SQLite opens it: the file names models, projects and spend.
const std::string& owner_only(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return path;
}
}  // namespace

Outbox::Outbox(const std::string& path) : db_(owner_only(path)) {
  db_.exec(
      "CREATE TABLE IF NOT EXISTS outbox ("
      " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
      " item TEXT NOT NULL,"
      " is_row INTEGER NOT NULL,"
      " counted INTEGER NOT NULL,"   // a row that adds spend (not blocked)
      " cost_nano INTEGER)");        // NULL: unknown cost
}

void Outbox::add(const std::vector<nlohmann::json>& items) {
  if (items.empty()) return;
  backend::Transaction tx(db_);
  for (const nlohmann::json& it : items) {
    const bool is_row = it.contains("row_id") && it["row_id"].is_string();
    const bool counted = is_row && !it.value("blocked", false);
    auto st = db_.cached("INSERT INTO outbox (item, is_row, counted, cost_nano) VALUES (?, ?, ?, ?)");
    st.bind(1, it.dump()).bind(2, is_row).bind(3, counted);
    if (it.contains("cost_nano") && it["cost_nano"].is_number_integer()) st.bind(4, it["cost_nano"].get<std::int64_t>());
    else st.bind_null(4);
    st.run();
  }
  tx.commit();
}

std::vector<Outbox::Item> Outbox::oldest(std::size_t max) {
  std::vector<Item> out;
  auto st = db_.cached("SELECT seq, item FROM outbox ORDER BY seq LIMIT ?");
  st.bind(1, static_cast<std::int64_t>(max));
  while (st.step()) out.push_back(Item{st.int64(0), st.text(1)});
  return out;
}

void Outbox::remove_through(std::int64_t seq) {
  auto st = db_.cached("DELETE FROM outbox WHERE seq <= ?");
  st.bind(1, seq).run();
}

Outbox::Pending Outbox::pending() {
  Pending p;
  auto st = db_.cached(
      "SELECT count(*), count(cost_nano), count(*) - count(cost_nano), COALESCE(sum(cost_nano), 0)"
      " FROM outbox WHERE counted = 1");
  if (st.step()) {
    p.rows = st.int64(0);
    p.known_rows = st.int64(1);
    p.unknown_rows = st.int64(2);
    p.cost_nano = st.int64(3);
  }
  return p;
}

std::int64_t Outbox::size() {
  auto st = db_.cached("SELECT count(*) FROM outbox");
  return st.step() ? st.int64(0) : 0;
}

}  // namespace tarn::shared_ledger

#include "daemon/status_view.h"

#include <algorithm>
#include <functional>

#include "common/telemetry.h"

namespace zelkor {

int status_severity(int rc) {
  switch (status_index(rc)) {
    case 2:
      return 3;  // critical
    case 3:
      return 2;  // unknown
    case 1:
      return 1;  // warning
    default:
      return 0;
  }
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void fold_into(std::string& out, std::string_view text) {
  for (char c : text) out += lower(c);
}

bool worse_first(const EndpointStatus& a, const EndpointStatus& b) {
  const int sa = status_severity(a.rc);
  const int sb = status_severity(b.rc);
  if (sa != sb) return sa > sb;
  return a.name < b.name;
}

}  // namespace

StatusView::StatusView(std::size_t shards) : shards_(std::max<std::size_t>(shards, 1)) {}

StatusView::Shard& StatusView::_shard(std::string_view name) {
  return shards_[std::hash<std::string_view>{}(name) % shards_.size()];
}

void StatusView::record(std::string_view name, std::string_view url, int rc,
                        std::string_view rc_text, std::optional<double> since, double checked,
                        std::optional<EndpointSchedule> schedule) {
  Shard& shard = _shard(name);
  std::lock_guard lock(shard.lock);
  auto [at, added] = shard.index.try_emplace(std::string(name), shard.rows.size());
  if (added) {
    shard.rows.push_back({.status = {.name = std::string(name), .since = since.value_or(checked)}});
    counts_[status_index(rc)].fetch_add(1, std::memory_order_relaxed);
  }
  Row& row = shard.rows[at->second];
  EndpointStatus& st = row.status;
  if (!added) {
    if (status_index(st.rc) != status_index(rc)) {
      counts_[status_index(st.rc)].fetch_sub(1, std::memory_order_relaxed);
      counts_[status_index(rc)].fetch_add(1, std::memory_order_relaxed);
    }
    if (since) {
      st.since = *since;
    } else if (st.rc != rc) {
      st.since = checked;
    }
  }
  st.rc = rc;
  st.checked = checked;
  if (schedule) st.schedule = schedule;
  if (added || st.url != url || st.rc_text != rc_text) {
    st.url.assign(url);
    st.rc_text.assign(rc_text);
    row.folded.clear();
    fold_into(row.folded, name);
    row.folded += '\n';
    fold_into(row.folded, url);
    row.folded += '\n';
    fold_into(row.folded, rc_text);
  }
}

bool StatusView::keep(std::string_view name, int rc, double checked,
                      std::optional<EndpointSchedule> schedule) {
  Shard& shard = _shard(name);
  std::lock_guard lock(shard.lock);
  auto at = shard.index.find(std::string(name));
  if (at == shard.index.end()) return false;
  EndpointStatus& st = shard.rows[at->second].status;
  if (st.rc != rc) return false;
  st.checked = checked;
  if (schedule) st.schedule = schedule;
  return true;
}

StatusAnswer StatusView::query(const StatusQuery& query) const {
  StatusAnswer out;
  out.counts = counts();
  std::string needle;
  fold_into(needle, query.q);
  // A line end never matches: it only separates the fields of the folded text.
  if (needle.find('\n') != std::string::npos) return out;
  // Only the rows that can still make the cut are kept: the worst `limit` so far, as a heap whose
  // top is the best of them.
  std::vector<EndpointStatus> kept;
  const std::size_t limit = query.limit;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    for (const Row& row : shard.rows) {
      const EndpointStatus& st = row.status;
      if (query.status && status_index(st.rc) != *query.status) continue;
      if (!needle.empty() && row.folded.find(needle) == std::string::npos) continue;
      ++out.matched;
      if (limit == 0) continue;
      if (kept.size() < limit) {
        kept.push_back(st);
        std::push_heap(kept.begin(), kept.end(), worse_first);
      } else if (worse_first(st, kept.front())) {
        std::pop_heap(kept.begin(), kept.end(), worse_first);
        kept.back() = st;
        std::push_heap(kept.begin(), kept.end(), worse_first);
      }
    }
  }
  std::sort_heap(kept.begin(), kept.end(), worse_first);
  out.rows = std::move(kept);
  return out;
}

std::array<std::size_t, 4> StatusView::counts() const {
  std::array<std::size_t, 4> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

std::size_t StatusView::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    n += shard.rows.size();
  }
  return n;
}

}  // namespace zelkor

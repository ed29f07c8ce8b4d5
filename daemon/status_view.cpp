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

std::vector<RecentResult> RecentRing::in_order() const {
  std::vector<RecentResult> out;
  out.reserve(count_);
  const std::size_t first = (next_ + RING_SIZE - count_) % RING_SIZE;
  for (std::size_t i = 0; i < count_; ++i) out.push_back(slots_[(first + i) % RING_SIZE]);
  return out;
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void fold_into(std::string& out, std::string_view text) {
  for (char c : text) out += lower(c);
}

// Disabled endpoints after every status.
int group_of(const EndpointStatus& st) { return st.disabled ? -1 : status_severity(st.rc); }

// A row's place in an order: the larger `first` comes first, then the name.
double first_of(const EndpointStatus& st, StatusSort sort) {
  switch (sort) {
    case StatusSort::name:
      return 0;
    case StatusSort::response:
      return st.response.value_or(-1);  // those without a time last
    case StatusSort::since:
      return st.since;
    case StatusSort::status:
      break;
  }
  return group_of(st);
}

// Only the order's key is copied while the rows are scanned, and only for a row that makes the
// cut so far; the rows of the page are copied once they are known.
struct SortKey {
  double first;
  std::string name;
};

bool before(double fa, std::string_view na, double fb, std::string_view nb) {
  if (fa != fb) return fa > fb;
  return na < nb;
}

bool key_before(const SortKey& a, const SortKey& b) {
  return before(a.first, a.name, b.first, b.name);
}

}  // namespace

StatusView::StatusView(std::size_t shards) : shards_(std::max<std::size_t>(shards, 1)) {}

StatusView::Shard& StatusView::_shard(std::string_view name) {
  return shards_[std::hash<std::string_view>{}(name) % shards_.size()];
}

const StatusView::Shard& StatusView::_shard(std::string_view name) const {
  return shards_[std::hash<std::string_view>{}(name) % shards_.size()];
}

void StatusView::_count(const EndpointStatus& st, int delta) {
  auto& counter = st.disabled ? disabled_ : counts_[status_index(st.rc)];
  if (delta > 0) {
    counter.fetch_add(1, std::memory_order_relaxed);
  } else {
    counter.fetch_sub(1, std::memory_order_relaxed);
  }
}

void StatusView::_fold(Row& row) {
  const EndpointStatus& st = row.status;
  row.folded.clear();
  fold_into(row.folded, st.name);
  row.folded += '\n';
  fold_into(row.folded, st.url);
  row.folded += '\n';
  fold_into(row.folded, st.rc_text);
}

void StatusView::record(std::string_view name, std::string_view url, int rc,
                        std::string_view rc_text, std::optional<double> since, double checked,
                        std::optional<EndpointSchedule> schedule, std::optional<double> response) {
  Shard& shard = _shard(name);
  std::lock_guard lock(shard.lock);
  auto [at, added] = shard.index.try_emplace(std::string(name), shard.rows.size());
  if (added) {
    shard.rows.push_back({.status = {.name = std::string(name), .since = since.value_or(checked)}});
  }
  Row& row = shard.rows[at->second];
  EndpointStatus& st = row.status;
  if (!added) {
    _count(st, -1);
    if (since) {
      st.since = *since;
    } else if (st.rc != rc || st.checked == 0) {
      st.since = checked;
    }
  }
  // A result means the endpoint is checked: the next pass says again if it is disabled now.
  st.disabled = false;
  st.rc = rc;
  _count(st, +1);
  st.checked = checked;
  st.response = response;
  row.pass = pass_.load(std::memory_order_relaxed);
  if (schedule) st.schedule = schedule;
  row.ring.push({.at = checked,
                 .seconds = response ? static_cast<float>(*response) : -1.0F,
                 .rc = static_cast<std::int32_t>(rc)});
  if (added || st.url != url || st.rc_text != rc_text) {
    st.url.assign(url);
    st.rc_text.assign(rc_text);
    _fold(row);
  }
}

void StatusView::record_request(std::string_view name, const std::vector<std::uint8_t>& packed) {
  Shard& shard = _shard(name);
  std::lock_guard lock(shard.lock);
  auto at = shard.index.find(std::string(name));
  if (at == shard.index.end()) return;
  auto& kept = shard.rows[at->second].request;
  if (kept != packed) kept = packed;
}

void StatusView::begin_pass() { pass_.fetch_add(1, std::memory_order_relaxed); }

void StatusView::seen(std::string_view name, bool disabled, std::string_view url) {
  Shard& shard = _shard(name);
  std::lock_guard lock(shard.lock);
  auto [at, added] = shard.index.try_emplace(std::string(name), shard.rows.size());
  if (added) {
    if (!disabled) {
      // Not checked yet: its first result adds it.
      shard.index.erase(at);
      return;
    }
    shard.rows.push_back(
        {.status = {.name = std::string(name), .url = std::string(url), .disabled = true}});
    _fold(shard.rows.back());
    _count(shard.rows.back().status, +1);
  }
  Row& row = shard.rows[at->second];
  row.pass = pass_.load(std::memory_order_relaxed);
  if (row.status.disabled != disabled) {
    _count(row.status, -1);
    row.status.disabled = disabled;
    _count(row.status, +1);
  }
}

void StatusView::end_pass(bool complete) {
  if (!complete) return;
  const std::uint64_t pass = pass_.load(std::memory_order_relaxed);
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    for (std::size_t i = 0; i < shard.rows.size();) {
      if (shard.rows[i].pass == pass) {
        ++i;
        continue;
      }
      _count(shard.rows[i].status, -1);
      shard.index.erase(shard.rows[i].status.name);
      if (i + 1 != shard.rows.size()) {
        shard.rows[i] = std::move(shard.rows.back());
        shard.index[shard.rows[i].status.name] = i;
      }
      shard.rows.pop_back();
    }
  }
}

bool StatusView::keep(std::string_view name, int rc, double checked,
                      std::optional<EndpointSchedule> schedule, int result_rc,
                      std::optional<double> response) {
  Shard& shard = _shard(name);
  std::lock_guard lock(shard.lock);
  auto at = shard.index.find(std::string(name));
  if (at == shard.index.end()) return false;
  EndpointStatus& st = shard.rows[at->second].status;
  if (st.rc != rc) return false;
  st.checked = checked;
  st.response = response;
  shard.rows[at->second].pass = pass_.load(std::memory_order_relaxed);
  if (schedule) st.schedule = schedule;
  shard.rows[at->second].ring.push({.at = checked,
                                    .seconds = response ? static_cast<float>(*response) : -1.0F,
                                    .rc = static_cast<std::int32_t>(result_rc)});
  return true;
}

StatusAnswer StatusView::query(const StatusQuery& query) const {
  StatusAnswer out;
  out.counts = counts();
  out.disabled = disabled();
  std::string needle;
  fold_into(needle, query.q);
  // A line end never matches: it only separates the fields of the folded text.
  if (needle.find('\n') != std::string::npos) return out;
  // Only the rows that can still make the cut are kept: the first `offset + limit` so far, as a
  // heap whose top is the last of them.
  const std::size_t keep = query.limit == 0 ? 0 : query.offset + query.limit;
  std::vector<SortKey> kept;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    for (const Row& row : shard.rows) {
      const EndpointStatus& st = row.status;
      if (query.status) {
        if (*query.status == STATUS_DISABLED) {
          if (!st.disabled) continue;
        } else if (st.disabled || status_index(st.rc) != *query.status) {
          continue;
        }
      }
      if (!needle.empty() && row.folded.find(needle) == std::string::npos) continue;
      ++out.matched;
      if (keep == 0) continue;
      const double first = first_of(st, query.sort);
      if (kept.size() < keep) {
        kept.push_back({first, st.name});
        std::push_heap(kept.begin(), kept.end(), key_before);
      } else if (before(first, st.name, kept.front().first, kept.front().name)) {
        std::pop_heap(kept.begin(), kept.end(), key_before);
        kept.back().first = first;
        kept.back().name.assign(st.name);
        std::push_heap(kept.begin(), kept.end(), key_before);
      }
    }
  }
  if (query.offset >= kept.size()) return out;
  std::sort_heap(kept.begin(), kept.end(), key_before);
  out.rows.reserve(kept.size() - query.offset);
  // The page's rows, each under its shard's lock again; a row gone since is left out.
  for (std::size_t i = query.offset; i < kept.size(); ++i) {
    const Shard& shard = _shard(kept[i].name);
    std::lock_guard lock(shard.lock);
    auto at = shard.index.find(kept[i].name);
    if (at == shard.index.end()) continue;
    const Row& row = shard.rows[at->second];
    out.rows.push_back(row.status);
    if (query.recent) out.rows.back().recent = row.ring.in_order();
  }
  return out;
}

std::optional<EndpointDetail> StatusView::find(std::string_view name) const {
  const Shard& shard = _shard(name);
  std::lock_guard lock(shard.lock);
  auto at = shard.index.find(std::string(name));
  if (at == shard.index.end()) return std::nullopt;
  const Row& row = shard.rows[at->second];
  EndpointDetail out{.status = row.status, .request = row.request};
  out.status.recent = row.ring.in_order();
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

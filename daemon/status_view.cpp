#include "daemon/status_view.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>

#include "common/telemetry.h"
#include "common/text.h"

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

void RecentRing::push(RecentResult r) {
  if (count_ == 0) base_ = r.at;
  const double off = std::round((r.at - base_) * 1000.0);
  if (off >= 0 && off <= static_cast<double>(UINT32_MAX)) {
    _put(static_cast<std::uint32_t>(off), r);
  } else {
    _rebase(r);
  }
}

void RecentRing::_put(std::uint32_t offset_ms, const RecentResult& r) {
  offset_ms_[next_] = offset_ms;
  seconds_[next_] = r.seconds;
  rc_[next_] = static_cast<std::int8_t>(std::clamp(r.rc, -128, 127));
  next_ = static_cast<std::uint8_t>((next_ + 1) % RING_SIZE);
  if (count_ < RING_SIZE) ++count_;
}

void RecentRing::_rebase(RecentResult r) {
  std::vector<RecentResult> kept = in_order();
  if (kept.size() == RING_SIZE) kept.erase(kept.begin());
  kept.push_back(r);
  // What lies within 49 days of the latest result and of the earliest left stays (a clock set
  // far back or forward leaves the latest alone), so that every offset from the earliest fits.
  const double span = static_cast<double>(UINT32_MAX) / 1000.0 - 1;
  std::erase_if(kept, [&](const RecentResult& k) { return std::abs(k.at - r.at) > span; });
  base_ = r.at;
  for (const auto& k : kept) base_ = std::min(base_, k.at);
  std::erase_if(kept, [&](const RecentResult& k) { return k.at - base_ > span; });
  count_ = 0;
  next_ = 0;
  for (const auto& k : kept)
    _put(static_cast<std::uint32_t>(std::round((k.at - base_) * 1000.0)), k);
}

RecentResult RecentRing::_slot(std::size_t i) const {
  return {.at = base_ + offset_ms_[i] / 1000.0, .seconds = seconds_[i], .rc = rc_[i]};
}

std::vector<RecentResult> RecentRing::in_order() const {
  std::vector<RecentResult> out;
  out.reserve(count_);
  const std::size_t first = (next_ + RING_SIZE - count_) % RING_SIZE;
  for (std::size_t i = 0; i < count_; ++i) out.push_back(_slot((first + i) % RING_SIZE));
  return out;
}

namespace {

// A search for a text in any case of its ASCII letters, made once per query and run over each
// row's name, URL and text as they are: a folded copy of them in every row would cost a million
// endpoints 160 MiB.
struct FoldedHash {
  std::size_t operator()(char c) const { return static_cast<unsigned char>(ascii_lower(c)); }
};
struct FoldedEqual {
  bool operator()(char a, char b) const { return ascii_lower(a) == ascii_lower(b); }
};
class FoldedSearch {
 public:
  explicit FoldedSearch(std::string_view needle)
      : searcher_(needle.begin(), needle.end(), FoldedHash{}, FoldedEqual{}) {}
  bool in(std::string_view text) const {
    return std::search(text.begin(), text.end(), searcher_) != text.end();
  }

 private:
  std::boyer_moore_horspool_searcher<std::string_view::const_iterator, FoldedHash, FoldedEqual>
      searcher_;
};

// The request as a row keeps it: `keys` set over the base, in the base's order, then the
// keys it adds.
Value rebuilt(const Value* base, const Value& keys) {
  Value out = base != nullptr ? *base : Value::object();
  for (auto it = keys.begin(); it != keys.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace

// A row's place in an order: the larger `first` comes first, then the name. Disabled endpoints
// after every status.
double StatusView::first_of(const Row& row, StatusSort sort) {
  switch (sort) {
    case StatusSort::name:
      return 0;
    case StatusSort::response:
      return row.timed ? row.response : -1;  // those without a time last
    case StatusSort::since:
      return row.since;
    case StatusSort::status:
      break;
  }
  return row.disabled ? -1 : status_severity(row.rc);
}

namespace {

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

// At least one shard, since the shard choice takes the hash modulo their number.
StatusView::StatusView(std::size_t shards) : shards_(std::max<std::size_t>(shards, 1)) {}

StatusView::Shard& StatusView::_shard(std::string_view name) {
  return shards_[std::hash<std::string_view>{}(name) % shards_.size()];
}

const StatusView::Shard& StatusView::_shard(std::string_view name) const {
  return shards_[std::hash<std::string_view>{}(name) % shards_.size()];
}

void StatusView::_count(const Row& row, int delta) {
  auto& counter = row.disabled ? disabled_ : counts_[status_index(row.rc)];
  if (delta > 0) {
    counter.fetch_add(1, std::memory_order_relaxed);
  } else {
    counter.fetch_sub(1, std::memory_order_relaxed);
  }
}

void StatusView::Texts::assign(std::string_view name, std::string_view url, std::string_view text) {
  auto bytes = std::make_unique_for_overwrite<char[]>(name.size() + url.size() + text.size());
  char* at = bytes.get();
  for (std::string_view part : {name, url, text}) {
    if (!part.empty()) std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  bytes_ = std::move(bytes);
  name_ = static_cast<std::uint32_t>(name.size());
  url_ = static_cast<std::uint32_t>(url.size());
  text_ = static_cast<std::uint32_t>(text.size());
}

EndpointStatus StatusView::Row::status() const {
  EndpointStatus out{.name = std::string(texts.name()),
                     .url = std::string(texts.url()),
                     .rc = rc,
                     .rc_text = std::string(texts.text()),
                     .since = since,
                     .checked = checked,
                     .disabled = disabled};
  if (scheduled) out.schedule = EndpointSchedule{.interval = interval, .next_due = next_due};
  if (timed) out.response = response;
  return out;
}

void StatusView::Row::set_schedule(const std::optional<EndpointSchedule>& s) {
  if (!s) return;
  scheduled = true;
  interval = s->interval;
  next_due = s->next_due;
}

void StatusView::Row::set_response(const std::optional<double>& r) {
  timed = r.has_value();
  response = r.value_or(0);
}

const StatusView::Row* StatusView::Shard::find(std::string_view name) const {
  auto at = index.find(name);
  return at == index.end() ? nullptr : &rows[*at];
}

StatusView::Row* StatusView::Shard::find(std::string_view name) {
  auto at = index.find(name);
  return at == index.end() ? nullptr : &rows[*at];
}

StatusView::Row& StatusView::Shard::add(std::string_view name, std::string_view url,
                                        std::string_view text) {
  rows.emplace_back().texts.assign(name, url, text);
  index.insert(static_cast<std::uint32_t>(rows.size() - 1));
  return rows.back();
}

void StatusView::record(std::string_view name, std::string_view url, int rc,
                        std::string_view rc_text, std::optional<double> since, double checked,
                        std::optional<EndpointSchedule> schedule, std::optional<double> response) {
  Shard& shard = _shard(name);
  std::lock_guard lock(shard.lock);
  Row* found = shard.find(name);
  const bool added = found == nullptr;
  Row& row = added ? shard.add(name, url, rc_text) : *found;
  if (added) {
    row.since = since.value_or(checked);
  } else {
    _count(row, -1);
    if (since) {
      row.since = *since;
    } else if (row.rc != rc || row.checked == 0) {
      row.since = checked;
    }
    if (row.texts.url() != url || row.texts.text() != rc_text) {
      row.texts.assign(name, url, rc_text);
    }
  }
  // A result means the endpoint is checked: the next pass says again if it is disabled now.
  row.disabled = false;
  row.rc = rc;
  _count(row, +1);
  row.checked = checked;
  row.set_response(response);
  row.pass = pass_.load(std::memory_order_relaxed);
  row.set_schedule(schedule);
  row.ring.push({.at = checked,
                 .seconds = response ? static_cast<float>(*response) : -1.0F,
                 .rc = static_cast<std::int32_t>(rc)});
}

void StatusView::record_request(std::string_view name, const std::vector<std::uint8_t>& packed) {
  const std::uint64_t hash =
      std::hash<std::string_view>{}({reinterpret_cast<const char*>(packed.data()), packed.size()});
  {
    Shard& shard = _shard(name);
    std::lock_guard lock(shard.lock);
    const Row* row = shard.find(name);
    if (row == nullptr || (row->request_hash == hash && !row->request_keys.empty())) return;
  }
  // A changed request is decoded and compared with its profile's first outside the shard's
  // lock: the first sights of a million endpoints do this once each.
  const Value request = Value::from_msgpack(packed, true, false);
  if (!request.is_object()) return;
  const Value* base = nullptr;
  {
    std::lock_guard lock(bases_lock_);
    const auto* profile = request.contains("check_profile") ? &request["check_profile"] : nullptr;
    auto [at, added] = bases_.try_emplace(profile != nullptr ? profile->dump() : std::string());
    if (added) at->second = std::make_unique<const Value>(request);
    base = at->second.get();
  }
  Value keys = Value::object();
  for (auto it = request.begin(); it != request.end(); ++it) {
    auto in_base = base->find(it.key());
    if (in_base == base->end() || *in_base != it.value()) keys[it.key()] = it.value();
  }
  // Kept whole when the base does not give it back (a key of the base left out, another order)
  // or would save little.
  std::vector<std::uint8_t> kept = Value::to_msgpack(keys);
  if (kept.size() * 2 > packed.size() || rebuilt(base, keys) != request) {
    base = nullptr;
    kept = packed;
  }
  Shard& shard = _shard(name);
  std::lock_guard lock(shard.lock);
  Row* row = shard.find(name);
  if (row == nullptr) return;
  row->request_base = base;
  row->request_keys = std::move(kept);
  row->request_hash = hash;
}

void StatusView::begin_pass() { pass_.fetch_add(1, std::memory_order_relaxed); }

void StatusView::seen(std::string_view name, bool disabled, std::string_view url) {
  Shard& shard = _shard(name);
  std::lock_guard lock(shard.lock);
  Row* row = shard.find(name);
  if (row == nullptr) {
    // Not checked yet: its first result adds it.
    if (!disabled) return;
    row = &shard.add(name, url, {});
    row->disabled = true;
    _count(*row, +1);
  }
  row->pass = pass_.load(std::memory_order_relaxed);
  if (row->disabled != disabled) {
    _count(*row, -1);
    row->disabled = disabled;
    _count(*row, +1);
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
      _count(shard.rows[i], -1);
      // Out of the index while each name is still in its place: the index hashes the rows.
      shard.index.erase(static_cast<std::uint32_t>(i));
      const std::size_t last = shard.rows.size() - 1;
      if (i != last) {
        shard.index.erase(static_cast<std::uint32_t>(last));
        shard.rows[i] = std::move(shard.rows[last]);
        shard.rows.pop_back();
        shard.index.insert(static_cast<std::uint32_t>(i));
      } else {
        shard.rows.pop_back();
      }
    }
  }
}

bool StatusView::keep(std::string_view name, int rc, double checked,
                      std::optional<EndpointSchedule> schedule, int result_rc,
                      std::optional<double> response) {
  Shard& shard = _shard(name);
  std::lock_guard lock(shard.lock);
  Row* row = shard.find(name);
  if (row == nullptr) return false;
  if (row->rc != rc) return false;
  row->checked = checked;
  row->set_response(response);
  row->pass = pass_.load(std::memory_order_relaxed);
  row->set_schedule(schedule);
  row->ring.push({.at = checked,
                  .seconds = response ? static_cast<float>(*response) : -1.0F,
                  .rc = static_cast<std::int32_t>(result_rc)});
  return true;
}

StatusAnswer StatusView::query(const StatusQuery& query) const {
  StatusAnswer out;
  out.counts = counts();
  out.disabled = disabled();
  // A line end never matches, as no row's name, URL or text is searched across its end.
  if (query.q.find('\n') != std::string::npos) return out;
  const FoldedSearch search(query.q);
  // Only the rows that can still make the cut are kept: the first `offset + limit` so far, as a
  // heap whose top is the last of them.
  const std::size_t keep = query.limit == 0 ? 0 : query.offset + query.limit;
  std::vector<SortKey> kept;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    for (const Row& row : shard.rows) {
      if (query.status) {
        if (*query.status == STATUS_DISABLED) {
          if (!row.disabled) continue;
        } else if (row.disabled || status_index(row.rc) != *query.status) {
          continue;
        }
      }
      const std::string_view name = row.texts.name();
      if (!query.q.empty() && !search.in(name) && !search.in(row.texts.url()) &&
          !search.in(row.texts.text())) {
        continue;
      }
      ++out.matched;
      if (keep == 0) continue;
      const double first = first_of(row, query.sort);
      if (kept.size() < keep) {
        kept.push_back({first, std::string(name)});
        std::push_heap(kept.begin(), kept.end(), key_before);
      } else if (before(first, name, kept.front().first, kept.front().name)) {
        std::pop_heap(kept.begin(), kept.end(), key_before);
        kept.back().first = first;
        kept.back().name.assign(name);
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
    const Row* row = shard.find(kept[i].name);
    if (row == nullptr) continue;
    out.rows.push_back(row->status());
    if (query.recent) out.rows.back().recent = row->ring.in_order();
  }
  return out;
}

std::optional<EndpointDetail> StatusView::find(std::string_view name) const {
  const Value* base = nullptr;
  std::vector<std::uint8_t> keys;
  EndpointDetail out;
  {
    const Shard& shard = _shard(name);
    std::lock_guard lock(shard.lock);
    const Row* row = shard.find(name);
    if (row == nullptr) return std::nullopt;
    out.status = row->status();
    out.status.recent = row->ring.in_order();
    base = row->request_base;
    keys = row->request_keys;
  }
  if (!keys.empty()) {
    Value set = Value::from_msgpack(keys, true, false);
    if (set.is_object()) out.request = rebuilt(base, set);
  }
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

/*
 * Opens the two Redis stores for the command line tools, reads check store records in bulk and
 * collects the outcome of batched writes for the operator. Reading takes two steps:
 * list_check_store gathers the names, and read_records fetches them group by group. A record that
 * cannot be decoded is kept with its error, while a RedisError ends the whole read.
 */
#include "ctl_store.h"

#include <iostream>

#include "common/errors.h"
#include "common/logging.h"
#include "store/serializer.h"

namespace zelkor::ctl {

std::unique_ptr<RedisStore> open_check_store(const DaemonSettings& settings) {
  const auto& cs = settings.check_store;
  return std::make_unique<RedisStore>(RedisStoreOptions{.host = cs.host,
                                                        .port = cs.port,
                                                        .prefix = cs.prefix,
                                                        .serializer = json_serializer(),
                                                        .reach_masters = true});
}

// No serializer is named, so state records use the default of RedisStoreOptions, unlike the JSON
// of the check store.
std::unique_ptr<RedisStore> open_state_store(const DaemonSettings& settings) {
  const auto& st = settings.state_store;
  return std::make_unique<RedisStore>(RedisStoreOptions{
      .host = st.host, .port = st.port, .prefix = st.prefix, .reach_masters = true});
}

namespace {
// Results keep the order of names. An entry with neither value nor error is a record that was not
// there.
std::vector<ReviewRecord> read_group(RedisStore& store, const std::vector<std::string>& names) {
  auto reads = store.get_many(names);
  std::vector<ReviewRecord> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    out[i].name = names[i];
    if (reads[i].error) {
      try {
        // Rethrowing is how the type behind the stored exception is told apart.
        std::rethrow_exception(reads[i].error);
      } catch (const RedisError&) {
        throw;
      } catch (const std::exception& e) {
        out[i].error = e.what();
      }
      continue;
    }
    out[i].value = std::move(reads[i].value);
  }
  return out;
}
}  // namespace

StoreNames list_check_store(RedisStore& store) {
  StoreNames out;
  out.profiles = store.keys("profile");
  out.endpoints = store.keys("endpoint");
  return out;
}

StoreRecords read_records(RedisStore& store, const StoreNames& names) {
  StoreRecords out;
  out.profiles = read_group(store, names.profiles);
  out.endpoints = read_group(store, names.endpoints);
  return out;
}

// May be called once per batch: the lists grow across calls and first_error keeps the earliest
// message, but the result speaks for this batch only.
bool WriteReport::add(std::span<const std::string> names, const std::vector<StoreWrite>& outcomes) {
  bool ok = true;
  for (std::size_t i = 0; i < names.size() && i < outcomes.size(); ++i) {
    const auto& w = outcomes[i];
    if (w.done) {
      done.push_back(names[i]);
      continue;
    }
    ok = false;
    (w.unanswered ? unconfirmed : refused).push_back(names[i]);
    if (first_error.empty()) {
      try {
        std::rethrow_exception(w.error);
      } catch (const std::exception& e) {
        first_error = e.what();
      } catch (...) {
        first_error = "unknown error";
      }
    }
  }
  return ok;
}

// Names in untouched share the wording of refused ones, since neither were changed.
void WriteReport::print(const std::string& done_word, const std::string& not_done_word,
                        const std::vector<std::string>& untouched) const {
  for (const auto& n : done) std::cout << done_word << ": " << escape_text(n) << '\n';
  for (const auto& n : unconfirmed) std::cout << "not confirmed: " << escape_text(n) << '\n';
  for (const auto& n : refused) std::cout << not_done_word << ": " << escape_text(n) << '\n';
  for (const auto& n : untouched) std::cout << not_done_word << ": " << escape_text(n) << '\n';
  std::cout.flush();
}

std::string group_of(const std::string& name) {
  auto colon = name.find(':');
  return colon == std::string::npos ? std::string() : name.substr(0, colon);
}

// Splits at the first colon only: "endpoint:shop:eu" gives "shop:eu", and group_of gives
// "endpoint". Without a colon the whole name is returned here and group_of is empty.
std::string rest_of(const std::string& name) {
  auto colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

}  // namespace zelkor::ctl

// A stored state record: any bytes through the state store's decoder, then the state tracker's
// operations on whatever came out. A record that is not a state record counts as untracked
// ("That object id is not being tracked"), never as a crash or another kind of error; a value the
// decoder accepts encodes to bytes that decode to the same value, and reading it but for its data
// and writing it back gives those bytes too.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/errors.h"
#include "store/serializer.h"
#include "store/statetracker.h"
#include "store/store_dictionary.h"
#include "support/fake_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkor;
  const auto codec = default_serializer();
  Value v;
  try {
    v = codec->decode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const SerializerError&) {
    return 0;
  }
  const std::string once = codec->encode(v);
  if (codec->encode(codec->decode(once)) != once) std::abort();
  // Read but for its data, which stays in its bytes where it can: written back the same.
  const auto part =
      codec->decode_but(std::string_view(reinterpret_cast<const char*>(data), size), "data");
  if (codec->encode_with(part, "data") != once) std::abort();

  auto store = std::make_shared<DictionaryStore>();
  store->set("endpoint:x", v);
  static const auto clock = std::make_shared<test::FakeClock>();
  StateTracker tracker({.state_backend = store, .clock = clock});
  if (!tracker.exists("endpoint:x")) std::abort();
  auto untracked = [](auto&& op) {
    try {
      op();
    } catch (const InvalidArgument& e) {
      if (std::string_view(e.what()) != "That object id is not being tracked") std::abort();
    }
  };
  untracked([&] { tracker.current_state("endpoint:x"); });
  untracked([&] { tracker.current_duration("endpoint:x"); });
  untracked([&] { tracker.last_touched_duration("endpoint:x"); });
  untracked([&] { tracker.get_data("endpoint:x"); });
  untracked([&] {
    const Value state = 2;
    tracker.update("endpoint:x", state, Value{{"rc", 2}});
    // An update that went through leaves a record the tracker reads back.
    if (tracker.current_state("endpoint:x") != state) std::abort();
  });
  untracked([&] { tracker.set_data("endpoint:x", Value::array()); });
  return 0;
}

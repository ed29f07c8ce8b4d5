/*
 * Decides whether an observed state is taken now or counted further, and converts the count to and
 * from its stored record.
 */
#include "store/confirm_step.h"

namespace zelkor {

ConfirmStep confirm_step(const Value* stored, const Value& observed,
                         const std::optional<PendingState>& pending, int confirm) {
  // The null test must come before the comparison. Taking the state leaves pending empty, which
  // drops any count.
  if (stored == nullptr || *stored == observed || confirm <= 1) return {.take = true};
  // With confirm 3, a new state gives 1, then 2, and is taken at 3.
  const int seen = pending && pending->state == observed ? pending->seen + 1 : 1;
  if (seen >= confirm) return {.take = true};
  return {.take = false, .pending = PendingState{observed, seen, confirm}};
}

std::string pending_name(std::string_view objid) {
  const auto colon = objid.find(':');
  const std::string_view rest = colon == std::string_view::npos ? objid : objid.substr(colon + 1);
  std::string out = "pending:";
  out.append(rest);
  return out;
}

Value pending_record(const PendingState& pending) {
  Value rec = object_with_room(3);
  rec["state"] = pending.state;
  rec["seen"] = pending.seen;
  rec["of"] = pending.of;
  return rec;
}

std::optional<PendingState> read_pending(const Value& record) {
  if (!record.is_object()) return std::nullopt;
  const auto state = record.find("state");
  const auto seen = record.find("seen");
  const auto of = record.find("of");
  if (state == record.end() || seen == record.end() || of == record.end()) return std::nullopt;
  if (!seen->is_number_integer() || !of->is_number_integer()) return std::nullopt;
  const auto s = seen->get<std::int64_t>();
  const auto o = of->get<std::int64_t>();
  // Bounds are checked before narrowing to int, and they keep seen + 1 in confirm_step from
  // overflowing.
  if (s < 1 || o < 1 || s > 1000 || o > 1000) return std::nullopt;
  return PendingState{*state, static_cast<int>(s), static_cast<int>(o)};
}

}  // namespace zelkor

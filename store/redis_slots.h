#pragma once
// Redis Cluster key hashing: which of the 16384 hash slots a key lives in. The slot is
// CRC16-XMODEM of the key mod 16384, or of its hash tag when it has one: the bytes between the
// first "{" and the first "}" after it, provided there is at least one. Pure functions; any thread.

#include <cstdint>
#include <string_view>

namespace zelkor {

inline constexpr int REDIS_SLOTS = 16384;

// CRC16 with polynomial 0x1021, initial value 0, no reflection (the XMODEM variant).
std::uint16_t crc16_xmodem(std::string_view bytes);

// The hash slot of a key, 0 to REDIS_SLOTS - 1. Keys are bytes; nothing is decoded.
int redis_key_slot(std::string_view key);

}  // namespace zelkor

#pragma once
// The error types of the daemon. Fixed messages travel in what(), so tests compare them exactly.
// - InvalidArgument: records or arguments that cannot be used, tracker misuse, a rejected write.
// - MissingEntry: a name not stored in the in-memory store, or a key a record lacks.
// - RedisReplyError: the server answered with an error reply (its text is the message).
// - RedisConnectionError: the connection itself failed (refused, lost, timed out).

#include <stdexcept>
#include <string>

namespace zelkor {

class InvalidArgument : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class MissingEntry : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class RedisError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RedisReplyError : public RedisError {
 public:
  using RedisError::RedisError;
};

class RedisConnectionError : public RedisError {
 public:
  using RedisError::RedisError;
};

}  // namespace zelkor

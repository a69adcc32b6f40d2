// The desktop keyring as a home for the data-protection key: the Secret
// Service of the session bus, asked only when a service already owns its name
// (it is never started for us) and given a bounded time to answer.
#pragma once

#include <chrono>
#include <string>

namespace tavio::platform::keyring {

// How long the keyring may take to answer one look-up or store (shortened in
// test builds through clock::scaled).
inline constexpr std::chrono::milliseconds kAnswerLimit{2000};

enum class State {
  Key,          // the key is in `key`
  Missing,      // the keyring answered and holds no key
  Unavailable,  // no keyring on the session bus, or none answered in time
};

struct Answer {
  State state = State::Unavailable;
  std::string key;  // raw key bytes; the caller wipes them
};

// The key kept in the keyring. With create set, a keyring that holds none is
// given a new random key of keyBytes bytes.
Answer loadKey(bool create, size_t keyBytes);

}  // namespace tavio::platform::keyring

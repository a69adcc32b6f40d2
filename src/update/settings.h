// Where the self-update of one application object stages and installs, and
// its waits. Kept per application object (app.state<update::UpdateSettings>());
// the program leaves every field at its default, tests point them at
// temporary folders before the first update call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "update/download.h"

namespace tavio::update {

inline constexpr std::chrono::milliseconds kQuitDelay{300};

struct UpdateSettings {
  // The installed program to replace; empty: the running program file.
  std::filesystem::path program;
  // The staging folder; empty: "updates" in TavioAIDrama in the user's cache folder.
  std::filesystem::path updateDir;
  std::uint64_t maxPackageBytes = kMaxPackageBytes;
  std::chrono::milliseconds quitDelay = kQuitDelay;  // nominal (scaled in tests)
  // The release hosts; nullopt: those the program was built with.
  std::optional<ReleaseHosts> hosts;
};

}  // namespace tavio::update

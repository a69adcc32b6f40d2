// Pieces shared by the task repository's source files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "store/task_repo.h"

namespace tavio::store::taskdetail {

// A named point inside a task operation (kill-and-reopen tests stop the
// process here).
inline void faultPoint(const char* point) { fault::reach(point); }

inline constexpr std::string_view kActive = "('pending','running','retry_wait')";

// Kinds and categories that the guards and the recovery name.
inline constexpr std::string_view KindComposeNormalized = "compose_normalized";
inline constexpr std::string_view KindNormalizeSegment = "normalize_segment";
inline constexpr std::string_view KindExtractLastFrame = "extract_last_frame";
inline constexpr std::string_view KindCloneShotVideo = "clone_shot_video";
inline constexpr std::string_view KindCloneCompose = "clone_compose";
inline constexpr std::string_view KindVideoReplacement = "video_replacement";
inline constexpr std::string_view CategoryLongVideo = "long-video";
inline constexpr std::string_view CategoryVideoClone = "video-clone";
inline constexpr std::string_view ProviderLocal = "local";

inline bool isCloneKind(std::string_view kind) { return kind == KindCloneShotVideo || kind == KindCloneCompose; }

// Inserts the tasks of a graph (every entry set) and their dependency rows
// inside tx. Defaults: empty Status → "pending", empty documents → "{}",
// MaxAttempts ≤ 0 → 1. `firstInserted`, when given, names the fault point
// reached after the first task's rows.
Status insertTaskGraph(Tx& tx, const std::vector<TaskSpec>& specs, const char* firstInserted = nullptr);

// "SELECT <task columns> FROM tasks " + rest.
std::string selectTasks(std::string_view rest);

// The time as the store writes it: UTC, whole seconds.
timefmt::TimePoint storeTime(timefmt::TimePoint t);

}  // namespace tavio::store::taskdetail

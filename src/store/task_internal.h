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

// The condition and order of Claim: the oldest task (created_at, then rowid)
// that is pending, or retry_wait and due (parameter 1: now), with attempts
// left and every dependency succeeded. It reads the tasks through the partial
// index of waiting tasks, which holds them in claim order, so that the first
// claimable row ends the search however long the queue and the history grow.
// The leading status term is what lets that index serve; the rest decides.
inline constexpr std::string_view kClaimQuery =
    "INDEXED BY idx_tasks_claim_queue WHERE status IN ('pending','retry_wait') AND (status = 'pending' OR "
    "(status = 'retry_wait' AND (next_attempt_at IS NULL OR next_attempt_at <= ?))) AND attempt < max_attempts "
    "AND NOT EXISTS (SELECT 1 FROM task_dependencies d LEFT JOIN tasks dt ON dt.id = d.depends_on_task_id "
    "WHERE d.task_id = tasks.id AND (dt.status IS NULL OR dt.status <> 'succeeded')) ORDER BY created_at, rowid "
    "LIMIT 1";

// "SELECT <task columns> FROM tasks " + rest.
std::string selectTasks(std::string_view rest);

// The time as the store writes it: UTC, whole seconds.
timefmt::TimePoint storeTime(timefmt::TimePoint t);

}  // namespace tavio::store::taskdetail

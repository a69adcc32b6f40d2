// The two model steps of a video clone: the analysis (contact sheets and the
// shot list to the vision model, a breakdown back) and the rewrite (the
// breakdown and the shot list to the text model, a new video shot by shot
// back), with the tolerant readers of their answers and the strict check of
// a rewrite the user edited.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "aiclient/generator.h"
#include "cloneai/shots.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "store/clone_repo.h"

namespace tavio::cloneai {

inline constexpr std::size_t kMaxAnswerBytes = 1'048'576;
inline constexpr std::string_view MsgAnswerEmpty = "模型结果为空或过长";
inline constexpr std::string_view MsgAnswerShape = "模型结果不符合约定格式，请重试";

// The first JSON value of a model answer (a JSON document, or a text holding
// one), checked for size; the shape errors are the caller's.
Result<Json> answerValue(const Json& answer);

// Compact JSON with "<", ">" and "&" (and U+2028, U+2029) written as Unicode
// escapes, as the prompts carry it.
std::string promptJSON(const Json& v);

// The analysis prompt for the shots and the shot numbers of each sheet.
std::string analysisPrompt(const std::vector<Shot>& shots, const Source& src,
                           const std::vector<std::vector<int>>& sheetNumbers);
// The rewrite prompt for the shots (with the scene and role of their notes).
std::string rewritePrompt(const std::vector<Shot>& shots, const store::CloneAnalysis& analysis,
                          std::string_view idea, bool portrait);

// The breakdown of the answer: texts trimmed and cut, beats kept only while
// they advance within the shots, exactly one note per shot in shot order.
Result<store::CloneAnalysis> parseAnalysis(const Json& answer, const std::vector<Shot>& shots);
// The new video of the answer: one new shot per source shot in shot order, a
// missing one keeping its footage with its own lines.
Result<store::CloneRewrite> parseRewrite(const Json& answer, const std::vector<Shot>& shots, std::string_view idea);

Result<store::CloneAnalysis> Analyze(const Context& ctx, const aiclient::Generate& generate,
                                     const std::vector<Shot>& shots, const std::vector<std::string>& sheetImages,
                                     const Source& src, const std::vector<std::vector<int>>& sheetNumbers);
// Of the source only `portrait` is used. The revision is left 0.
Result<store::CloneRewrite> Rewrite(const Context& ctx, const aiclient::Generate& generate,
                                    const std::vector<Shot>& shots, const store::CloneAnalysis* analysis,
                                    std::string_view idea, const Source& src);
// A rewrite as the user saves it: refused, not cut, when a text is too long
// or its shots are not the current ones in order.
Status CheckRewrite(const store::CloneRewrite* rewrite, const std::vector<Shot>& shots);

}  // namespace tavio::cloneai

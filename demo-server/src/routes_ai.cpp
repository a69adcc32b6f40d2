// AI tasks: text and vision answers, image generation, video submission and
// task status.
#include <thread>

#include "answers.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/utf8.h"
#include "model_client.h"
#include "png.h"
#include "service.h"

namespace tavio::demo {

namespace {

// Bounds for this file's requests: the prompt bound is for text and vision calls, while image and
// video prompts are held to 20000. The frame bound is for the first frame of a video, and is
// smaller than the one for reference pictures.
constexpr size_t kMaxPromptBytes = 2u << 20;
constexpr size_t kMaxImages = 16;
constexpr size_t kMaxImageBytes = 6u << 20;
constexpr size_t kMaxFrameBytes = 1u << 20;

std::string upperHex(size_t bytes) {
  std::string h = randomHex(bytes);
  // The cast to unsigned char matters: toupper on a negative char is undefined.
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

std::string newTaskNo() { return "AIT-" + upperHex(16); }

bool inProgress(const std::string& s) { return s == "queued" || s == "running"; }

// The bytes of a "data:image/<png|jpeg>;base64,..." address whose content is
// of the named type; nullopt for anything else.
std::optional<std::string> imageFromDataURL(const std::string& url, bool jpegOnly, size_t maxBytes) {
  std::string_view u = url;
  std::string_view kind;
  if (u.substr(0, 23) == "data:image/jpeg;base64,") kind = "jpeg";
  else if (!jpegOnly && u.substr(0, 22) == "data:image/png;base64,") kind = "png";
  else return std::nullopt;
  // The JPEG prefix is 23 characters long and the PNG one 22, so the rest is pure base64.
  std::string_view b64 = u.substr(kind == "jpeg" ? 23 : 22);
  // A cheap bound before decoding: every 3 bytes take 4 characters, plus one group for the
  // remainder. For a 1 MiB limit that is (349525 + 1) * 4 = 1398104 characters, which can still
  // decode to 2 bytes too many, so the exact size is checked again below.
  if (b64.size() > (maxBytes / 3 + 1) * 4) return std::nullopt;
  auto bytes = crypto::base64Decode(b64);
  if (!bytes || bytes->empty() || bytes->size() > maxBytes) return std::nullopt;
  // The content must begin with the signature of the type named in the prefix; rfind with position
  // 0 tests just the start of the bytes.
  bool ok = kind == "jpeg" ? bytes->rfind("\xFF\xD8\xFF", 0) == 0 : bytes->rfind("\x89PNG\r\n\x1a\n", 0) == 0;
  if (!ok) return std::nullopt;
  return bytes;
}

// A task that the prompt asks to fail: "[demo-fail:CODE]".
std::string plannedFailure(std::string_view prompt) {
  auto p = prompt.find("[demo-fail:");
  if (p == std::string_view::npos) return {};
  auto end = prompt.find(']', p);
  if (end == std::string_view::npos) return {};
  // The marker "[demo-fail:" is 11 characters long, so the code is what lies between it and the
  // next bracket: "[demo-fail:PROVIDER_TIMEOUT]" gives PROVIDER_TIMEOUT. An empty code, one over
  // 40 characters, or one with anything but capitals and underscores counts as no marker, and the
  // task runs normally.
  std::string code(prompt.substr(p + 11, end - p - 11));
  if (code.empty() || code.size() > 40) return {};
  for (char c : code)
    if (!(std::isupper(static_cast<unsigned char>(c)) || c == '_')) return {};
  return code;
}

std::string failureMessage(const std::string& code) {
  if (code == "CONTENT_REJECTED") return "内容未通过审核，请更换素材或描述后重试";
  if (code == "PROVIDER_RATE_LIMITED") return "生成服务繁忙，请稍后重试";
  if (code == "PROVIDER_TIMEOUT") return "生成超时，请重新生成";
  if (code == "RENDER_FAILED") return "演示视频生成失败，请重新生成";
  // Any other code a prompt may name ends up here; the code itself still reaches the client as
  // error_code.
  return "演示服务按提示词的要求模拟了一次失败";
}

std::pair<int, int> pictureSize(std::string_view prompt) {
  // The wide ratio is looked for first, so a prompt naming both gives 768 by 432; one naming
  // neither gives a square.
  if (prompt.find("画面比例 16:9") != std::string_view::npos) return {768, 432};
  if (prompt.find("画面比例 9:16") != std::string_view::npos) return {432, 768};
  return {512, 512};
}

std::string digestOf(const std::string& endpoint, const Json& body) {
  // The endpoint is hashed along with the body, so equal bodies sent to two endpoints differ.
  // Sorting first keeps the order of members from making a retry look like another request.
  return crypto::sha256Hex(endpoint + "\n" + json::encode(json::sorted(body)));
}

}  // namespace

std::string Service::idempotencyKey(const Call& c) const { return c.req.get_header_value("Idempotency-Key"); }

// An empty optional means either that the request has no key or that its key is not recorded yet;
// callers go on to make a task in both cases. Records are looked up by caller, endpoint and key
// together, so one key may serve on two endpoints.
ApiResult<std::optional<Idempotency>> Service::findIdempotent(const Call& c, const std::string& endpoint) {
  std::string key = idempotencyKey(c);
  if (key.empty()) return std::optional<Idempotency>();
  if (key.size() > 200) return apiFail(400, "IDEMPOTENCY_KEY_INVALID", "幂等键过长");
  auto rec = store_->idempotency(c.caller.id(), endpoint, key);
  if (!rec) return std::unexpected(internalError(rec.error()));
  return *rec;
}

ApiResult<Task> Service::ownTask(const Caller& caller, const std::string& taskNo) {
  auto t = store_->task(taskNo);
  if (!t) return std::unexpected(internalError(t.error()));
  // Another user's task reads exactly like a missing one.
  if (!*t || (*t)->userId != caller.id()) return apiFail(404, "TASK_NOT_FOUND", "任务不存在");
  return **t;
}

std::string Service::videoURL(const std::string& taskNo) {
  std::int64_t exp = unixNow() + kSignedURLSeconds;
  // The signature covers the task number and the expiry, so changing either in the address breaks
  // it. The address is not stored: each call signs a new one that lasts kSignedURLSeconds from
  // now.
  std::string sig = sign(urlKey(), format("video:%s:%d", taskNo, exp));
  return format("%s/media/videos/%s.mp4?exp=%d&sig=%s", publicTLSBase(), taskNo, exp, sig);
}

Json Service::createData(const Task& t, bool idempotent) {
  Json d = {{"task_no", t.taskNo}, {"operation", t.operation}, {"status", t.status}};
  // Zero progress is left out here, whereas taskData sends it always.
  if (t.progress) d["progress"] = t.progress;
  if (idempotent) d["idempotent"] = true;
  if (!t.result.empty()) {
    auto r = json::parse(t.result);
    if (r) {
      d["result"] = *r;
      // A risk check repeats its findings beside the result, with an empty list when the result
      // has none.
      if (t.kind == "risk") {
        d["findings"] = r->value("findings", Json::array());
        d["rewritten_script"] = "";
      }
    }
  }
  d["simulation"] = false;
  d["provider"] = t.provider;
  d["notice"] = t.provider == kProvider ? "本结果由本机演示服务生成" : "本结果由客户测试模型生成";
  return d;
}

Json Service::taskData(const Task& t) {
  Json d = {{"task_no", t.taskNo}, {"operation", t.operation}, {"status", t.status}, {"progress", t.progress}};
  if (t.status == "succeeded") {
    if (!t.result.empty())
      if (auto r = json::parse(t.result)) d["result"] = *r;
    // A picture is named by a path on this API, without a signature; a video gets an absolute
    // signed address that expires.
    if (t.kind == "image")
      d["assets"] = Json::array({{{"url", "/api/v1/ai/tasks/" + t.taskNo + "/image"},
                                  {"mime", "image/png"},
                                  {"actual_size", t.mediaSize},
                                  {"sha256", t.mediaSha256}}});
    else if (t.kind == "video" || t.kind == "edit")
      d["assets"] = Json::array({{{"url", videoURL(t.taskNo)},
                                  {"mime", "video/mp4"},
                                  {"actual_size", t.mediaSize},
                                  {"sha256", t.mediaSha256}}});
  }
  // For image and video tasks errorCode may be filled from creation on with a failure the prompt
  // asked for, so it is shown here only once the task has failed.
  if (t.status == "failed") {
    d["error_code"] = t.errorCode;
    d["error_message"] = t.errorMessage;
  }
  d["simulation"] = false;
  d["provider"] = t.provider;
  return d;
}

// One status read of an image or video task: queued -> running -> an end
// state once the media is ready and enough reads were made.
ApiResult<Task> Service::advance(Task t) {
  if (!inProgress(t.status) || (t.kind != "image" && t.kind != "video" && t.kind != "edit")) return t;
  // Until the task ends, errorCode holds the failure planned at creation, or nothing. It is copied
  // before a render failure can overwrite it.
  const std::string planned = t.errorCode;
  std::string status = "running";
  // A video climbs with its reads and stops at 90 while it waits: 1 read gives 30, 2 give 50, 4 or
  // more give 90. A picture stays at 50 until its end.
  int progress = t.kind == "image" ? 50 : std::min(90, 10 + 20 * t.polls);
  // A failed render ends the task at once, without waiting for demoPolls, and replaces any planned
  // code.
  if (t.render == "failed") {
    status = "failed";
    t.errorCode = "RENDER_FAILED";
  } else if ((t.kind == "image" || t.render == "done") && t.polls >= cfg_.demoPolls) {
    // The media is ready and enough reads were made; a planned code now turns the outcome into a
    // failure.
    status = planned.empty() ? "succeeded" : "failed";
  }
  if (status == "succeeded") progress = 100;
  if (status == "failed") t.errorMessage = failureMessage(t.errorCode);
  // Nothing is written when the read changed nothing, as when a video waits at 90 for its render.
  if (status != t.status || progress != t.progress) {
    t.status = status;
    t.progress = progress;
    if (auto st = store_->updateTask(t); !st) return std::unexpected(internalError(st.error()));
  }
  return t;
}

ApiResult<Json> Service::taskStatus(Call& c) {
  std::string taskNo = utf8::trim(c.req.matches[1].str());
  // Ownership is checked before the read is counted, so a stranger's request cannot move the task
  // forward.
  TRY(Task t, ownTask(c.caller, taskNo));
  if (inProgress(t.status)) {
    auto counted = store_->countPoll(taskNo);
    if (!counted || !*counted) return std::unexpected(internalError(counted ? Error("task vanished") : counted.error()));
    // Works on the row that countPoll gave back, not on the one read above, whose count is out of
    // date. Ended tasks skip this and are reported as they stand.
    TRY(t, advance(**counted));
  }
  return taskData(t);
}

ApiResult<Json> Service::generateResult(const std::string& projectType, const std::string& task,
                                        const std::string& prompt, const std::vector<std::string>& images) {
  if (cfg_.configuredModel) {
    // Dereferenced without a check: the caller must first have found the matching capability
    // usable, "text" without pictures and "vision" with them, as textTask does. That check refuses
    // when the endpoint is missing.
    const ModelEndpoint& m = images.empty() ? *cfg_.textModel : *cfg_.visionModel;
    return callModel(m, prompt, images, cfg_.modelTimeoutSeconds, cfg_.modelCAFile);
  }
  auto r = demoAnswer(projectType, task, prompt, images.size());
  if (!r) return apiFail(422, "PROMPT_UNRECOGNISED", r.error().message());
  return *r;
}

// Answers within the request: the result is generated first and the task is then stored as already
// succeeded, so it needs neither the worker nor status reads.
ApiResult<Json> Service::textTask(Call& c, bool risk) {
  TRY(auto task, bodyString(c.body, "task", true, 64));
  TRY(auto prompt, bodyString(c.body, "prompt", true, kMaxPromptBytes));
  TRY(auto projectType, bodyString(c.body, "project_type", true, 64));
  if (!knownProjectType(projectType)) return apiFail(400, "PROJECT_TYPE_INVALID", "不支持的项目类型");
  std::vector<std::string> images;
  if (auto it = c.body.find("images"); it != c.body.end() && !it->is_null()) {
    if (!it->is_array() || it->size() > kMaxImages) return apiFail(400, "IMAGES_INVALID", "参考图片数量或格式无效");
    for (const Json& img : *it) {
      // Decoding serves just to validate the picture; the data address itself is what is passed
      // on.
      if (!img.is_string() || !imageFromDataURL(img.get<std::string>(), false, kMaxImageBytes))
        return apiFail(400, "IMAGES_INVALID", "参考图片格式无效，仅支持 PNG 或 JPEG");
      images.push_back(img.get<std::string>());
    }
  }
  const std::string endpoint = risk ? "risk" : "script";
  const std::string digest = digestOf(endpoint, c.body);
  // Looked up before the capability check and the delay, so a repeat gets its stored answer even
  // if the capability has since been closed, and no second model call is made.
  TRY(auto prior, findIdempotent(c, endpoint));
  if (prior) {
    if (prior->requestDigest != digest) return apiFail(409, "IDEMPOTENCY_CONFLICT", "同一幂等键对应了不同的请求");
    TRY(Task t, ownTask(c.caller, prior->ref));
    return createData(t, true);
  }
  const std::string cap = images.empty() ? "text" : "vision";
  if (!capabilityUsable(cap)) return std::unexpected(capabilityRefusal(cap));
  if (cfg_.aiDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.aiDelayMs));
  // A failure returns before anything is stored, so the key stays free and a retry generates anew.
  TRY(Json result, generateResult(projectType, task, prompt, images));

  Task t;
  t.taskNo = newTaskNo();
  t.userId = c.caller.id();
  t.kind = risk ? "risk" : "script";
  t.operation = risk ? "RISK_CHECK" : "SCRIPT_GENERATE";
  t.projectType = projectType;
  t.status = "succeeded";
  t.progress = 100;
  t.result = json::encode(result);
  t.render = "none";
  t.provider = cfg_.configuredModel ? "configured-model" : kProvider;
  if (auto st = store_->insertTask(t); !st) return std::unexpected(internalError(st.error()));
  // The key is recorded after the task, so it never points to a task not yet stored. Two equal
  // requests side by side may both miss the lookup above and both generate; the key then decides
  // whose answer both receive.
  if (std::string key = idempotencyKey(c); !key.empty()) {
    auto won = store_->putIdempotency(t.userId, endpoint, key, {digest, t.taskNo});
    if (!won) return std::unexpected(internalError(won.error()));
    if (!*won) {  // a concurrent twin stored its answer first: answer that one
      TRY(auto twin, findIdempotent(c, endpoint));
      if (twin) {
        TRY(Task first, ownTask(c.caller, twin->ref));
        return createData(first, true);
      }
    }
  }
  return createData(t, false);
}

ApiResult<Json> Service::imageGenerate(Call& c) {
  TRY(auto prompt, bodyString(c.body, "prompt", true, 20000));
  TRY(auto projectType, bodyString(c.body, "project_type", false, 64));
  if (projectType.empty()) projectType = "GENERAL";
  if (!knownProjectType(projectType)) return apiFail(400, "PROJECT_TYPE_INVALID", "不支持的项目类型");
  if (auto it = c.body.find("image_data_urls"); it != c.body.end() && !it->is_null()) {
    if (!it->is_array() || it->size() > 6) return apiFail(400, "IMAGES_INVALID", "参考图最多 6 张");
    for (const Json& img : *it)
      if (!img.is_string() || !imageFromDataURL(img.get<std::string>(), false, kMaxImageBytes))
        return apiFail(400, "IMAGES_INVALID", "参考图片格式无效，仅支持 PNG 或 JPEG");
  }
  // Refused outright, with no task made, unlike "[demo-fail:...]", which makes a task that fails
  // on a later status read.
  if (prompt.find("[demo-reject]") != std::string::npos)
    return apiFail(422, "CONTENT_REJECTED", "提示词未通过内容审核，请修改后重试");
  const std::string digest = digestOf("image", c.body);
  TRY(auto prior, findIdempotent(c, "image"));
  if (prior) {
    if (prior->requestDigest != digest) return apiFail(409, "IDEMPOTENCY_CONFLICT", "同一幂等键对应了不同的请求");
    TRY(Task t, ownTask(c.caller, prior->ref));
    return createData(t, true);
  }

  Task t;
  t.taskNo = newTaskNo();
  auto [w, h] = pictureSize(prompt);
  // Drawn from the size and prompt alone; reference pictures are validated and count in the
  // digest. The file is written before the task is inserted, so a stored task has its picture.
  std::string png = renderPicture(w, h, prompt);
  if (auto st = files::writeAtomic(paths_.image(t.taskNo), png, {.mode = 0600, .fsync = false}); !st)
    return std::unexpected(internalError(st.error()));
  t.userId = c.caller.id();
  t.kind = "image";
  t.operation = "IMAGE_GENERATE";
  t.projectType = projectType;
  // Queued although the picture exists: advance ends the task after demoPolls reads. With render
  // set to "done", the worker has nothing to do for it.
  t.status = "queued";
  t.prompt = prompt;
  t.result = json::encode(Json{{"width", w}, {"height", h}});
  t.errorCode = plannedFailure(prompt);
  t.mediaSize = static_cast<std::int64_t>(png.size());
  t.mediaSha256 = crypto::sha256Hex(png);
  t.render = "done";
  t.provider = kProvider;
  if (auto st = store_->insertTask(t); !st) return std::unexpected(internalError(st.error()));
  if (std::string key = idempotencyKey(c); !key.empty()) {
    auto won = store_->putIdempotency(t.userId, "image", key, {digest, t.taskNo});
    if (!won) return std::unexpected(internalError(won.error()));
    if (!*won) {
      TRY(auto twin, findIdempotent(c, "image"));
      if (twin) {
        TRY(Task first, ownTask(c.caller, twin->ref));
        return createData(first, true);
      }
    }
  }
  return createData(t, false);
}

ApiResult<Json> Service::videoSubmit(Call& c) {
  TRY(auto projectType, bodyString(c.body, "project_type", true, 64));
  TRY(auto prompt, bodyString(c.body, "prompt", true, 20000));
  TRY(auto mode, bodyString(c.body, "video_mode", false, 32));
  const bool edit = mode == "edit";
  // An absent mode means generation from a frame; "edit" is the one other value accepted.
  if (!mode.empty() && !edit) return apiFail(400, "VIDEO_MODE_INVALID", "不支持的视频模式");

  // A repeated submission (same key) answers the task it made, whatever the
  // body: the client re-encodes its frame on every retry.
  TRY(auto prior, findIdempotent(c, "video"));
  if (prior) {
    TRY(Task t, ownTask(c.caller, prior->ref));
    return createData(t, true);
  }

  Task t;
  t.taskNo = newTaskNo();
  t.userId = c.caller.id();
  t.projectType = projectType;
  t.status = "queued";
  t.prompt = prompt;
  t.errorCode = plannedFailure(prompt);
  // Stored as pending before it is queued, so a server that dies in between picks the task up
  // again at its next start.
  t.render = "pending";
  t.provider = kProvider;
  std::string input;
  if (edit) {
    if (projectType != "CHAR_REPLACE" && projectType != "PROD_REPLACE")
      return apiFail(400, "PROJECT_TYPE_INVALID", "视频编辑仅支持人物替换或产品替换");
    if (!capabilityUsable("video_edit")) return std::unexpected(capabilityRefusal("video_edit"));
    TRY(auto videoAsset, bodyString(c.body, "video_asset_no", true, 64));
    TRY(auto imageAsset, bodyString(c.body, "image_asset_no", true, 64));
    for (auto [asset, purpose] : {std::pair{videoAsset, "REPLACEMENT_VIDEO"}, std::pair{imageAsset, "REPLACEMENT_IMAGE"}}) {
      auto u = store_->upload(asset);
      if (!u) return std::unexpected(internalError(u.error()));
      // Another user's asset reads like a missing one, as with tasks.
      if (!*u || (*u)->userId != c.caller.id()) return apiFail(404, "ASSET_NOT_FOUND", "素材不存在");
      if ((*u)->purpose != purpose) return apiFail(400, "ASSET_PURPOSE_INVALID", "素材用途与请求不符");
      if ((*u)->state != "completed") return apiFail(409, "UPLOAD_INCOMPLETE", "素材尚未上传完成");
    }
    t.kind = "edit";
    t.operation = "VIDEO_EDIT";
    // The task keeps the source video, which is what an edit hands back; the picture asset serves
    // for the checks above.
    t.inputAsset = videoAsset;
  } else {
    if (projectType != "IMAGE_TO_VIDEO" && projectType != "VIDEO_CLONE")
      return apiFail(400, "PROJECT_TYPE_INVALID", "视频生成仅支持图生视频或视频复刻");
    if (!capabilityUsable("video")) return std::unexpected(capabilityRefusal("video"));
    auto d = c.body.find("duration");
    // The type is tested before the value is read, and the range is tested in 64 bits: 4294967301
    // narrowed to int first would pass as 5. Clones may take 1 to 30 seconds; the next check
    // narrows image-to-video to 4 to 12.
    if (d == c.body.end() || !d->is_number_integer() || d->get<std::int64_t>() < 1 || d->get<std::int64_t>() > 30)
      return apiFail(400, "DURATION_INVALID", "生成时长应为 1 到 30 秒的整数");
    if (projectType == "IMAGE_TO_VIDEO" && (d->get<int>() < 4 || d->get<int>() > 12))
      return apiFail(400, "DURATION_INVALID", "生成时长应为 4 到 12 秒的整数");
    // Base64 adds a third, so twice the frame limit leaves room for the largest frame and its
    // prefix; imageFromDataURL applies the exact limit.
    TRY(auto frameURL, bodyString(c.body, "image_data_url", true, kMaxFrameBytes * 2));
    auto frame = imageFromDataURL(frameURL, true, kMaxFrameBytes);
    if (!frame) return apiFail(400, "IMAGE_INVALID", "首帧图片必须是 JPEG 数据地址");
    TRY(auto profile, bodyString(c.body, "video_profile", false, 128));
    if (!profile.empty()) {
      bool listed = false;
      for (const Json& p : catalog_.videoProfiles)
        listed = listed || (p.value("id", "") == profile && p.value("available", false));
      if (!listed) return apiFail(400, "VIDEO_PROFILE_INVALID", "所选视频模型或接入点尚未配置，请重新选择");
    }
    t.kind = "video";
    t.operation = "VIDEO_GENERATE";
    t.duration = d->get<int>();
    input = std::move(*frame);
    // The frame must be on disk before the task is stored and queued, since the render loops it.
    if (auto st = files::writeAtomic(paths_.input(t.taskNo), input, {.mode = 0600, .fsync = false}); !st)
      return std::unexpected(internalError(st.error()));
  }
  if (auto st = store_->insertTask(t); !st) return std::unexpected(internalError(st.error()));
  if (std::string key = idempotencyKey(c); !key.empty()) {
    // The digest is left empty because a repeated submission is matched by its key alone.
    auto won = store_->putIdempotency(t.userId, "video", key, {"", t.taskNo});
    if (!won) return std::unexpected(internalError(won.error()));
    if (!*won) {  // a concurrent twin made its task first: that one is the answer
      // No longer pending, so a restart does not queue the losing task, and the return below comes
      // before enqueue, so the shot is not rendered twice.
      t.render = "none";
      t.status = "canceled";
      (void)store_->updateTask(t);
      (void)store_->updateRender(t);
      TRY(auto twin, findIdempotent(c, "video"));
      if (twin) {
        TRY(Task first, ownTask(c.caller, twin->ref));
        return createData(first, true);
      }
    }
  }
  // Comes last, once the input, the task and the key are all stored, as the worker may start on it
  // at once.
  renderer_->enqueue(t.taskNo);
  return createData(t, false);
}

}  // namespace tavio::demo

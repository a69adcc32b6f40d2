/*
 * Runs an image generation task from the confirmed prompt to a PNG on disk. StartCreationImage
 * composes and sends the request and returns a task number; GetCreationImageTask polls that
 * number; readCreationImage downloads the finished picture, and saveCreationPNG writes given bytes
 * to a path. Polling and downloading both go through creationImageStatus, which accepts an answer
 * only if it belongs to the task asked for. The server's answers and the image bytes are checked
 * at each stage instead of being taken as they come.
 */
#include "creation/image.h"

#include <unistd.h>

#include <cerrno>

#include "apiclient/cloud.h"
#include "core/files.h"
#include "core/format.h"
#include "core/utf8.h"

namespace tavio::creation {

namespace fs = std::filesystem;

namespace {

const char* const kBadTask = "服务端返回了无效的生图任务";
const char* const kBadImage = "服务端返回的图片信息无效";

// Together with finishedUnsuccessfully and "succeeded" this covers the statuses
// creationImageStatus accepts; a status in none of them is an error there, so a new one has to be
// added to a list.
bool inProgress(std::string_view s) {
  return s == "queued" || s == "pending" || s == "polling" || s == "running" || s == "submitted";
}
bool finishedUnsuccessfully(std::string_view s) {
  return s == "failed" || s == "expired" || s == "canceled" || s == "cancelled";
}

// Maps known error codes to text for the page; any other code, the empty one included, gets the
// general sentence.
std::string failureText(std::string_view code) {
  if (code == "PROVIDER_RATE_LIMITED") return "生图服务繁忙，可以稍后重新生成";
  if (code == "IMAGE_RESULT_UNKNOWN") return "生成过程被中断，图片没有保存，可以重新生成";
  if (code == "PROVIDER_TIMEOUT") return "生成超时，可以重新生成";
  return "图片生成失败，可以重新生成";
}

// Big-endian: the bytes 00 00 04 00 give 1024. Each goes through unsigned char first, since a
// signed char such as 0x89 would extend its sign over the higher bits. The caller makes sure that
// four bytes exist at `at`.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1]));
}

// A positive integer of the result document (integers only).
std::int64_t positiveInt(const Json& obj, const char* key) {
  // Returns 0 for a missing key, a fraction, a negative number or one beyond int64, so callers
  // need a single test for "no usable size".
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    // Tested while still unsigned; converted first, a value above INT64_MAX would turn negative.
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  return std::max<std::int64_t>(0, it->get<std::int64_t>());
}

}  // namespace

bool validImageTaskNo(std::string_view taskNo) {
  // "AIT-" and 32 upper-case hexadecimal digits make 36. A number that passes needs no escaping
  // when it becomes part of the preview path.
  if (taskNo.size() != 36 || taskNo.substr(0, 4) != "AIT-") return false;
  for (char c : taskNo.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Reads format and size from the leading bytes without decoding the picture. A size of zero or a
// huge one is returned as it stands; the callers judge it.
Result<ImageHeader> readImageHeader(std::string_view b) {
  static constexpr std::string_view kPNG("\x89PNG\r\n\x1a\n", 8);
  if (b.substr(0, 8) == kPNG) {
    // The first chunk has to be IHDR with its 13 data bytes: length at 8, type at 12, width at 16,
    // height at 20, so 24 bytes are enough.
    if (b.size() < 24 || be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return fail("PNG 文件头无效");
    return ImageHeader{"png", be32(b, 16), be32(b, 20)};
  }
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8) {
    // Walks the segments from just after the start marker until a frame header turns up. With a
    // 16-byte segment behind the first marker, i goes from 2 to 4 and then to 20, where the next
    // marker must begin.
    std::size_t i = 2;
    while (i + 1 < b.size()) {
      if (static_cast<unsigned char>(b[i]) != 0xFF) return fail("JPEG 文件头无效");
      unsigned char marker = static_cast<unsigned char>(b[i + 1]);
      if (marker == 0xFF) {  // fill byte
        ++i;
        continue;
      }
      i += 2;
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
      if (marker == 0xD9 || marker == 0xDA || i + 2 > b.size()) break;     // no frame header before the scan
      std::uint32_t len = be16(b, i);
      // The length counts its own two bytes, so less than 2 is malformed; the second test keeps
      // the reads below within the data.
      if (len < 2 || i + len > b.size()) break;
      // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
      // coding conditions).
      bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (frame) {
        // Length, one byte of precision, height, then width make 7 bytes; height comes before
        // width.
        if (len < 7) break;
        return ImageHeader{"jpeg", be16(b, i + 5), be16(b, i + 3)};
      }
      i += len;
    }
    return fail("JPEG 文件头无效");
  }
  return fail("不是 PNG 或 JPEG 图片");
}

// Builds the request body, or fails with a message meant for the creator. Guidance and one
// numbered line per reference are appended to the prompt, and the images follow in the same order,
// so "参考图 1" is the first URL.
Result<Json> creationImageRequest(const CreationImageInput& in) {
  if (in.references.size() != in.image_data_urls.size() || in.references.size() > static_cast<std::size_t>(kMaxReferences))
    return fail("参考图准备失败，请重新选择图片");
  const Purpose* purpose = findPurpose(in.purpose, "image");
  if (!purpose) return fail("请选择生图用途");
  std::string text = utf8::trim(in.prompt);
  if (text.empty()) return fail("请先确认提示词");
  TRY(std::string guidance, in.Guidance("image"));
  if (!guidance.empty()) text += "\n画面设置：" + guidance;
  if (!in.references.empty()) text += "\n按输入顺序使用参考图：";
  std::vector<std::string> usedUnique;
  // Starts out true when the purpose demands no role; otherwise a reference with that role has to
  // set it.
  bool required = purpose->required_role.empty();
  for (std::size_t i = 0; i < in.references.size(); ++i) {
    const ReferenceRole* r = purpose->role(in.references[i]);
    bool repeated = false;
    // Only roles marked unique are remembered, so other roles may be given to several references.
    if (r && r->unique) {
      for (const auto& u : usedUnique) repeated = repeated || u == r->id;
      usedUnique.push_back(r->id);
    }
    if (!r || repeated) return fail(format("请检查参考图 %d 的用途", i + 1));
    if (r->id == purpose->required_role) required = true;
    text += format("\n参考图 %d：%s", i + 1, r->label);
  }
  // The result of role() is used unchecked here, so a purpose's required_role must be one of its
  // own roles.
  if (!required) return fail(format("请添加%s", purpose->role(purpose->required_role)->label));
  // Measured in bytes and only now, because the settings and reference lines count as well; a
  // Chinese character usually takes three.
  if (text.size() > kMaxImageRequestBytes) return fail("提示词过长，请精简后重新确认");
  Json body = {{"prompt", text}, {"project_type", "GENERAL"}};
  if (!in.references.empty()) {
    Json urls = Json::array();
    for (const auto& u : in.image_data_urls) urls.push_back(u);
    body["image_data_urls"] = std::move(urls);
  }
  return body;
}

// The token is kept beside the client so that readCreationImage can later tell whether the login
// changed meanwhile.
Result<ImageClient> creationImageClient(const apiclient::Cloud& cloud) {
  TRY(std::string token, cloud.currentToken());
  TRY(std::shared_ptr<apiclient::Client> api, cloud.api());
  return ImageClient{aiclient::Client(*api), std::move(token)};
}

Result<std::pair<CreationImageTask, aiclient::RemoteAsset>> creationImageStatus(const Context& ctx,
                                                                               const aiclient::Client& client,
                                                                               std::string_view token,
                                                                               std::string_view taskNo) {
  if (!validImageTaskNo(taskNo)) return fail("生图任务编号无效");
  TRY(aiclient::TaskStatus st, client.Task(ctx, token, taskNo));
  // An answer for another task, another operation or a simulated run is refused before any of its
  // fields is used.
  if (st.info.simulation || st.operation != "IMAGE_GENERATE" || st.task_no != taskNo) return fail(kBadTask);
  CreationImageTask t;
  t.task_no = st.task_no;
  t.status = st.status;
  t.progress = st.progress;
  // The asset stays empty unless the task succeeded, so callers look at the status before using
  // it.
  if (inProgress(st.status)) return std::pair{std::move(t), aiclient::RemoteAsset{}};
  if (finishedUnsuccessfully(st.status)) {
    t.error = failureText(st.error_code);
    return std::pair{std::move(t), aiclient::RemoteAsset{}};
  }
  if (st.status != "succeeded") return fail("生图任务状态无效");
  // Success requires exactly one PNG, located at the path derived from the requested number and
  // not wherever the answer points.
  if (st.assets.size() != 1 || st.assets[0].url != aiclient::ImageTaskPath(taskNo) || st.assets[0].mime != "image/png" ||
      !st.result.is_object())
    return fail(kBadImage);
  t.width = positiveInt(st.result, "width");
  t.height = positiveInt(st.result, "height");
  if (t.width <= 0 || t.height <= 0) return fail(kBadImage);
  t.preview_url = "/creation-image/" + t.task_no;
  return std::pair{std::move(t), std::move(st.assets[0])};
}

// Separates two kinds of failure. What the creator can act on, such as invalid input or a 4xx
// answer, comes back as a successful result with a rejection text; other failures are returned as
// errors.
Result<CreationImageSubmission> StartCreationImage(const apiclient::Cloud& cloud, const CreationImageInput& in,
                                                   std::string_view key) {
  auto body = creationImageRequest(in);
  if (!body) return CreationImageSubmission{"", body.error().message()};
  TRY(ImageClient ic, creationImageClient(cloud));
  auto created = ic.client.GenerateImage(cloud.context(), ic.token, key, *body);
  if (!created) {
    const auto* api = apiclient::asAPIError(created.error());
    if (api && api->HTTPStatus >= 400 && api->HTTPStatus <= 499) return CreationImageSubmission{"", api->Message};
    return fail(created.error());
  }
  if (created->info.simulation) return CreationImageSubmission{"", "当前服务仅返回模拟结果"};
  if (created->operation != "IMAGE_GENERATE" || !validImageTaskNo(created->task_no))
    return fail("未收到有效的生图任务编号");
  return CreationImageSubmission{created->task_no, ""};
}

Result<CreationImageTask> GetCreationImageTask(const apiclient::Cloud& cloud, std::string_view taskNo) {
  TRY(ImageClient ic, creationImageClient(cloud));
  TRY(auto status, creationImageStatus(cloud.context(), ic.client, ic.token, taskNo));
  return std::move(status.first);
}

Result<std::string> readCreationImage(const Context& ctx, const apiclient::Cloud& cloud, std::string_view taskNo) {
  TRY(ImageClient ic, creationImageClient(cloud));
  TRY(auto status, creationImageStatus(ctx, ic.client, ic.token, taskNo));
  const auto& [task, asset] = status;
  if (task.status != "succeeded") return fail("图片尚未生成");
  TRY(std::string png, ic.client.DownloadTaskImage(ctx, ic.token, taskNo, asset));
  auto header = readImageHeader(png);
  // The downloaded bytes must be a PNG of the very size the task reported, which also rules out
  // zero, as creationImageStatus accepts positive sizes only.
  if (!header || header->format != "png" || header->width != task.width || header->height != task.height)
    return fail("图片格式或尺寸与任务结果不一致");
  // The token is read again after the download: if the user logged out or switched accounts
  // meanwhile, the picture is dropped instead of shown under the new login.
  std::string now = cloud.token();
  if (now.empty() || now != ic.token) return fail("登录状态已改变，请重新打开图片");
  return png;
}

// Writes to a temporary file and renames it over the target at the end, so a failure on the way
// leaves an existing file at path untouched. The temporary file lies in the target's own directory
// because a rename works only within one file system.
Status saveCreationPNG(const fs::path& path, std::string_view bytes) {
  TRY_STATUS(files::checkPath(path.string()));
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  TRY(auto temp, files::createTemp(dir, ".tavio-image-*.partial", 0644));
  auto [tempPath, fd] = temp;
  // Removes the temporary file on every return below. After a successful rename the name is gone
  // and the removal does nothing.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{tempPath};
  Status written;
  // write may take only part of the data, so off advances by what was accepted; an interrupted
  // call is repeated from the same place.
  for (std::size_t off = 0; written && off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = fail(format("写入图片失败：%s", files::errnoText(errno)));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that the new name does not come to stand for
  // contents that have not reached the disk.
  if (written) written = files::fsyncFile(fd);
  // Closed whether or not writing succeeded, and before the results are looked at, so no return
  // leaks the descriptor. An earlier write error takes precedence over one from close.
  int closed = ::close(fd);
  if (!written) return written;
  if (closed != 0) return fail(format("写入图片失败：%s", files::errnoText(errno)));
  return files::renameReplace(tempPath, path);
}

// Whether references and images agree in number is left to creationImageRequest.
Status fromJson(const Json& j, CreationImageInput& out) {
  if (!j.is_object()) return fail(std::string(kRequestUnreadable));
  json::Fields f(j, json::Mode::Lenient, false);
  if (!f.get("prompt", out.prompt) || !f.get("purpose", out.purpose) || !f.get("references", out.references) ||
      !f.get("image_data_urls", out.image_data_urls))
    return fail(std::string(kRequestUnreadable));
  return readSettings(f, out);
}

Json toJson(const CreationImageSubmission& s) {
  Json j = Json::object();
  if (!s.task_no.empty()) j["task_no"] = s.task_no;
  if (!s.rejection.empty()) j["rejection"] = s.rejection;
  return j;
}

// Zero sizes and empty texts mean "not known yet" and are left out, so a running task shows only
// its number, status and progress.
Json toJson(const CreationImageTask& t) {
  Json j = {{"task_no", t.task_no}, {"status", t.status}, {"progress", t.progress}};
  if (!t.error.empty()) j["error"] = t.error;
  if (t.width) j["width"] = t.width;
  if (t.height) j["height"] = t.height;
  if (!t.preview_url.empty()) j["preview_url"] = t.preview_url;
  return j;
}

}  // namespace tavio::creation

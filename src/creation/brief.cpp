/*
 * Checks a video brief and decodes its reference images into bytes. fromJson only fills the struct
 * from the request; checkBrief then trims the texts, resolves the purpose, borrows the prompt
 * checks of the workshop and decodes the images in order, stopping at the first failure with a
 * message for the page.
 */
#include "creation/brief.h"

#include "core/crypto.h"
#include "core/utf8.h"
#include "creation/image.h"

namespace tavio::creation {

Result<CheckedBrief> checkBrief(const CreationVideoBrief& brief) {
  CheckedBrief out;
  out.prompt = utf8::trim(brief.prompt);
  out.idea = utf8::trim(brief.idea);
  if (out.prompt.empty() || utf8::count(out.prompt) > static_cast<std::size_t>(kMaxPrompt) ||
      brief.references.size() != brief.image_data_urls.size())
    return fail("请确认提示词和参考图");
  out.purpose = findPurpose(brief.purpose, "video");
  if (!out.purpose) return fail("请选择视频用途");

  // Recast as prompt input so that checkPromptInput judges settings and references by its own
  // rules. An empty idea gets a substitute sentence in this copy only; out.idea stays empty, which
  // later selects the title.
  PromptInput asInput;
  static_cast<Settings&>(asInput) = brief;
  asInput.purpose = brief.purpose;
  asInput.description = out.idea.empty() ? std::string("根据已确认的提示词制作") : out.idea;
  asInput.references = brief.references;
  const Purpose* checked = nullptr;
  if (auto lines = checkPromptInput(asInput, checked); !lines) return fail(lines.error());
  if (auto guidance = brief.Guidance("video"); !guidance) return fail(guidance.error());

  std::size_t total = 0;
  for (const std::string& url : brief.image_data_urls) {
    auto comma = url.find(',');
    std::string_view header = comma == std::string::npos ? std::string_view() : std::string_view(url).substr(0, comma);
    std::string_view payload = comma == std::string::npos ? std::string_view() : std::string_view(url).substr(comma + 1);
    bool png = header == "data:image/png;base64";
    // The length is tested before decoding, so an oversized payload is not decoded at all. 524288
    // bytes make 174763 groups of 4 characters, which is the limit of 699052.
    if (comma == std::string::npos || (!png && header != "data:image/jpeg;base64") ||
        payload.size() > kMaxBriefPayloadChars)
      return fail("参考图无效，请重新选择");
    auto bytes = crypto::base64Decode(payload);
    // Two images of 400000 bytes each pass the single limit but fail together, as 800000 exceeds
    // 675840.
    if (!bytes || bytes->size() > kMaxBriefImageBytes || total + bytes->size() > kMaxBriefTotalBytes)
      return fail("参考图太大，请重新选择");
    total += bytes->size();
    // The bytes must match the declared type, because the extension is chosen from the label.
    auto h = readImageHeader(*bytes);
    if (!h || h->format != (png ? "png" : "jpeg") || h->width < 1 || h->width > kMaxBriefImageSide || h->height < 1 ||
        h->height > kMaxBriefImageSide)
      return fail("参考图无法读取，请重新选择");
    out.images.push_back({std::move(*bytes), png ? ".png" : ".jpg"});
  }

  // The cut after 60 code points can leave a space at the end, hence the second trim.
  out.title = out.idea.empty() ? out.purpose->label
                               : utf8::trim(utf8::prefix(out.idea, kBriefTitleChars));
  return out;
}

Status fromJson(const Json& j, CreationVideoBrief& out) {
  if (!j.is_object()) return fail(std::string(kRequestUnreadable));
  json::Fields f(j, json::Mode::Lenient, false);
  if (!f.get("purpose", out.purpose) || !f.get("idea", out.idea) || !f.get("prompt", out.prompt) ||
      !f.get("references", out.references) || !f.get("image_data_urls", out.image_data_urls))
    return fail(std::string(kRequestUnreadable));
  return readSettings(f, out);
}

}  // namespace tavio::creation

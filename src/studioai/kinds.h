// The studio's kinds: image to video, character replacement and product
// replacement, each with its fixed list of prompt types (the order of the
// table is the order of the prompt items), and the studio basis, the
// fingerprint of the material a prompt batch was written from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tavio::store {
struct StudioDocument;
}

namespace tavio::studioai {

struct PromptType {
  std::string key;
  std::string title;
  std::string hint;  // what the type asks for; used only in the model prompt
};

struct Kind {
  std::string category;
  std::string project_type;
  std::string name;
  std::vector<PromptType> types;
};
// Keys "category", "project_type", "name", "types" (each "key", "title", "hint").
Json toJson(const Kind& k);

// A copy of the kinds table.
std::vector<Kind> Kinds();
std::optional<Kind> KindFor(std::string_view category);

// The studio basis: category, picture id, source id, the range "%.3f-%.3f"
// (empty unless both ends are set), target, idea, ratio and the duration in
// decimal, joined with U+001F.
std::string Basis(std::string_view category, const store::StudioDocument& doc);

// ---- what a document is ----

// A replacement project: category "char-replace" or "prod-replace".
bool studioReplacement(std::string_view category);
// A video made from a creation brief: an "img-to-video" project whose
// document holds a batch of exactly one item of type "creation-video".
bool isCreationVideo(std::string_view category, const store::StudioDocument& doc);
// The compose key: empty unless the selected clip and both range ends are
// set, else "%s|%s|%.3f-%.3f" of selected, source, start and end.
std::string studioComposeKey(const store::StudioDocument& doc);
// The asset kind a file of the slot ("image", "source", "clip") becomes in a
// project of the category; empty for a refused slot.
std::string studioSlotKind(std::string_view category, std::string_view slot);

}  // namespace tavio::studioai

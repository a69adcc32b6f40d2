// Bound methods of copywriting: a script or a note written by the cloud's
// text model, a keyword search in the hot topics, and a polish of a script
// against a style template.
#include "apiclient/cloud.h"
#include "app/app.h"
#include "app/methods.h"
#include "creation/copywriting.h"

namespace tavio::app {
namespace {

apiclient::Cloud& cloudOf(App& app) { return app.state<apiclient::Cloud>(); }

Result<creation::CopywritingDraft> GenerateCopywriting(App& app, creation::CopywritingInput input) {
  return creation::GenerateCopywriting(cloudOf(app), input);
}

Result<creation::CopywritingTopics> ListCopywritingTopics(App& app, std::string keyword) {
  return creation::ListCopywritingTopics(cloudOf(app), keyword);
}

Result<std::string> PolishCopywriting(App& app, std::string platform, std::string draft, std::string templ) {
  return creation::PolishCopywriting(cloudOf(app), platform, draft, templ);
}

}  // namespace

TAVIO_BIND(GenerateCopywriting);
TAVIO_BIND(ListCopywritingTopics);
TAVIO_BIND(PolishCopywriting);

}  // namespace tavio::app

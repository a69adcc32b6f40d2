// The steps that run on a record now, as each feature knows its own (a
// comic-drama model action, a drama series' analysis or 识别人物, a clone
// project's cut or rewrite): a delete of the record is refused while one
// runs, with a sentence that names it, so that a tab that has not read the
// step yet cannot delete the record under it.
//
//   const StepReaderRegistrar reader([](App& app, std::string_view id) -> std::string {
//     return runs(app, id) ? "正在写系列与剧本" : "";   // what runs, as the page says it
//   });
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tavio::app {

class App;

// What runs on the record, as the page names it ("正在识别人物"); "" when nothing does.
using StepReader = std::string (*)(App& app, std::string_view recordID);

struct StepReaderRegistrar {
  explicit StepReaderRegistrar(StepReader reader);
};

// "正在识别人物，完成后才能删除" while a step runs on the record; else fine.
Status noStepRunningOn(App& app, std::string_view recordID);

}  // namespace tavio::app

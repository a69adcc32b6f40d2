// Test hooks of the test variant of the program (never linked into the
// release program): dialog answers, file drops, the clipboard and the links
// opened, reachable from the page as extra bound methods; the edition, the
// time scale and a scenario script taken from the environment.
//
//   TAVIO_TEST_TIME_SCALE            divides every product time limit
//   TAVIO_TEST_BUILTIN_SERVER_URL    the cloud edition's built-in address
//   TAVIO_TEST_BUILTIN_CA            its certificate authority (base64 of PEM)
//   TAVIO_TEST_PAGE_SCRIPT           a file whose script runs in the desktop page
//   TAVIO_TEST_REAL_DIALOGS          "1": without a queued answer the real dialog opens
//   TAVIO_TEST_SPEECH_MODEL_FILES    a JSON list [{name, url, sha256, size}] that
//                                    replaces the speech model files to fetch
//
// Bound methods added: TestQueueDialogAnswers(list of paths; "" = cancel;
// the files of one multiple-file dialog separated by line feeds),
// TestDropFiles(x, y, paths), TestClipboardText(), TestOpened(),
// TestReport(text) (prints "TAVIO-TEST <text>" on standard output),
// TestRows(characters) (a list of asset-like rows of about that much JSON).
#pragma once

#include "shell/host.h"

namespace tavio::testhooks {

// Fills the options of the test variant and registers the test methods.
void install(shell::ProgramOptions& opts);

}  // namespace tavio::testhooks

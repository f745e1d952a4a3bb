#pragma once
// The application's side of the one-time engine choice: the operating
// system's stand-in (Tesseract) when it has languages, else the built-in
// engine over the packaged models and worker, else none.

#include <quelvo/tasks/engine_choice.h>
#include <quelvo/tasks/recognizer.h>

namespace quelvo::app::commands {

// The candidates as this application packages them.
tasks::EngineCandidates app_engine_candidates();
// The process-wide engine (chosen on the first call), or none.
tasks::Recognizer app_ocr_engine();

}  // namespace quelvo::app::commands

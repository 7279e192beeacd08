#pragma once

// How the outcomes of the update paths become the run's return code: 0 nothing failed, 1 a step
// that a path depends on failed, 2 some updates failed or the paths disagree.

namespace updater {

// What the Pellum/Lectra path left for the fold.
struct PdfPathResult {
  int outcome = 0;  // 0, 1 or 2
  // The outcome the channel and Tarn path takes when one of its steps fails.
  int fallback = 1;
  // The helper could not start because the process runs translated, where the PDF path is not
  // supported: the path took no part in the run, so its 0 neither hides nor contradicts the
  // other path's outcome.
  bool notSupportedHere = false;
};

// How the channel and Tarn path ended.
enum class OtherPathResult {
  NotRun,         // both the channel and the Tarn path were switched off
  StepFailed,     // initialize, the check, the download pass or the install pass failed
  UpdatesFailed,  // every step ran, some single updates failed
  Succeeded,
};

// The return code of applyUpdates. `pdfEnabled` is whether Pellum or Lectra is handled.
int FoldUpdateOutcomes(const PdfPathResult& pdf, bool pdfEnabled, OtherPathResult other);

}  // namespace updater

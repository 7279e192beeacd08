#include "updater/update_outcome.h"

#include <gtest/gtest.h>

namespace {

using updater::FoldUpdateOutcomes;
using updater::OtherPathResult;
using updater::PdfPathResult;

// Every way the Pellum/Lectra path can end, against every way the channel and Tarn path can end.
TEST(UpdateOutcome, FoldsThePathOutcomesIntoTheReturnCode) {
  struct Row {
    const char* pdfPath;
    PdfPathResult pdf;
    bool pdfEnabled;
    int notRun, stepFailed, updatesFailed, succeeded;  // the result for each other-path ending
  };
  const Row rows[] = {
      // Neither Pellum nor Lectra handled: the other path alone decides.
      {"disabled", {0, 1, false}, false, 0, 1, 2, 0},
      // The helper did not start on a translated process: the PDF path takes no part, and a
      // failed step of the other path is still a failure (1), never 0.
      {"not supported when translated", {0, 0, true}, true, 0, 1, 2, 0},
      // The helper did not start, or its check failed: 1, and a disagreeing other path gives 2.
      {"helper failed", {1, 1, false}, true, 1, 1, 2, 2},
      {"check failed", {1, 1, false}, true, 1, 1, 2, 2},
      // Checked (list, download with the skip line, install with nothing failing).
      {"checked, nothing failed", {0, 1, false}, true, 0, 2, 2, 0},
      // Installed with failures.
      {"some installs failed", {2, 1, false}, true, 2, 2, 2, 2},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.notRun, FoldUpdateOutcomes(r.pdf, r.pdfEnabled, OtherPathResult::NotRun))
        << r.pdfPath << ", other path not run";
    EXPECT_EQ(r.stepFailed, FoldUpdateOutcomes(r.pdf, r.pdfEnabled, OtherPathResult::StepFailed))
        << r.pdfPath << ", a step of the other path failed";
    EXPECT_EQ(r.updatesFailed,
              FoldUpdateOutcomes(r.pdf, r.pdfEnabled, OtherPathResult::UpdatesFailed))
        << r.pdfPath << ", some updates of the other path failed";
    EXPECT_EQ(r.succeeded, FoldUpdateOutcomes(r.pdf, r.pdfEnabled, OtherPathResult::Succeeded))
        << r.pdfPath << ", the other path succeeded";
  }
}

}  // namespace

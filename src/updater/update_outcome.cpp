#include "updater/update_outcome.h"

namespace updater {

int FoldUpdateOutcomes(const PdfPathResult& pdf, bool pdfEnabled, OtherPathResult other) {
  if (other == OtherPathResult::NotRun) return pdf.outcome;
  int otherOutcome = 0;
  switch (other) {
    case OtherPathResult::StepFailed:
      // A failed step is never reported as success, also when the PDF path did not take part.
      otherOutcome = pdf.notSupportedHere ? 1 : pdf.fallback;
      break;
    case OtherPathResult::UpdatesFailed:
      otherOutcome = 2;
      break;
    default:
      otherOutcome = 0;
      break;
  }
  if (otherOutcome == pdf.outcome) return otherOutcome;
  return pdfEnabled && !pdf.notSupportedHere ? 2 : otherOutcome;
}

}  // namespace updater

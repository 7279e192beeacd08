// Feeds arbitrary bytes to the TarnPIM wrapper's reader of TarnSetup's errorData documents (the
// generic progress message of a failure report) and checks what must hold for any text: it never
// crashes, and a text that is not a document leaves the three error fields as they were.
#include <cstdint>
#include <string>

#include "feyda/utils/xml_parser.h"
#include "tarn/tarn_pim_wrapper.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tarn::TarnPIMWrapper* wrapper = new Tarn::TarnPIMWrapper();
  const std::string text(reinterpret_cast<const char*>(data), size);
  wrapper->parseErrorData(
      "<errorData><Error_Subcode_Details>d</Error_Subcode_Details><ErrorProductID>p"
      "</ErrorProductID><ErrorProductVersion>v</ErrorProductVersion></errorData>");
  Require(wrapper->getErrorProductId() == "p");
  wrapper->parseErrorData(text);
  feyda::XMLParser check;
  if (text.empty() || !check.initWithXMLString(text)) {
    Require(wrapper->getErrorSubcodeDetails() == "d");
    Require(wrapper->getErrorProductId() == "p");
    Require(wrapper->getErrorProductVersion() == "v");
  }
  return 0;
}

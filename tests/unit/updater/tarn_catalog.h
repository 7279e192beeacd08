#pragma once

// Records of one catalog answer for the Tarn plan tests, made by product code.

#include <deque>
#include <map>
#include <string>

#include "tarn/product_update.h"
#include "updater/tarn_install_plan.h"

namespace tarn_test {

using Tarn::ProductUpdate;

// Records of one catalog answer, made by product code; every record is to be installed and
// downloaded unless a case says otherwise.
class Catalog {
 public:
  ProductUpdate* record(const std::string& code, bool driver = true) {
    records_.emplace_back();
    ProductUpdate& u = records_.back();
    u.properties = {{"SAPCode", code},      {"CodexVersion", "1.0"},  {"BuildVersion", "1.0.1"},
                    {"BaseVersion", "1.0"}, {"Platform", "osx10-64"}, {"BuildGuid", code}};
    u.isDriverProduct = driver;
    u.toBeInstalled = u.downloaded = true;
    byCode_[code] = &u;
    return &u;
  }
  ProductUpdate* operator[](const std::string& code) { return byCode_.at(code); }
  // What the plan says, one line per step: "UPDATE: DOC[+...] / FALLBACK", documents named by
  // their record and what they install ("ORBT{CSHR,ORBT}"; "alone" for a record sent alone).
  static std::string Describe(const updater::TarnInstallPlan& plan) {
    const auto doc = [&plan](int i) {
      if (i < 0) return std::string("none");
      const updater::TarnDocument& d = plan.documents[i];
      std::string text = d.sent->property("SAPCode") + (d.asDriver ? "{" : " alone{");
      for (size_t k = 0; k < d.installs.size(); ++k) {
        text += (k ? "," : "") + d.installs[k]->property("SAPCode");
      }
      return text + "}";
    };
    std::string out;
    for (const updater::TarnInstallStep& step : plan.steps) {
      out += step.update->property("SAPCode") + ": " + doc(step.document);
      if (step.fallback >= 0) out += " / " + doc(step.fallback);
      out += "\n";
    }
    return out;
  }

 private:
  std::deque<ProductUpdate> records_;
  std::map<std::string, ProductUpdate*> byCode_;
};

}  // namespace tarn_test

#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"
#include "feyda/utils/version_numbers.h"
#include "inventory/c_exception.h"
#include "inventory/product_info.h"
#include "platform/paths.h"

namespace Tarn {

namespace {

using feyda::XMLNode;
using feyda::XMLParser;

// One fixed component of the desktop suite.
struct SuiteComponent {
  const char* sapCode;
  int folderId;
  const char* subFolder;
  const char* executable;  // relative to the sub-folder
  const char* visible;
  const char* displayName;
  const char* hostId;
};

const SuiteComponent kComponents[] = {
    {"SKYD", feyda::SkyloomAppFolder, "SKL", "Skyloom.app/Contents/MacOS/Skyloom", "true",
     "Skyloom Desktop", "SKLC"},
    {"SKYDCVDS", feyda::DesktopCommonFolder, "CVDS",
     "Corvane Desktop Service.app/Contents/MacOS/Corvane Desktop Service", "false",
     "Corvane Desktop Service", "CVDCS"},
};

void AddChild(XMLParser& document, XMLNode* parent, const std::string& name,
              const std::string& value, XMLNode** outNode = nullptr) {
  // The node stays null when the parent is null or the document refuses the child, and outNode is
  // then left untouched. Callers start from a null pointer, so one refused element turns every
  // later add beneath it into a no-op.
  XMLNode* node = nullptr;
  if (parent != nullptr && document.addChildToNode(name, value, parent, node) && outNode) {
    *outNode = node;
  }
}

// Finds the component's executable and versions it from its bundle; throws 111 when missing.
void DescribeComponent(const SuiteComponent& component, bool shortForm, XMLParser& document,
                       XMLNode* parentNode) {
  std::string executable;
  if (!feyda::GetFolderPath(component.folderId, executable) ||
      !feyda::AppendPathComponent(executable, component.subFolder) ||
      !feyda::AppendPathComponent(executable, component.executable) ||
      !feyda::PathExists(executable)) {
    throw CException(CException::kNotInstalled, "");
  }
  const std::string bundle = platform::BundleOfExecutable(executable);
  feyda::VersionNumbers numbers;
  std::string versionText;
  if (feyda::GetBundleVersion(bundle, versionText)) feyda::ParseVersion(versionText, numbers);
  const std::string shortVersion = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) +
                                   "." + std::to_string(numbers[2]);
  const std::string longVersion = shortVersion + "." + std::to_string(numbers[3]);

  XMLNode* info = nullptr;
  AddChild(document, parentNode, "ProductInfo", "", &info);
  AddChild(document, info, "SAPCode", component.sapCode);
  AddChild(document, info, "CodexVersion", shortVersion);
  AddChild(document, info, "Platform", "osx10-64");
  if (shortForm) return;
  AddChild(document, info, "InstallerType", "PIM");
  AddChild(document, info, "IsVisibleProduct", component.visible);
  AddChild(document, info, "IsUWPProduct", "false");
  AddChild(document, info, "LaunchString", executable);
  AddChild(document, info, "InstallLanguage", "mul");
  AddChild(document, info, "DisplayName", component.displayName);
  AddChild(document, info, "BuildVersion", longVersion);
  AddChild(document, info, "BaseVersion", shortVersion);
  XMLNode* tamber = nullptr;
  AddChild(document, info, "TamberConfig", "", &tamber);
  AddChild(document, tamber, "HostID", component.hostId);
  AddChild(document, info, "CustomData", "");
}

const SuiteComponent* FindComponent(const std::string& code) {
  for (const SuiteComponent& component : kComponents) {
    if (code == component.sapCode) return &component;
  }
  return nullptr;
}

}  // namespace

void SKDProductInfo::appendProductsInfo(bool topLevelOnly, XMLParser& document,
                                        XMLNode* parentNode) {
  for (const SuiteComponent& component : kComponents) {
    try {
      DescribeComponent(component, false, document, parentNode);
    } catch (...) {
      // A missing component leaves the other one listed.
    }
  }
}

// The code alone selects the component, and the element carries the version read from the bundle,
// not the requested one.
void SKDProductInfo::appendProductInfo(const std::string& productCode, const std::string& version,
                                       const std::string& platform, XMLParser& document,
                                       XMLNode* parentNode) {
  const SuiteComponent* component = FindComponent(productCode);
  if (component == nullptr) throw CException(CException::kInvalidRequest, "");
  DescribeComponent(*component, false, document, parentNode);
}

// An unknown code adds nothing here, whereas appendProductInfo throws for it.
void SKDProductInfo::appendProductVersions(const std::string& productCode, XMLParser& document,
                                           XMLNode* parentNode) {
  const SuiteComponent* component = FindComponent(productCode);
  if (component == nullptr) return;
  try {
    DescribeComponent(*component, true, document, parentNode);
  } catch (...) {
  }
}

}  // namespace Tarn

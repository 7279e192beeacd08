#include "updater/action_mode.h"

const char* ActionName(int mode) {
  switch (mode) {
    case kActionList:
      return "list";
    case kActionDownload:
      return "download";
    default:
      return "install";
  }
}

#pragma once

// What a run is asked to do, as the command line's --action names it.
enum ActionMode : int { kActionList = 0, kActionDownload = 1, kActionInstall = 2 };

// "list", "download" or "install"; "install" for any other number.
const char* ActionName(int mode);

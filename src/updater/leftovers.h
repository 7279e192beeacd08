#pragma once

#include "feyda/log/logger.h"

// What a run that was killed may leave behind, and its clean-up by the next run. A run stopped at
// any moment (an MDM agent's time limit, a power cut) can leave the self-update image attached at
// its mount folder, its root-only temporary folder and the pipes of a TarnSetup conversation.
// Each carries a name only Kestrun gives, in a folder of its own kind, and is root's alone; the
// next run, holding the instance lock (so no other Kestrun is using them), detaches and removes
// what it finds of these, with one WARN line each, and touches nothing else.

namespace updater {

// The self-update image's mount folders are made in the local temporary-items folder under this
// prefix and a fresh UUID.
constexpr char kMountFolderPrefix[] = "kestrun-mount-";

// Detaches and removes leftover mount folders, removes leftover temporary folders of earlier runs
// and leftover TarnSetup pipes. Call with the instance lock held, before the run's own work.
void CleanUpAfterInterruptedRun(feyda::Logger& log);

}  // namespace updater

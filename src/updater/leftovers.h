#pragma once

#include "feyda/log_core/logger.h"

// What a run that was killed may leave behind, and its clean-up by the next run. A run stopped at
// any moment (an MDM agent's time limit, a power cut) can leave the self-update image attached at
// its mount folder, its root-only temporary folder and the pipes of a TarnSetup conversation.
// Each carries a name only Kestrun gives, in a folder of its own kind, and is root's alone; the
// next run, holding the instance lock (so no other Kestrun is using them), detaches and removes
// what it finds of these, with one WARN line each, and touches nothing else.

namespace updater {

// The self-update image's mount folders are made in the run's own temporary folder (root's 0700)
// under this prefix and a fresh UUID: only a folder nobody else can write holds them, so the
// clean-up never has to tell them apart from look-alikes a user planted.
constexpr char kMountFolderPrefix[] = "kestrun-mount-";

// Removes leftover temporary folders of earlier runs, detaching any image still attached in them
// first, and leftover TarnSetup pipes. Call with the instance lock held, before the run's own work.
void CleanUpAfterInterruptedRun(feyda::Logger& log);

}  // namespace updater

#pragma once

#include <string>

namespace platform {

// Posts a distributed notification with `name` and `object`, no user information, delivered at
// once. False when it could not be handed to the system; there is no answer to wait for.
bool PostDistributedNotification(const std::string& name, const std::string& object);

}  // namespace platform

#include "platform/notification.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

// The machine's notification centre listens on this datagram socket when it runs.
constexpr char kNotificationSocket[] = "/private/var/run/distnoted.sock";

}  // namespace

bool PostDistributedNotification(const std::string& name, const std::string& object) {
  struct stat info;
  // Nobody listening: like a notification nobody observes, it is simply not delivered.
  if (stat(kNotificationSocket, &info) != 0 || !S_ISSOCK(info.st_mode)) return true;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, kNotificationSocket, sizeof address.sun_path - 1);
  const std::string message = name + "\t" + object;
  const ssize_t sent = sendto(fd, message.data(), message.size(), MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr*>(&address), sizeof address);
  close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace platform

#include "platform/file_trust.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <cerrno>
#include <string>

namespace platform {

namespace {

constexpr gid_t kWheel = 0;
constexpr gid_t kDaemon = 1;
constexpr gid_t kAdmin = 80;

bool Writes(acl_entry_t entry) {
  acl_permset_t permissions;
  return acl_get_permset(entry, &permissions) == 0 && acl_get_perm(permissions, ACL_WRITE) == 1;
}

}  // namespace

bool GroupCountsAsRoot(gid_t gid) { return gid == kWheel || gid == kDaemon || gid == kAdmin; }

bool AccessListLetsOthersWrite(int fd, std::string* outWho) {
  acl_t list = acl_get_fd(fd);
  if (list == nullptr) {
    // No access lists on this file system: the mode says it all.
    if (errno == ENOTSUP) return false;
    if (outWho != nullptr) *outWho = "unreadable access list";
    return true;
  }
  // Named entries count only as far as the list's mask lets them; the owner, owning group and
  // others entries are the mode itself, which the caller checks.
  bool maskWrites = true;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(list, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) maskWrites = Writes(entry);
  }
  std::string who;
  for (int which = ACL_FIRST_ENTRY;
       maskWrites && who.empty() && acl_get_entry(list, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || !Writes(entry)) continue;
    void* qualifier = acl_get_qualifier(entry);
    if (tag == ACL_USER && qualifier != nullptr) {
      const uid_t uid = *static_cast<uid_t*>(qualifier);
      if (uid != 0) who = "user " + std::to_string(uid);
    } else if (tag == ACL_GROUP && qualifier != nullptr) {
      const gid_t gid = *static_cast<gid_t*>(qualifier);
      if (!GroupCountsAsRoot(gid)) who = "group " + std::to_string(gid);
    }
    if (qualifier != nullptr) acl_free(qualifier);
  }
  acl_free(list);
  if (who.empty()) return false;
  if (outWho != nullptr) *outWho = who;
  return true;
}

}  // namespace platform

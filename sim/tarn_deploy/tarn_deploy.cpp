/*
 * Records product deployments in an SQLite inventory and writes the new version numbers into the
 * Info.plist of installed application bundles. ParseDriverInfo turns the request XML into a Job;
 * Deploy picks the products that name a media folder and hands them one by one to DeployOne inside
 * a single transaction. DeployOne checks the media and the installed copy before it writes, and
 * uses the payload in the media for the digest check alone. Info.plist files lie outside the
 * transaction, so their old contents are collected in a list shared with Deploy, which writes them
 * back when a later step fails. An Outcome carries the result, and ErrorDataXml renders its
 * failure fields.
 */
#include "tarn_deploy.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <plist/plist.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "feyda/utils/xml_parser.h"

namespace tarndeploy {

namespace {

// --- DriverInfo

std::string Text(xmlNode* node) {
  // libxml2 allocates this string for the caller, so it is copied into a std::string and then
  // released. The result therefore stays valid after the document is freed.
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return out;
}

// The element type is tested first because the children of a node also include text and comment
// nodes. Names are compared with case, and a namespace prefix is not looked at.
bool NameIs(xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// A null parent yields null, so lookups can be nested without a check at each level, and an absent
// section simply gives absent children.
xmlNode* Child(xmlNode* parent, const char* name) {
  for (xmlNode* c = parent != nullptr ? parent->children : nullptr; c != nullptr; c = c->next)
    if (NameIs(c, name)) return c;
  return nullptr;
}

// An absent element and an empty one both give an empty string; callers cannot tell them apart.
std::string ChildText(xmlNode* parent, const char* name) {
  xmlNode* c = Child(parent, name);
  return c != nullptr ? Text(c) : std::string();
}

Product ReadProduct(xmlNode* node) {
  Product p;
  p.sapCode = ChildText(node, "SapCode");
  p.codexVersion = ChildText(node, "CodexVersion");
  p.buildVersion = ChildText(node, "BuildVersion");
  p.platform = ChildText(node, "Platform");
  p.esdDirectory = ChildText(node, "EsdDirectory");
  return p;
}

// --- Files

bool ReadWhole(const std::string& path, std::string& out) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging when the path is a FIFO. The type is then checked on the descriptor itself, so
  // the file checked is the file read.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  // The limit is 64 MiB: 64 << 20 is 67108864 bytes, and a file of exactly that size is still
  // accepted.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > (64 << 20)) {
    close(fd);
    return false;
  }
  out.clear();
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  // The loop ends on 0 at end of file or on -1 for an error, so only a complete read counts as
  // success. After a failed read, out may hold the first part of the file.
  return n == 0;
}

// Replaces `path` by `data` through a new file in the same folder; the mode is kept.
bool ReplaceFile(const std::string& path, const std::string& data, mode_t mode) {
  std::string temp = path + ".deploy-XXXXXX";
  // mkstemp fills in the X characters in place, so temp holds the real name afterwards. The file
  // starts out private to its owner, which is why the mode is set explicitly. Being in the same
  // folder keeps the rename within one file system, where it swaps the file in one step.
  int fd = mkstemp(&temp[0]);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from the count already done.
  // Empty data skips it and gives an empty file.
  while (ok && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // close stands first so that the descriptor is released even when an earlier step failed, and
  // its own error still prevents the rename.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

// Replaces each occurrence of token whatever its case and leaves the rest of the text as it was.
// With token "[InstallDir]" and with "/Applications/X", the text "[installdir]/X.app" becomes
// "/Applications/X/X.app".
std::string ReplaceNoCase(std::string text, const std::string& token, const std::string& with) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  const std::string needle = lower(token);
  // The search runs on a lowered copy of the same length, so its offsets fit the original text.
  // The copy is made anew after each replacement because the text has changed. Searching on from
  // behind the inserted text keeps a replacement that itself contains the token from looping
  // forever.
  for (size_t at = lower(text).find(needle); at != std::string::npos;
       at = lower(text).find(needle, at + with.size())) {
    text.replace(at, token.size(), with);
  }
  return text;
}

// The product's application bundle: the ".app" folder its launch path names, or the first one
// in its install folder; empty when it has none.
std::string FindBundle(const std::string& appLaunch, const std::string& installDir) {
  if (!appLaunch.empty()) {
    const std::string path = ReplaceNoCase(appLaunch, "[InstallDir]", installDir);
    const size_t at = path.find(".app");
    // The match must end the path or be followed by a slash, so "/A/B.app/Contents/MacOS/B" gives
    // "/A/B.app" while a folder such as "B.apple" is not taken for a bundle. Whether the bundle
    // exists is not tested here.
    if (at != std::string::npos && (at + 4 == path.size() || path[at + 4] == '/'))
      return path.substr(0, at + 4);
  }
  if (installDir.empty()) return "";
  DIR* dir = opendir(installDir.c_str());
  if (dir == nullptr) return "";
  std::vector<std::string> apps;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) apps.push_back(name);
  }
  closedir(dir);
  if (apps.empty()) return "";
  // readdir returns names in no fixed order; sorting makes the choice the same on each run when
  // the folder holds several bundles.
  std::sort(apps.begin(), apps.end());
  return installDir + "/" + apps.front();
}

// Whether a process runs an executable inside `bundle`.
bool BundleIsRunning(const std::string& bundle) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool running = false;
  // The trailing slash keeps a neighbour out: for "/A/B.app" the prefix "/A/B.app/" does not match
  // an executable under "/A/B.app.old/".
  const std::string prefix = bundle + "/";
  while (dirent* entry = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    // readlink does not terminate the string, so the length it returns is used below. Entries
    // whose link cannot be read, such as kernel threads, are passed over.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<size_t>(n)).compare(0, prefix.size(), prefix) == 0) {
      running = true;
      break;
    }
  }
  closedir(proc);
  return running;
}

// An Info.plist changed by a deployment, to be put back when the deployment fails.
struct ChangedPlist {
  std::string path;
  std::string original;
  mode_t mode;
};

// Sets the two version keys of the bundle's Info.plist, keeping its format.
bool SetBundleVersions(const std::string& bundle, const std::string& shortVersion,
                       const std::string& version, std::vector<ChangedPlist>& changed) {
  const std::string path = bundle + "/Contents/Info.plist";
  // lstat supplies the mode that the new file must get, and turns down an Info.plist that is a
  // symbolic link.
  struct stat info;
  std::string original;
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !ReadWhole(path, original))
    return false;
  plist_t root = nullptr;
  plist_from_memory(original.data(), static_cast<uint32_t>(original.size()), &root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    if (root != nullptr) plist_free(root);
    return false;
  }
  // The dictionary takes ownership of the new node and drops an existing value under the key, so
  // freeing root later releases these nodes too.
  plist_dict_set_item(root, "CFBundleShortVersionString", plist_new_string(shortVersion.c_str()));
  plist_dict_set_item(root, "CFBundleVersion", plist_new_string(version.c_str()));
  char* bytes = nullptr;
  uint32_t length = 0;
  const bool binary = plist_is_binary(original.data(), static_cast<uint32_t>(original.size()));
  if (binary)
    plist_to_bin(root, &bytes, &length);
  else
    plist_to_xml(root, &bytes, &length);
  plist_free(root);
  if (bytes == nullptr) return false;
  // The bytes are copied before they go back to libplist, which has a separate release function
  // for each format.
  const std::string data(bytes, length);
  if (binary)
    plist_to_bin_free(bytes);
  else
    plist_to_xml_free(bytes);
  if (!ReplaceFile(path, data, info.st_mode & 07777)) return false;
  // Recorded only after the file was really replaced, so a rollback never rewrites a plist that
  // this deployment left alone.
  changed.push_back({path, original, static_cast<mode_t>(info.st_mode & 07777)});
  return true;
}

// --- Inventory

class Database {
 public:
  explicit Database(const std::string& path) {
    // Without SQLITE_OPEN_CREATE a missing inventory is an error instead of a new empty database.
    // SQLite usually hands out a handle even when opening fails, so it is closed here, and the
    // null value then makes open() return false.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    } else {
      // Waits up to 5000 ms for a lock held by another connection before a statement fails as
      // busy.
      sqlite3_busy_timeout(db_, 5000);
    }
  }
  ~Database() { sqlite3_close(db_); }
  bool open() const { return db_ != nullptr; }

  // Runs one statement with text values bound in order; every row goes to `row`.
  bool run(const char* sql, const std::vector<std::string>& values,
           const std::function<void(sqlite3_stmt*)>& row = nullptr) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
    // SQL parameters count from 1 while the vector counts from 0, hence i + 1. SQLITE_TRANSIENT
    // makes SQLite take its own copy of the text.
    for (size_t i = 0; i < values.size(); ++i)
      sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].c_str(), -1,
                        SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
      if (row) row(statement);
    sqlite3_finalize(statement);
    // Only SQLITE_DONE is success. An UPDATE that matches no row also ends that way, so true does
    // not mean that something changed.
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3* db_ = nullptr;
};

// SQL NULL becomes an empty string. The text is copied because SQLite's pointer is valid only
// until the statement moves on.
std::string Column(sqlite3_stmt* statement, int index) {
  const unsigned char* text = sqlite3_column_text(statement, index);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Gives the ProcessorFamily for a newly inserted product; a platform other than the two named
// counts as "64Bit". For an installed copy the family comes from its inventory row instead.
std::string FamilyOf(const std::string& platform) {
  if (platform == "osx10") return "32Bit";
  if (platform == "macarm64") return "Arm64Bit";
  return "64Bit";
}

// UTC time such as 2024-01-31T08:05:00Z: 20 characters and the terminator, which fit the buffer.
std::string Now() {
  char text[32];
  time_t now = time(nullptr);
  struct tm parts;
  gmtime_r(&now, &parts);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// ReadMedia fills this by position, so the order of the fields must match its initializer list.
struct Media {
  std::string sapCode, codexVersion, buildVersion, platform, baseVersion, name;
};

// What the media folder holds: nothing readable, media that are cut short or changed (they do
// not parse, or their payload's digest differs from the one the service wrote into them), or
// whole media.
enum class MediaState { kMissing, kDamaged, kWhole };

// Gives lowercase hex, and ReadMedia compares it exactly, so a digest written in capitals would
// count as different. Each filter owns the one attached to it, so the objects made with new are
// freed with the source.
std::string Sha256Hex(const std::string& bytes) {
  CryptoPP::SHA256 hash;
  std::string digest;
  CryptoPP::StringSource(
      bytes, true,
      new CryptoPP::HashFilter(hash,
                               new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), false)));
  return digest;
}

MediaState ReadMedia(const std::string& folder, Media& out) {
  std::string text;
  if (!ReadWhole(folder + "/" + kMediaFile, text)) return MediaState::kMissing;
  // With exceptions turned off, text that does not parse gives a discarded value, which is not an
  // object and so falls under kDamaged.
  nlohmann::json media = nlohmann::json::parse(text, nullptr, false);
  if (!media.is_object()) return MediaState::kDamaged;
  // The digest is checked only when the media carry one. The order of the conditions matters: the
  // types are tested before get<std::string>(), which would throw on another type.
  if (media.contains("payloadSha256") &&
      (!media["payloadSha256"].is_string() || !media.contains("payload") ||
       !media["payload"].is_string() ||
       Sha256Hex(media["payload"].get<std::string>()) !=
           media["payloadSha256"].get<std::string>())) {
    return MediaState::kDamaged;
  }
  // A field that is absent or not a string reads as empty, so optional fields need no handling of
  // their own.
  auto field = [&media](const char* key) {
    auto it = media.find(key);
    return it != media.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out = {field("sapCode"),  field("codexVersion"), field("buildVersion"),
         field("platform"), field("baseVersion"),  field("name")};
  // A readable object without a sapCode or codexVersion is reported as missing, not as damaged,
  // since it does not identify a product.
  return !out.sapCode.empty() && !out.codexVersion.empty() ? MediaState::kWhole
                                                           : MediaState::kMissing;
}

void Fail(Outcome& outcome, int status, const std::string& details, const Product& product) {
  outcome.status = status;
  outcome.subcodeDetails = details;
  outcome.productId = product.sapCode;
  outcome.productVersion = product.codexVersion;
}

// Deploys one product inside the open transaction.
bool DeployOne(Database& db, const Job& job, const Product& product,
               std::vector<ChangedPlist>& changed, Outcome& outcome) {
  // The media are checked before the inventory is queried or changed, so bad media cost nothing to
  // undo for this product.
  Media media;
  const MediaState state = ReadMedia(product.esdDirectory, media);
  if (state == MediaState::kDamaged) {
    Fail(outcome, kMediaMismatch,
         "Media in " + product.esdDirectory + " are incomplete or damaged (their digest differs)",
         product);
    return false;
  }
  if (state != MediaState::kWhole) {
    Fail(outcome, kMediaMissing, "Media not found in " + product.esdDirectory, product);
    return false;
  }
  // A request without a build version stands for the codex version. With "24.1" and no build,
  // media that state build "24.1" match, and so do media that state none.
  const std::string build =
      product.buildVersion.empty() ? product.codexVersion : product.buildVersion;
  if (media.sapCode != product.sapCode || media.codexVersion != product.codexVersion ||
      media.platform != product.platform ||
      (!media.buildVersion.empty() && media.buildVersion != build)) {
    Fail(outcome, kMediaMismatch,
         "Media of " + media.sapCode + " " + media.codexVersion + " " + media.platform +
             " do not match the request",
         product);
    return false;
  }

  // The installed copy this media updates.
  std::vector<std::string> key;
  // Platform and BaseVersion are stored as key/value rows, so the meta table is joined once for
  // each. Matching on the base version finds the copy of the same release line whatever its
  // present version; a copy with another base version is left alone.
  const char* find =
      "SELECT p.SAPCode, p.ProductVersion, p.ProcessorFamily FROM product_installation_info p "
      "JOIN product_installation_meta_info a ON a.SAPCode = p.SAPCode AND a.ProductVersion = "
      "p.ProductVersion AND a.ProcessorFamily = p.ProcessorFamily AND a.Key = 'Platform' "
      "JOIN product_installation_meta_info b ON b.SAPCode = p.SAPCode AND b.ProductVersion = "
      "p.ProductVersion AND b.ProcessorFamily = p.ProcessorFamily AND b.Key = 'BaseVersion' "
      "WHERE p.SAPCode = ? AND a.Value = ? AND b.Value = ? AND p.Status = 1";
  if (!db.run(find, {product.sapCode, product.platform, media.baseVersion}, [&](sqlite3_stmt* s) {
        // Only the first matching row is kept, should there be several.
        if (key.empty()) key = {Column(s, 0), Column(s, 1), Column(s, 2)};
      })) {
    Fail(outcome, kInventoryFailed, "Inventory query failed", product);
    return false;
  }
  // A product already at the media's version is not deployed again: a second deployment of the
  // same update in one run is a fault of the caller, not a success.
  if (!key.empty() && key[1] == product.codexVersion) {
    Fail(outcome, kAlreadyInstalled,
         product.sapCode + " " + product.codexVersion + " is installed already", product);
    return false;
  }
  std::string appLaunch, installDir;
  if (!key.empty()) {
    db.run(
        "SELECT Key, Value FROM product_installation_meta_info WHERE SAPCode = ? AND "
        "ProductVersion = ? AND ProcessorFamily = ? AND Key IN ('AppLaunch', 'InstallDir')",
        key, [&](sqlite3_stmt* s) {
          (Column(s, 0) == "AppLaunch" ? appLaunch : installDir) = Column(s, 1);
        });
  }
  // For a product not yet installed both strings are empty, so there is no bundle, and the process
  // check and the Info.plist change are skipped.
  const std::string bundle = FindBundle(appLaunch, installDir);
  if (!bundle.empty() && !job.skipConflictingProcessChecks && BundleIsRunning(bundle)) {
    Fail(outcome, kConflictingProcess, "Conflicting process running: " + bundle, product);
    return false;
  }

  bool ok = true;
  const std::string& codex = product.codexVersion;
  if (key.empty()) {
    // Not installed yet: a new copy.
    key = {product.sapCode, codex, FamilyOf(product.platform)};
    ok = db.run(
        "INSERT INTO product_installation_info (SAPCode, ProductVersion, ProcessorFamily, "
        "Status) VALUES (?, ?, ?, 1)",
        key);
    const std::vector<std::pair<std::string, std::string>> meta = {
        {"BaseVersion", media.baseVersion},
        {"Platform", product.platform},
        {"Name", media.name.empty() ? product.sapCode : media.name},
        {"InstallLang", job.installLanguage.empty() ? "mul" : job.installLanguage}};
    // Once a statement has failed, ok stops the remaining ones from running; the caller's rollback
    // removes what was already inserted.
    for (const auto& m : meta) {
      ok = ok && db.run(
                     "INSERT OR REPLACE INTO product_installation_meta_info (SAPCode, "
                     "ProductVersion, ProcessorFamily, Key, Value) VALUES (?, ?, ?, ?, ?)",
                     {key[0], key[1], key[2], m.first, m.second});
    }
  } else if (key[1] != codex) {
    // Every row keyed by the installed version moves to the new one.
    const char* moves[] = {
        "UPDATE product_installation_info SET ProductVersion = ? WHERE SAPCode = ? AND "
        "ProductVersion = ? AND ProcessorFamily = ?",
        "UPDATE product_installation_meta_info SET ProductVersion = ? WHERE SAPCode = ? AND "
        "ProductVersion = ? AND ProcessorFamily = ?",
        "UPDATE package_installation_info SET ProductVersion = ? WHERE SAPCode = ? AND "
        "ProductVersion = ? AND ProcessorFamily = ?",
        "UPDATE package_installation_meta_info SET ProductVersion = ? WHERE SAPCode = ? AND "
        "ProductVersion = ? AND ProcessorFamily = ?",
        "UPDATE Package_reference_info SET ProductVersion = ? WHERE SAPCode = ? AND "
        "ProductVersion = ? AND ProcessorFamily = ?",
        "UPDATE product_reference_info SET ProductVersion = ? WHERE SAPCode = ? AND "
        "ProductVersion = ? AND ProcessorFamily = ?",
        "UPDATE product_reference_info SET ReferencingProductVersion = ? WHERE "
        "ReferencingSAPCode = ? AND ReferencingProductVersion = ? AND "
        "ReferencingProcessorFamily = ?",
    };
    // The values follow the order of the placeholders: new version first, then the three that find
    // the row. Going from "24.0" to "24.1" binds "24.1", the code, "24.0" and the family.
    for (const char* sql : moves) ok = ok && db.run(sql, {codex, key[0], key[1], key[2]});
    // Changed only after the loop, because each move has to look for the old version. The
    // statements below then write under the new one.
    key[1] = codex;
  }
  ok = ok &&
       db.run(
           "INSERT OR REPLACE INTO product_installation_meta_info (SAPCode, ProductVersion, "
           "ProcessorFamily, Key, Value) VALUES (?, ?, ?, 'BuildVersion', ?)",
           {key[0], key[1], key[2], build}) &&
       db.run(
           "INSERT OR REPLACE INTO user_action_info (SAPCode, ProductVersion, "
           "ProcessorFamily, Action, TimeOfAction) VALUES (?, ?, ?, 'Install', ?)",
           {key[0], key[1], key[2], Now()});
  if (!ok) {
    Fail(outcome, kInventoryFailed, "Inventory update failed", product);
    return false;
  }
  // Done last because the transaction does not cover this file: when an inventory statement fails,
  // the plist of this product has not been touched.
  if (!bundle.empty() && !SetBundleVersions(bundle, codex, build, changed)) {
    Fail(outcome, kBundleFailed, "Cannot update " + bundle + "/Contents/Info.plist", product);
    return false;
  }
  outcome.deployed.push_back(product.sapCode + " " + codex);
  return true;
}

}  // namespace

bool ParseDriverInfo(const std::string& xml, Job& out, std::string& error) {
  // XML_PARSE_NONET keeps the parser from fetching anything over the network, and the other two
  // flags keep its messages off the error stream.
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "driverinfo.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    error = "the DriverInfo document is not XML";
    return false;
  }
  // Frees the document on each return below. The Job keeps only copied strings, so it can outlive
  // the document.
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> owner(doc, xmlFreeDoc);
  xmlNode* root = xmlDocGetRootElement(doc);
  xmlNode* product =
      root != nullptr && NameIs(root, "DriverInfo") ? Child(root, "ProductInfo") : nullptr;
  if (product == nullptr) {
    error = "the document has no DriverInfo/ProductInfo";
    return false;
  }
  Job job;
  job.product = ReadProduct(product);
  // The loop starts at the first Dependency and goes on through its siblings; the name test skips
  // the whitespace text between them. Without a Dependencies element it does not run at all.
  for (xmlNode* d = Child(Child(product, "Dependencies"), "Dependency"); d != nullptr; d = d->next)
    if (NameIs(d, "Dependency")) job.dependencies.push_back(ReadProduct(d));
  // RequestInfo may be absent: the texts are then empty and the process check stays on, as only
  // the exact text "true" turns it off.
  xmlNode* request = Child(root, "RequestInfo");
  job.skipConflictingProcessChecks = ChildText(request, "skipConflictingProcessChecks") == "true";
  job.installLanguage = ChildText(request, "InstallLanguage");
  job.proxyUserName = ChildText(request, "ProxyUserName");
  job.proxyPassword = ChildText(request, "ProxyPassword");
  // Assigned only at the end, so out is unchanged when parsing fails.
  out = job;
  return true;
}

Outcome Deploy(const Job& job, const std::string& inventoryPath) {
  Outcome outcome;
  // The pointers refer into job, which outlives this call. Dependencies come first and the main
  // product last, so it is deployed only after they have succeeded. An empty media folder leaves a
  // product out.
  std::vector<const Product*> products;
  for (const Product& d : job.dependencies)
    if (!d.esdDirectory.empty()) products.push_back(&d);
  if (!job.product.esdDirectory.empty()) products.push_back(&job.product);

  if (products.empty()) return outcome;  // everything is installed already

  Database db(inventoryPath);
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here, before any
  // plist is changed. The open() test comes first because run needs a valid handle.
  if (!db.open() || !db.run("BEGIN IMMEDIATE TRANSACTION", {})) {
    Fail(outcome, kInventoryFailed, "Cannot open the inventory " + inventoryPath, job.product);
    return outcome;
  }
  std::vector<ChangedPlist> changed;
  bool ok = true;
  for (const Product* p : products) {
    ok = DeployOne(db, job, *p, changed, outcome);
    if (!ok) break;
  }
  // The commit follows the plist changes, so a commit that fails can still be answered by putting
  // those files back.
  if (ok && !db.run("COMMIT TRANSACTION", {})) {
    Fail(outcome, kInventoryFailed, "Cannot commit the inventory changes", job.product);
    ok = false;
  }
  if (!ok) {
    db.run("ROLLBACK TRANSACTION", {});
    // Goes backwards so that the oldest content wins. If two products changed the same Info.plist
    // from A to B to C, the list holds A and B; B is written first and A last.
    for (auto it = changed.rbegin(); it != changed.rend(); ++it)
      ReplaceFile(it->path, it->original, it->mode);
    // Products that succeeded before the failure have been undone as well, so they must not be
    // reported as deployed.
    outcome.deployed.clear();
  }
  return outcome;
}

// The values are escaped because details can contain paths and media text with characters such as
// & or <. Empty fields still give their elements.
std::string ErrorDataXml(const Outcome& outcome) {
  return "<errorData><Error_Subcode_Details>" + feyda::EscapeXML(outcome.subcodeDetails) +
         "</Error_Subcode_Details><ErrorProductID>" + feyda::EscapeXML(outcome.productId) +
         "</ErrorProductID><ErrorProductVersion>" + feyda::EscapeXML(outcome.productVersion) +
         "</ErrorProductVersion></errorData>";
}

// For example, "ABC", "24.1" and "osx10" give "ABC_24.1_osx10.json". The parts are joined as they
// are, without any check for slashes or empty values.
std::string MediaName(const std::string& sapCode, const std::string& version,
                      const std::string& platform) {
  return sapCode + "_" + version + "_" + platform + ".json";
}

}  // namespace tarndeploy

// The least work a list run needs on a Mac's inventory, linked only to SQLite and libxml2: one
// read of the four inventory tables, one stat of every product's install folder, and one parse
// and walk of each catalog. bench/whole_run.py runs it in the same simulated Mac as Kestrun and
// compares the two.
//
//   whole_run_floor <tarnpim.db> <catalog.xml>...
//
// Prints the rows, folders and elements it saw, so that the work cannot be left out.

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {

const char* const kQueries[] = {
    "SELECT SAPCode, ProductVersion, ProcessorFamily, Key, Value FROM "
    "product_installation_meta_info",
    "SELECT SAPCode, ProductVersion, ProcessorFamily, Status FROM product_installation_info",
    "SELECT SAPCode, ProductVersion, ProcessorFamily, ReferencingSAPCode, "
    "ReferencingProductVersion, ReferencingProcessorFamily, Type FROM product_reference_info",
    "SELECT SAPCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion FROM "
    "package_installation_info",
};

long CountElements(xmlNode* node) {
  long count = 0;
  for (xmlNode* n = node; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) count += 1 + CountElements(n->children);
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: whole_run_floor <tarnpim.db> <catalog.xml>...\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  long rows = 0, bytes = 0, folders = 0;
  for (const char* sql : kQueries) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return 1;
    const bool meta = sql == kQueries[0];
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        sqlite3_column_text(stmt, c);
        bytes += sqlite3_column_bytes(stmt, c);
      }
      const char* key = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      if (meta && key != nullptr && std::strcmp(key, "InstallDir") == 0) {
        struct stat info;
        const char* folder = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 4));
        if (folder != nullptr && stat(folder, &info) == 0) ++folders;
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  long elements = 0;
  for (int i = 2; i < argc; ++i) {
    xmlDoc* doc = xmlReadFile(argv[i], nullptr, XML_PARSE_NONET);
    if (doc == nullptr) return 1;
    elements += CountElements(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
  }
  std::printf("%ld rows, %ld bytes, %ld folders, %ld elements\n", rows, bytes, folders, elements);
  return 0;
}

/* The library's bundle information, in the section the version lookups read. The section holds
   the property list's bytes only (no terminating zero byte). macsim_install.py rewrites the
   version in an installed copy: the comment at the end pads the text to a fixed length, so that
   another version fits in the same bytes. */
#define INFO_PLIST                                                                         \
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                                           \
  "<plist version=\"1.0\"><dict>"                                                          \
  "<key>CFBundleIdentifier</key><string>com.corvane.TarnPIM</string>"                      \
  "<key>CFBundleVersion</key><string>5.8.0</string>"                                       \
  "<!--                                                                                  " \
  "                                                                                -->"    \
  "</dict></plist>\n"

__attribute__((section("__info_plist"),
               used)) static const char info_plist[sizeof(INFO_PLIST) - 1] = INFO_PLIST;

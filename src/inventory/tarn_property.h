#pragma once

#include <map>
#include <string>

namespace Tarn {

// A bag of named texts whose values fill bracketed tokens ("[InstallDir]/x") in launch and
// configuration paths. With ignore-case on, names are stored in lower case and looked up
// either exactly or in lower case. A value; not thread-safe.
class TarnProperty {
 public:
  using Map = std::map<std::string, std::string>;

  TarnProperty() = default;

  // Exact lookup, then (with ignore-case on) lookup of the lower-cased name.
  virtual bool get(const std::string& name, std::string& outValue) const;
  // The stored value, or an empty text.
  virtual const std::string& getValue(const std::string& name) const;
  virtual std::string getExpandedValue(const std::string& name) const;
  // Inserts or overwrites; the name is lower-cased first when ignore-case is on.
  virtual void set(const std::string& name, const std::string& value);
  virtual void setAll(const TarnProperty& other);
  virtual void setAll(const Map& entries);
  virtual Map getAll() const;
  virtual const Map& entries() const;
  // Replaces tokens in `text` in place, at most 32 steps, starting over after each replacement
  // so that values may hold tokens themselves. False when a name was unknown (its token stays)
  // or a value was "<<ERROR>>" (expansion stops there).
  virtual bool expandTokens(std::string& text) const;
  virtual std::string expanded(const std::string& text) const;
  // The first language of "InstallLang" (a comma-separated list; "en_US" when absent).
  virtual std::string getInstallLanguage() const;

  // Switching it on re-stores every entry under its lower-cased name.
  void setIgnoreCase(bool on);
  bool ignoreCase() const { return ignoreCase_; }

 private:
  Map entries_;
  bool ignoreCase_ = false;
};

}  // namespace Tarn

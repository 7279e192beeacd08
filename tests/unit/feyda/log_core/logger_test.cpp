#include "feyda/log_core/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "feyda/log_core/log_target_registry.h"
#include "support/recording_logger.h"

namespace {

using kestrun_test::MemoryTarget;

// The registry is process-wide and never forgets a target, so every test registers its targets
// under a name of its own and keeps them alive for the rest of the program.
template <typename T>
T* Keep(std::unique_ptr<T> target) {
  static std::vector<std::unique_ptr<MemoryTarget>> kept;
  T* raw = target.get();
  kept.push_back(std::move(target));
  return raw;
}
MemoryTarget* NewTarget(const char* name, int level = feyda::INFO, bool startOk = true) {
  return Keep(std::make_unique<MemoryTarget>(name, level, startOk));
}

TEST(LogLevelName, NamesTheTableAndAllForOthers) {
  struct Case {
    int level;
    const char* name;
  };
  const Case cases[] = {
      {10, "TRACE"}, {20, "DEBUG"}, {30, "INFO"}, {40, "WARN"}, {50, "ERROR"}, {60, "FATAL"},
      {70, "NONE"},  {0, "ALL"},    {35, "ALL"},  {-1, "ALL"},  {80, "ALL"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.name, feyda::LogLevelName(c.level)) << c.level;
}

TEST(LogTargetRegistry, DispatchesInRegistrationOrderAndOncePerTarget) {
  struct Recording : MemoryTarget {
    Recording(const char* n, std::vector<std::string>* o, std::string tag)
        : MemoryTarget(n), order(o), tag(std::move(tag)) {}
    bool Write(int level, const char* p, const char* f, const char* c, const char* m,
               const char* code, const char* s, const char* format, va_list* args,
               bool lock) override {
      order->push_back(tag);
      return MemoryTarget::Write(level, p, f, c, m, code, s, format, args, lock);
    }
    std::vector<std::string>* order;
    std::string tag;
  };
  static std::vector<std::string> order;
  auto* first = Keep(std::make_unique<Recording>("order", &order, "first"));
  auto* second = Keep(std::make_unique<Recording>("order", &order, "second"));
  ASSERT_TRUE(feyda::RegisterTarget(first));
  ASSERT_TRUE(feyda::RegisterTarget(second));
  ASSERT_TRUE(feyda::RegisterTarget(first));  // already listed: changes nothing
  EXPECT_EQ(1, first->registrationCount());
  EXPECT_EQ(1, second->registrationCount());

  feyda::Logger logger("order", "P", "F", "C", "M");
  logger.Info("value %d", 7);
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), order);
  ASSERT_EQ(1u, first->messages.size());
  const MemoryTarget::Message& m = first->messages[0];
  EXPECT_EQ("value 7", m.text);
  EXPECT_EQ(feyda::INFO, m.level);
  EXPECT_EQ("P", m.product);
  EXPECT_EQ("F", m.family);
  EXPECT_EQ("C", m.component);
  EXPECT_EQ("M", m.module);
  EXPECT_EQ("", m.code);
  EXPECT_EQ("", m.source);
  EXPECT_TRUE(m.lock);  // dispatch always asks for the cross-process lock
  EXPECT_EQ("value 7", second->messages.at(0).text);
}

TEST(LogTargetRegistry, RefusesNullAndTargetsThatCannotStart) {
  EXPECT_FALSE(feyda::RegisterTarget(nullptr));
  MemoryTarget* broken = NewTarget("broken", feyda::INFO, /*startOk=*/false);
  EXPECT_FALSE(feyda::RegisterTarget(broken));
  EXPECT_EQ(0, broken->registrationCount());
  feyda::Logger("broken").Error("", "dropped");
  EXPECT_TRUE(broken->messages.empty());
}

// A message goes only to targets registered under the logger's own target name: with none of
// that name it reaches no target at all, not another one, and a dispatch without a name reaches
// nobody either.
TEST(Logger, WithoutRegisteredTargetDoesNothing) {
  MemoryTarget* bystander = NewTarget("somebody-registered", feyda::TRACE);
  ASSERT_TRUE(feyda::RegisterTarget(bystander));
  feyda::Logger nobody("nobody-registered", "", "Zelvik", "EDTUtilities", "X");
  nobody.Info("x");
  nobody.ErrorModule("m", "c", "x");
  feyda::Logger empty("", "", "Zelvik", "EDTUtilities", "X");
  empty.Error("", "x");
  feyda::GetLogTargetRegistry()->DispatchMessage(nullptr, feyda::ERROR, "", "", "", "", "", "", "x",
                                                 nullptr);
  feyda::GetLogTargetRegistry()->DispatchMessage("", feyda::ERROR, "", "", "", "", "", "", "x",
                                                 nullptr);
  EXPECT_TRUE(bystander->messages.empty());
  // The same target does get the message under its own name.
  feyda::Logger("somebody-registered").Info("y");
  ASSERT_EQ(1u, bystander->messages.size());
  EXPECT_EQ("y", bystander->messages[0].text);
}

TEST(Logger, FiltersByTargetLevel) {
  MemoryTarget* info = NewTarget("levels-info", feyda::INFO);
  MemoryTarget* debug = NewTarget("levels-debug", feyda::DEBUG);
  MemoryTarget* trace = NewTarget("levels-trace", feyda::TRACE);
  for (MemoryTarget* t : {info, debug, trace}) ASSERT_TRUE(feyda::RegisterTarget(t));
  for (const char* name : {"levels-info", "levels-debug", "levels-trace"}) {
    feyda::Logger(name).Debug("debug line");
  }
  EXPECT_TRUE(info->messages.empty());
  EXPECT_EQ(1u, debug->messages.size());
  EXPECT_EQ(1u, trace->messages.size());
}

TEST(Logger, NullArgumentRules) {
  MemoryTarget* t = NewTarget("nulls", feyda::TRACE);
  ASSERT_TRUE(feyda::RegisterTarget(t));
  feyda::Logger logger("nulls", nullptr, "F", nullptr, "Mod");
  const char* noFormat = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  logger.Info(noFormat);  // a null format is dropped
#pragma GCC diagnostic pop
  logger.Warn(nullptr, "warn without code");   // a null code becomes ""
  logger.WarnModule("m", nullptr, "dropped");  // module operations need every argument
  logger.WarnModule(nullptr, "c", "dropped");
  logger.InfoModule(nullptr, "dropped");
  logger.InfoModule("other", "module %s", "swap");
  logger.ErrorModule("em", "E1", "error module");
  logger.Log(feyda::FATAL, nullptr, nullptr, "log %d", 1);
  logger.Log(99, "c", "src", "odd level");

  ASSERT_EQ(5u, t->messages.size());
  EXPECT_EQ("warn without code", t->messages[0].text);
  EXPECT_EQ(feyda::WARN, t->messages[0].level);
  EXPECT_EQ("", t->messages[0].code);
  EXPECT_EQ("", t->messages[0].product);  // a null tag is empty
  EXPECT_EQ("Mod", t->messages[0].module);
  EXPECT_EQ("module swap", t->messages[1].text);
  EXPECT_EQ("other", t->messages[1].module);  // replaced for this message only
  EXPECT_EQ("E1", t->messages[2].code);
  EXPECT_EQ("em", t->messages[2].module);
  EXPECT_EQ(feyda::FATAL, t->messages[3].level);
  EXPECT_EQ("", t->messages[3].source);
  EXPECT_EQ(99, t->messages[4].level);
  EXPECT_EQ("src", t->messages[4].source);
  EXPECT_EQ("Mod", logger.module());
}

}  // namespace

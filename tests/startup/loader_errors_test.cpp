// Loading a missing or a broken engine module: the errors and the report that
// end such a run. Real dlopen, no fake table.
#include <gtest/gtest.h>

#include <QDir>
#include <cerrno>
#include <QRegularExpression>

#include "engine/loader.h"
#include "startup.h"

namespace {

// Matches `text` against an anchored expression, saying what it got.
testing::AssertionResult Matches(const QString& text, const QString& pattern) {
  if (QRegularExpression(pattern).match(text).hasMatch()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\"" << text.toStdString() << "\" does not match " << pattern.toStdString();
}

}  // namespace

TEST(LoadEngine, MissingModuleRaisesTheSystemError) {
  EngineConfig().LibraryFile = QDir::tempPath() + "/karvesta-no-such-folder/libcef.so";
  try {
    LoadEngine();
    FAIL() << "no error";
  } catch (const EOSError& error) {
    EXPECT_EQ(error.Code, ENOENT);
    EXPECT_TRUE(Matches(QString::fromLocal8Bit(error.what()), "^System Error\\.  Code: 2\\.\\n\\S.*"));
    EXPECT_TRUE(Matches(LastChanceReportText(error),
                        "^Exception EOSError in module karvesta at [0-9A-F]+\\.\\nSystem Error\\.  Code: 2\\.\\n.*\\.$"));
  }
  EXPECT_FALSE(EngineInitialized());
  UnloadEngine();
}

class BrokenModule : public testing::TestWithParam<const char*> {};

TEST_P(BrokenModule, RaisesInvalidLibraryVersion) {
  EngineConfig().LibraryFile = QString::fromLocal8Bit(GetParam());
  try {
    LoadEngine();
    FAIL() << "no error";
  } catch (const ECefException& error) {
    EXPECT_STREQ(error.what(), "Invalid CEF Library version");
    EXPECT_TRUE(Matches(LastChanceReportText(error),
                        "^Exception ECefException in module karvesta at [0-9A-F]+\\.\\nInvalid CEF Library version\\.$"));
  }
  EXPECT_FALSE(EngineInitialized());
  UnloadEngine();
}

INSTANTIATE_TEST_SUITE_P(Modules, BrokenModule,
                         testing::Values(KARVESTA_NO_ENTRY_MODULE, KARVESTA_PARTIAL_ENTRY_MODULE,
                                         KARVESTA_FOREIGN_MODULE, KARVESTA_OTHER_VERSION_MODULE));

// Loading a missing or a broken engine module: the errors and the report that
// end such a run. Real dlopen, no fake table.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <functional>
#include <QRegularExpression>

#include "engine/loader.h"
#include "process/startup.h"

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

// dlopen sets no errno: the code must be the one the message names, whatever
// errno held before.
struct Unloadable {
  const char* name;
  std::function<QString(const QString& folder)> make;  // the file to load
  int code;
};

class UnloadableModule : public testing::TestWithParam<Unloadable> {};

TEST_P(UnloadableModule, CodeMatchesTheText) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  EngineConfig().LibraryFile = GetParam().make(folder.path());
  errno = EPERM;
  try {
    LoadEngine();
    FAIL() << "no error";
  } catch (const EOSError& error) {
    const int code = GetParam().code;
    EXPECT_EQ(error.Code, code);
    const QString text = QString::fromLocal8Bit(error.what());
    EXPECT_TRUE(Matches(text, QString("^System Error\\.  Code: %1\\.\\n").arg(code))) << GetParam().name;
    EXPECT_TRUE(text.contains(QString::fromLocal8Bit(std::strerror(code)))) << text.toStdString();
  }
  UnloadEngine();
}

QString Write(const QString& path, const QByteArray& content) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(content);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnloadableModule,
    testing::Values(
        Unloadable{"missing", [](const QString& d) { return d + "/libcef.so"; }, ENOENT},
        Unloadable{"folder", [](const QString& d) { QDir(d).mkdir("libcef.so"); return d + "/libcef.so"; }, EISDIR},
        Unloadable{"text", [](const QString& d) { return Write(d + "/libcef.so", "not a library\n"); }, ENOEXEC},
        Unloadable{"empty", [](const QString& d) { return Write(d + "/libcef.so", ""); }, ENOEXEC},
        Unloadable{"truncated ELF",
                   [](const QString& d) { return Write(d + "/libcef.so", QByteArray("\x7f" "ELF\x02\x01\x01", 7)); },
                   ENOEXEC}),
    [](const testing::TestParamInfo<Unloadable>& given) {
      std::string n = given.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

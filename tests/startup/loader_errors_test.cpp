// Loading a missing or a broken engine module: the errors and the report that
// end such a run. Real dlopen, no fake table.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <functional>

#include "engine/loader.h"
#include "process/startup.h"

namespace {

// Says what `text` is when it does not match the expression.
QByteArray Mismatch(const QString& text, const QString& pattern) {
  // An empty result means a match. The search is unanchored, so the patterns bring their own ^ and
  // $; a dot does not match a newline, so .* stays on one line of the text.
  if (QRegularExpression(pattern).match(text).hasMatch()) return QByteArray();
  return ("\"" + text + "\" does not match " + pattern).toLocal8Bit();
}

// A macro, since QVERIFY2 returns from the function it stands in: here that ends the test itself.
// The named array keeps the message alive while QVERIFY2 reads it.
#define VERIFY_MATCHES(text, pattern)                 \
  do {                                                \
    const QByteArray why = Mismatch(text, pattern);   \
    QVERIFY2(why.isEmpty(), why.constData());         \
  } while (false)

// The file is flushed and closed when f goes out of scope, so the content is on disk before the
// loader opens the returned path.
QString Write(const QString& path, const QByteArray& content) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(content);
  return path;
}

// The file to load, made in `folder`.
using MakeModule = std::function<QString(const QString& folder)>;

}  // namespace
// Lets QtTest store the function in a data column and QFETCH take it out again.
Q_DECLARE_METATYPE(MakeModule)

class LoaderErrorsTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() {
    // Runs after each data row, failed ones too: a refused load must not leave the engine
    // initialized.
    QVERIFY(!EngineInitialized());
    UnloadEngine();
  }

  void missingModuleRaisesTheSystemError() {
    EngineConfig().LibraryFile = QDir::tempPath() + "/karvesta-no-such-folder/libcef.so";
    try {
      LoadEngine();
      // QFAIL returns rather than throws, so the handler below cannot swallow it.
      QFAIL("no error");
    } catch (const EOSError& error) {
      QCOMPARE(error.Code, ENOENT);
      // ENOENT is 2 on Linux; \S demands some text after the code line.
      VERIFY_MATCHES(QString::fromLocal8Bit(error.what()), "^System Error\\.  Code: 2\\.\\n\\S.*");
      VERIFY_MATCHES(LastChanceReportText(error),
                     "^Exception EOSError in module karvesta at [0-9A-F]+\\.\\nSystem Error\\.  Code: 2\\.\\n.*\\.$");
    }
  }

  void brokenModuleRaisesInvalidLibraryVersion_data() {
    QTest::addColumn<QString>("module");
    QTest::newRow("no entry point") << QStringLiteral(KARVESTA_NO_ENTRY_MODULE);
    QTest::newRow("all but the last entry point") << QStringLiteral(KARVESTA_PARTIAL_ENTRY_MODULE);
    QTest::newRow("no identity") << QStringLiteral(KARVESTA_FOREIGN_MODULE);
    QTest::newRow("other version") << QStringLiteral(KARVESTA_OTHER_VERSION_MODULE);
  }
  void brokenModuleRaisesInvalidLibraryVersion() {
    QFETCH(QString, module);
    EngineConfig().LibraryFile = module;
    try {
      LoadEngine();
      QFAIL("no error");
    } catch (const ECefException& error) {
      QCOMPARE(error.what(), "Invalid CEF Library version");
      VERIFY_MATCHES(LastChanceReportText(error),
                     "^Exception ECefException in module karvesta at [0-9A-F]+\\.\\nInvalid CEF Library version\\.$");
    }
  }

  // dlopen sets no errno: the code must be the one the message names, whatever
  // errno held before.
  void unloadableModuleCodeMatchesTheText_data() {
    // Rows hold a function rather than a path, because the temporary folder exists only once the
    // row runs.
    QTest::addColumn<MakeModule>("make");
    QTest::addColumn<int>("code");
    QTest::newRow("missing") << MakeModule([](const QString& d) { return d + "/libcef.so"; }) << ENOENT;
    QTest::newRow("folder") << MakeModule([](const QString& d) {
      QDir(d).mkdir("libcef.so");
      return d + "/libcef.so";
    }) << EISDIR;
    QTest::newRow("text") << MakeModule([](const QString& d) { return Write(d + "/libcef.so", "not a library\n"); })
                          << ENOEXEC;
    QTest::newRow("empty") << MakeModule([](const QString& d) { return Write(d + "/libcef.so", ""); }) << ENOEXEC;
    // The literal is split after \x7f, or the E would be read as another hex digit. The magic is
    // right, but seven bytes are too few for an ELF header.
    QTest::newRow("truncated ELF") << MakeModule([](const QString& d) {
      return Write(d + "/libcef.so", QByteArray("\x7f" "ELF\x02\x01\x01", 7));
    }) << ENOEXEC;
  }
  void unloadableModuleCodeMatchesTheText() {
    QFETCH(MakeModule, make);
    QFETCH(int, code);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    EngineConfig().LibraryFile = make(folder.path());
    // EPERM (1) is no row's expected code, so a loader that passed on the old errno would fail the
    // comparison with 2, 21 or 8.
    errno = EPERM;
    try {
      LoadEngine();
      QFAIL("no error");
    } catch (const EOSError& error) {
      QCOMPARE(error.Code, code);
      const QString text = QString::fromLocal8Bit(error.what());
      VERIFY_MATCHES(text, QString("^System Error\\.  Code: %1\\.\\n").arg(code));
      // Ties number and words together: for code 8 the text must also hold strerror(8).
      QVERIFY2(text.contains(QString::fromLocal8Bit(std::strerror(code))), qPrintable(text));
    }
  }
};

QTEST_APPLESS_MAIN(LoaderErrorsTest)
#include "loader_errors_test.moc"

// The page scripts every frame gets: what compacting them cuts and keeps,
// and that each stays below the size from which Blink parks a script's
// source (compressed and written to disk seconds after the load, at the
// page's idle time).
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QWebEngineScript>

#include "engine/qt/engine_internal.h"

using namespace engine;

class PageScriptsTest : public QObject {
  Q_OBJECT

 private slots:
  void compact_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("compacted");
    QTest::newRow("comment lines, blank lines, indentation")
        << "// head\n(function () {\n\n  // why\n    var a = 1;  \n\t}\r\n)();\n"
        << "(function () {\nvar a = 1;\n}\n)();\n";
    // A line break stays wherever one was: return and ++ read it.
    QTest::newRow("line breaks between tokens kept") << "return\n  // x\n  a\n  ++b\n" << "return\na\n++b\n";
    QTest::newRow("// after code, in strings and regexes")
        << "  var u = 'ws://h/'; // end\n  var r = /\\/\\//g, s = \"a // b\";\n"
        << "var u = 'ws://h/'; // end\nvar r = /\\/\\//g, s = \"a // b\";\n";
    // Tokens that may span lines leave the script as it is.
    QTest::newRow("template literal") << "var t = `\n  // text\n`;\n" << "var t = `\n  // text\n`;\n";
    QTest::newRow("block comment") << "/* a\n  // b */ f();\n" << "/* a\n  // b */ f();\n";
    QTest::newRow("line continuation") << "var s = 'a\\\n  // b';\n" << "var s = 'a\\\n  // b';\n";
  }

  void compact() {
    QFETCH(QString, source);
    QFETCH(QString, compacted);
    QCOMPARE(compactScript(source), compacted);
  }

  // Every script as the module hands it out: cut (none keeps a token that
  // spans lines), pure ASCII (one other character would double its size
  // to Blink), with room below the limit for what the module fills in (the
  // extensions' code, the emulator's settings, secrets).
  void shipped() {
    const QStringList names = QDir(QStringLiteral(":/scripts")).entryList(QDir::Files);
    QVERIFY(!names.isEmpty());
    for (const QString& file : names) {
      const QString name = file.chopped(3);
      QFile f(QStringLiteral(":/scripts/") + file);
      QVERIFY(f.open(QIODevice::ReadOnly));
      const QString raw = QString::fromUtf8(f.readAll());
      const QString script = moduleScript(qPrintable(name));
      QVERIFY2(script.size() < raw.size(), qPrintable(name + " was not compacted"));
      QCOMPARE(compactScript(script), script);
      for (const QChar c : script) QVERIFY2(c.unicode() < 0x80, qPrintable(name + " is not pure ASCII"));
      QVERIFY2(script.size() <= kParkableScriptBytes - 1000,
               qPrintable(QStringLiteral("%1 is %2 bytes").arg(name).arg(script.size())));
    }
  }

  // Parameters reach the script as the JSON encoder wrote them, and the
  // script stays pure ASCII whatever they hold.
  void parameters_data() {
    QTest::addColumn<QString>("value");
    QTest::newRow("quotes and a backslash") << QStringLiteral("a'b\"c\\d");
    QTest::newRow("script end and a line break") << QStringLiteral("</script>\n<b>");
    QTest::newRow("line separators") << QString::fromUtf8("x\u2028y\u2029z");
    QTest::newRow("other characters") << QString::fromUtf8("caf\u00e9 \u4e2d \U0001F600");
  }

  void parameters() {
    QFETCH(QString, value);
    const QWebEngineScript script =
        pageScript("window_open", {{QStringLiteral("secret"), value}, {QStringLiteral("marker"), QStringLiteral("m")}},
                   QStringLiteral("1"), false);
    QCOMPARE(script.name(), QStringLiteral("karvesta-window_open"));
    QCOMPARE(script.injectionPoint(), QWebEngineScript::DocumentCreation);
    QVERIFY(!script.runsOnSubFrames());
    const QString source = script.sourceCode();
    for (const QChar c : source) QVERIFY2(c.unicode() < 0x80, qPrintable(source.right(200)));
    const QString head = moduleScript("window_open") + QLatin1Char('(');
    const QString tail = QStringLiteral(",1);\n");
    QVERIFY(source.startsWith(head) && source.endsWith(tail));
    const QString json = source.mid(head.size(), source.size() - head.size() - tail.size());
    QJsonParseError error;
    const QJsonObject parsed = QJsonDocument::fromJson(json.toLatin1(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(parsed.value(QStringLiteral("secret")).toString(), value);
  }
};

QTEST_GUILESS_MAIN(PageScriptsTest)
#include "page_scripts_test.moc"

// The scheme `local` through the real engine: what a page of the main window
// shows for a folder with tricky names, a large file, a missing path and a
// folder named without its trailing '/'.
#include <QDir>
#include <QFile>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/chromium.h"
#include "engine/file_scheme.h"
#include "engine_fixture.h"
#include "main.h"

namespace {

void WriteFile(const QByteArray& path, const QByteArray& content) {
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  QVERIFY(fd >= 0);
  QCOMPARE(qint64(::write(fd, content.constData(), size_t(content.size()))), qint64(content.size()));
  ::close(fd);
}

}  // namespace

class FileSchemeEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QByteArray templ = QFile::encodeName(QDir::tempPath()) + "/local_scheme_engine-XXXXXX";
    QVERIFY(mkdtemp(templ.data()));
    FRoot = templ + '/';
    QCOMPARE(mkdir((FRoot + "sub dir").constData(), 0755), 0);
    WriteFile(FRoot + "<img src=x onerror=alert(1)>", "x");
    WriteFile(FRoot + "raw\xFF\xFE.txt", "raw bytes");
    // Plain text, so that the page's own text is the file, byte for byte.
    quint32 x = 7;
    for (int i = 0; i < 5 * 1024 * 1024 + 7; ++i) {
      x = x * 1103515245u + 12345u;
      FText.append(char('a' + (x >> 24) % 26));
    }
    WriteFile(FRoot + "big.txt", FText);
    FForm = EngineFixture::CreateMainForm();
  }

  void cleanupTestCase() {
    nftw(FRoot.constData(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }

  void listingShowsNamesAsText() {
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl()) >= 0);
    const QString text = Visit(false);
    const QStringList names = {"Parent folder", "sub dir/", "<img src=x onerror=alert(1)>", "big.txt",
                               QString::fromUtf8("raw\uFFFD\uFFFD.txt")};
    int at = 0;
    for (const QString& name : names) {
      const int next = text.indexOf(name, at);
      QVERIFY2(next >= at, qPrintable(name + " missing or out of order in: " + text));
      at = next + name.size();
    }
    // The page as the engine holds it: the name is text, not an element.
    const QString source = Visit(true);
    QVERIFY(source.contains("&lt;img src=x onerror=alert(1)&gt;"));
    QVERIFY(!source.contains("<img", Qt::CaseInsensitive));
  }

  void linksOpenTheirEntries() {
    // The addresses the listing links to.
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl() + "raw%FF%FE.txt") >= 0);
    QCOMPARE(Visit(false).trimmed(), QString("raw bytes"));
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl() + "sub%20dir/") >= 0);
    QVERIFY(Visit(false).contains("Parent folder"));
  }

  void largeFileArrivesWhole() {
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl() + "big.txt", QString(), 60000) >= 0);
    const QByteArray seen = Visit(false).toLatin1();
    QCOMPARE(seen.size(), FText.size());
    QVERIFY(seen == FText);
  }

  void missingPathGivesTheNotFoundPage() {
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl() + "no%20such%20%3Cfile%3E") >= 0);
    const QString text = Visit(false);
    QVERIFY2(text.contains(QString::fromUtf8(FRoot) + "no such <file> not found"), qPrintable(text));
    QVERIFY(text.startsWith("Not found"));
  }

  void folderWithoutSlashKeepsItsLinks() {
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl() + "sub%20dir") >= 0);
    // Where "Parent folder" leads, as the engine resolves it.
    FForm->crm->Browser()->GetMainFrame()->ExecuteJavaScript(
        "document.body.textContent = 'link ' + document.querySelector('a').href", "about:blank", 0);
    QString text;
    for (int waited = 0; !text.startsWith("link ") && waited < 15000; waited += 50) {
      QTest::qWait(50);
      text = Visit(false);
    }
    QCOMPARE(text.trimmed(), "link " + FolderUrl());
  }

 private:
  QString FolderUrl() const { return file_scheme::LocalUrlFromPath(FRoot); }

  // The main frame's text, or its source.
  QString Visit(bool source) {
    struct TVisitor : CefStringVisitor {
      QString text;
      bool done = false;
      void Visit(const CefString& string) override {
        text = string;
        done = true;
      }
    };
    auto visitor = std::make_shared<TVisitor>();
    CefRefPtr<CefFrame> frame = FForm->crm->Browser()->GetMainFrame();
    if (source) frame->GetSource(visitor);
    else frame->GetText(visitor);
    for (int waited = 0; !visitor->done && waited < 30000; waited += 10) QTest::qWait(10);
    return visitor->text;
  }

  QByteArray FRoot, FText;
  TMainForm* FForm = nullptr;
};

KARVESTA_ENGINE_TEST_MAIN(FileSchemeEngineTest)
#include "file_scheme_engine_test.moc"

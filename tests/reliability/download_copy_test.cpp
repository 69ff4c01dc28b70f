// A finished download saved to another file system is copied there, through
// the real engine in the real main window: the window and the page run on
// while the copy is written aside, the file takes its name only once whole,
// and a copy that fails leaves nothing there and keeps the download.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/chromium.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "window/main.h"
#include "reliability_kit.h"
#include "when_shown.h"

namespace {

using namespace reliability;

QString Folder() { return QDir(QCoreApplication::applicationDirPath()).absolutePath(); }

dev_t DeviceOf(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(-1);
}

// Up to 1 GiB, so that the copy takes a while (about 2 s here): the
// window's ticks while it is written aside show that the copy is not in its
// thread. Each test sizes its files to the room there is.
constexpr qint64 kLargest = 1 << 30;
// Below this a copy to memory is over before the window could tick.
constexpr qint64 kTimeable = 256 << 20;

bool privateMounts = false;

// The copy is written aside in `folder`: the engine runs in this process.
bool AsideIn(const QString& folder) { return WritingInto(folder, QCoreApplication::applicationPid()); }

}  // namespace

class DownloadCopyTest : public QObject {
  Q_OBJECT
  TMainForm* form = nullptr;
  HttpServer server;
  QByteArray body, bodyHash;
  QString other;  // a folder on another file system than Folder()
  QStringList statuses;

  QFileDialog* WaitForDialog(QFileDialog* except = nullptr) {
    const QPointer<QWidget> answered(except);
    QWidget* shown = nullptr;
    const auto another = [&] { return (shown = VisibleTopLevel<QFileDialog>()) && OtherThan(shown, answered); };
    return EventWait::Until(another, kWait) ? qobject_cast<QFileDialog*>(shown) : nullptr;
  }

  // The page offers `name`; true once its dialog shows and the file is in.
  QFileDialog* Download(const QByteArray& name) {
    const QString path = "/" + QString::fromUtf8(name);
    server.Route(path, [this, name](const HttpRequest&) {
      HttpResponse r = Attachment(body, "attachment; filename=\"" + name + "\"");
      r.pieceSize = 1 << 20;
      return r;
    });
    form->crm->Browser()->GetMainFrame()->LoadURL(server.Url(path));
    return WaitForDialog();
  }

  // `count` downloads have come in whole, or, with `started`, have begun:
  // what comes in before the user has chosen is bounded.
  bool Arrived(int count, bool started = false) {
    const QRegularExpression name(started ? "^Unconfirmed \\d+(\\.download)?$" : "^Unconfirmed \\d+$");
    return EventWait::Until([&] { return Entries(Folder()).filter(name).size() >= count; }, 120000);
  }

  void UseBody(qint64 size) {
    if (body.size() == size) return;
    body = LargeBody(int(size));
    bodyHash = QCryptographicHash::hash(body, QCryptographicHash::Sha1);
  }

  // Sizes the body to `files` copies on `other` and their temporaries here,
  // or skips, saying why.
  bool Room(int files, qint64 least) {
    const qint64 size = qMin(SizeFor(other, files, kLargest, least), SizeFor(Folder(), files, kLargest, least));
    if (size == 0) {
      QTest::qSkip(qPrintable(QString("needs room for %1 file(s) of %2 MiB or more in a quarter of the free space: %3 "
                                      "has %4 MiB free, %5 has %6 MiB")
                                  .arg(files)
                                  .arg(least >> 20)
                                  .arg(other)
                                  .arg(FreeBytes(other) >> 20)
                                  .arg(Folder())
                                  .arg(FreeBytes(Folder()) >> 20)),
                   __FILE__, __LINE__);
      return false;
    }
    UseBody(size);
    qInfo("%d file(s) of %lld MiB", files, size >> 20);
    return true;
  }

  QString Failure() {
    auto* box = form->findChild<QMessageBox*>("downloadFailed");
    return box && box->isVisible() ? box->informativeText() : QString();
  }

 private slots:
  void initTestCase() {
    OpenStartPage(server, form);
    if (QTest::currentTestFailed()) return;
    other = QDir::cleanPath("/dev/shm");
    if (!QFileInfo(other).isDir() || !QFileInfo(other).isWritable() || DeviceOf(other) == DeviceOf(Folder()))
      QSKIP(qPrintable(QString("no writable folder on another file system than %1: /dev/shm is missing or on the same "
                               "device, so no copy across file systems can be provoked")
                           .arg(Folder())), );
    // The page counts in its title; each change crosses the GUI thread.
    server.Route("/ticker", HttpResponse::Html("<title>t0</title><script>let n = 0;"
                                               "setInterval(() => document.title = 't' + ++n, 10);</script>"));
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/ticker")), 200);
    auto previous = form->crm->OnDownloadUpdated;
    form->crm->OnDownloadUpdated = [this, previous](QObject* s, CefRefPtr<CefBrowser> b, CefRefPtr<CefDownloadItem> i,
                                                     CefRefPtr<CefDownloadItemCallback> c) {
      previous(s, b, i, c);
      if (statuses.isEmpty() || statuses.last() != form->StatusText()) statuses << form->StatusText();
    };
  }
  void init() {
    statuses.clear();
    form->SetStatusText(QString());
  }

  // Saved to another file system: while the copy is written aside, the
  // window's event loop and the page's timer run on; then the file is there
  // whole, under its name only, and the temporary file is gone.
  void copyLeavesTheWindowRunning() {
    if (!Room(1, kTimeable)) return;
    const QStringList before = Entries(Folder());
    QTemporaryDir target(other + "/krv-copy-XXXXXX");
    QVERIFY(target.isValid());
    QFileDialog* dialog = Download("krv-copy.bin");
    QVERIFY(dialog);
    QVERIFY(Arrived(1, true));
    int ticks = 0, titles = 0;
    bool partial = false;  // the chosen name on less than the whole file
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      ticks += AsideIn(target.path());
      const QFileInfo saved(target.filePath("chosen.bin"));
      partial = partial || (saved.exists() && saved.size() != body.size());
    });
    const auto counting = QObject::connect(form, &QWidget::windowTitleChanged, [&] {
      titles += AsideIn(target.path());
    });
    tick.start(5);  // each look reads the whole fd table: at 1 ms it held the loop under the sanitizers
    SaveAs(dialog, target.filePath("chosen.bin"));
    QVERIFY2(EventWait::Until([&] { return !statuses.isEmpty() && statuses.last().isEmpty(); }, 120000),
             qPrintable(statuses.join(" | ")));
    tick.stop();
    QObject::disconnect(counting);
    qInfo("while the copy was written aside: %d event-loop ticks, %d title changes", ticks, titles);
    QVERIFY2(ticks >= 10 && titles >= 3, qPrintable(QString("while the copy was written aside the event loop ticked %1 "
                                                            "times and the page's title changed %2 times")
                                                        .arg(ticks)
                                                        .arg(titles)));
    QVERIFY(!partial);
    QCOMPARE(Entries(target.path()), QStringList{"chosen.bin"});
    QCOMPARE(HashOf(target.filePath("chosen.bin")), bodyHash);
    QVERIFY2(Entries(Folder()) == before, qPrintable(Entries(Folder()).join(", ")));
    QVERIFY(Failure().isEmpty());
  }

  // Two downloads saved one right after the other: both copies land whole.
  void twoCopiesAtOnce() {
    if (!Room(2, 1 << 20)) return;
    const QStringList before = Entries(Folder());
    QTemporaryDir target(other + "/krv-copy-XXXXXX");
    QVERIFY(target.isValid());
    QFileDialog* first = Download("krv-one.bin");
    QVERIFY(first);
    server.Route("/krv-two.bin", [this](const HttpRequest&) {
      HttpResponse r = Attachment(body, "attachment; filename=\"krv-two.bin\"");
      r.pieceSize = 1 << 20;
      return r;
    });
    form->crm->Browser()->GetMainFrame()->LoadURL(server.Url("/krv-two.bin"));
    QVERIFY(Arrived(2, true));
    bool both = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      int open = 0;
      const QDir fds("/proc/self/fd");
      for (const QString& fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        open += QFile::symLinkTarget(fds.filePath(fd)).startsWith(target.path() + "/");
      both = both || open >= 2;
    });
    // Not too often: the downloads still come in on this thread, held until
    // the choice, and a listing of our files every millisecond slows them.
    tick.start(20);
    SaveAs(first, target.filePath("one.bin"));
    QFileDialog* second = WaitForDialog(first);
    QVERIFY(second);
    SaveAs(second, target.filePath("two.bin"));
    QVERIFY(EventWait::Until([&] { return Entries(target.path()) == QStringList({"one.bin", "two.bin"}); }, 240000));
    QVERIFY(EventWait::Until([&] { return Entries(Folder()) == before; }, kWait));
    tick.stop();
    qInfo("both copies were written aside at once: %s", both ? "yes" : "no");
    QCOMPARE(HashOf(target.filePath("one.bin")), bodyHash);
    QCOMPARE(HashOf(target.filePath("two.bin")), bodyHash);
    QVERIFY(Failure().isEmpty());
  }

  // The chosen folder goes away, or becomes read-only, while the copy is
  // written: the failure is said as for any place that cannot be written,
  // nothing takes the chosen name there, and the download is kept whole in
  // the proposed folder under the chosen name.
  void targetLostMidway_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("folder removed") << "remove";
    QTest::newRow("folder made read-only") << "read-only";
  }
  void targetLostMidway() {
    QFETCH(QString, how);
    if (how == "read-only" && ::geteuid() == 0) QSKIP("root writes to read-only folders: run as a normal user", );
    // Removing the folder must come while the copy runs.
    if (!Room(1, 64 << 20)) return;
    const QStringList before = Entries(Folder());
    QTemporaryDir target(other + "/krv-copy-XXXXXX");
    QVERIFY(target.isValid());
    struct Writable {
      QString path;
      ~Writable() { QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); }
    } writable{target.path()};
    const QString chosen = target.filePath("chosen.bin");
    QFileDialog* dialog = Download("krv-lost.bin");
    QVERIFY(dialog);
    QVERIFY(Arrived(1, true));
    SaveAs(dialog, chosen);
    QVERIFY2(EventWait::Until([&] { return AsideIn(target.path()); }, 60000), "no copy was written aside");
    if (how == "remove")
      QVERIFY(QDir(target.path()).removeRecursively());
    else
      QVERIFY(QFile::setPermissions(target.path(), QFile::ReadOwner | QFile::ExeOwner));
    QVERIFY(EventWait::Until([&] { return !Failure().isEmpty(); }, 120000));
    const QString kept = QDir(Folder()).filePath("chosen.bin");
    QCOMPARE(form->StatusText(), QString("Download failed: krv-lost.bin"));
    QVERIFY2(Failure().contains(chosen) && Failure().contains(kept), qPrintable(Failure()));
    form->findChild<QMessageBox*>("downloadFailed")->close();
    QVERIFY(!QFile::exists(chosen));
    QCOMPARE(HashOf(kept), bodyHash);
    QVERIFY(QFile::remove(kept));
    QVERIFY2(Entries(Folder()) == before, qPrintable(Entries(Folder()).join(", ")));
  }

  // The chosen place fills up in the middle of a block of the copy: the
  // failure says so in the system's words, nothing takes the chosen name
  // there, and the download is kept whole in the proposed folder.
  void targetFillsUp() {
    if (!privateMounts)
      QSKIP("a file system that fills is mounted only as root (no FUSE or loop device for other users here)", );
    UseBody(8 << 20);
    SmallFileSystem small((5 << 19) + 3 * 4096);  // 2.5 MiB and three pages: the third block fills it
    QVERIFY(small.mounted);
    const QString kept = QDir(Folder()).filePath("chosen.bin");
    QFile::remove(kept);  // left by an earlier run that failed
    const QStringList before = Entries(Folder());
    const QString chosen = QDir(small.path()).filePath("chosen.bin");
    QFileDialog* dialog = Download("krv-full.bin");
    QVERIFY(dialog);
    QVERIFY(Arrived(1));
    SaveAs(dialog, chosen);
    QVERIFY(EventWait::Until([&] { return !Failure().isEmpty(); }, 60000));
    QCOMPARE(form->StatusText(), QString("Download failed: krv-full.bin"));
    QVERIFY2(Failure().contains("No space left on device") && Failure().contains(chosen) && Failure().contains(kept),
             qPrintable(Failure()));
    form->findChild<QMessageBox*>("downloadFailed")->close();
    QVERIFY2(Entries(small.path()).isEmpty(), qPrintable(Entries(small.path()).join(", ")));
    QCOMPARE(HashOf(kept), bodyHash);
    QVERIFY(QFile::remove(kept));
    QVERIFY2(Entries(Folder()) == before, qPrintable(Entries(Folder()).join(", ")));
  }
};

int main(int argc, char** argv) {
  privateMounts = reliability::PrivateMounts();
  if (!EngineFixture::Start(argc, argv)) return 1;
  int result;
  {
    DownloadCopyTest tc;
    QTEST_SET_MAIN_SOURCE_PATH
    result = QTest::qExec(&tc, argc, argv);
  }
  EngineFixture::Stop();
  return result;
}
#include "download_copy_test.moc"

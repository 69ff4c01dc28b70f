// A file at the plug-in's path that this machine cannot load as a plug-in
// (the Windows library under its own name, a library of another machine, a
// library of this one that does not load) leaves Flash to the emulator, and
// standard error says why. The kind of file comes as the first argument:
// windows or foreign, or unresolved, crashing or hanging with the library
// as the second.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QTest>
#include <cstdio>
#include <elf.h>
#include <unistd.h>

#include "engine/chromium.h"
#include "engine/loader.h"
#include "engine_fixture.h"
#include "flash_kit.h"
#include "http_server.h"
#include "window/main.h"

namespace {

QString PluginFile() {
  return QFileInfo(QFileInfo("/proc/self/exe").canonicalFilePath()).absolutePath() +
         "/pepflashplayer32_32_0_0_223.dll";
}

// The first bytes of each kind, which is all the choice reads.
QByteArray StandIn(const QByteArray& kind) {
  if (kind == "windows") return QByteArray("MZ\x90\0\3\0\0\0", 8) + QByteArray(4096, '\0');
  Elf32_Ehdr header{};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_ARM;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof header;
  return QByteArray(reinterpret_cast<const char*>(&header), sizeof header) + QByteArray(4096, '\0');
}

QByteArray gKind, gStderr;

// Why standard error says the file is no plug-in, by kind.
QByteArray Why(const QByteArray& kind) {
  if (kind == "windows") return "it is a Windows library";
  if (kind == "foreign") return "it is a library for another kind of machine";
  if (kind == "unresolved") return "undefined symbol: karvesta_no_such_symbol";
  if (kind == "crashing") return "it could not be loaded";
  if (kind == "hanging") return "it did not finish loading within 10 s";
  return "?";
}

// This process's children, by their names.
QStringList Children() {
  QStringList names;
  const QByteArray self = QByteArray::number(getpid());
  for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile stat("/proc/" + pid + "/stat");
    if (!pid.at(0).isDigit() || !stat.open(QIODevice::ReadOnly)) continue;
    // pid (name) state ppid ...; the name may hold spaces and brackets.
    const QByteArray line = stat.readAll();
    const int open = line.indexOf('('), close = line.lastIndexOf(')');
    const QList<QByteArray> rest = line.mid(close + 2).split(' ');
    if (rest.size() > 1 && rest[1] == self) names << QString::fromLocal8Bit(line.mid(open + 1, close - open - 1));
  }
  return names;
}

QStringList gChildrenAfterStart;

}  // namespace

class FlashStandInTest : public QObject {
  Q_OBJECT
  HttpServer server;

 private slots:
  void whyIsSaid() {
    const QByteArray said = "karvesta: " + PluginFile().toLocal8Bit() + " is not a Flash plug-in for this machine (";
    const int at = gStderr.indexOf(said);
    QVERIFY2(at >= 0, gStderr.constData());
    const QByteArray line = gStderr.mid(at, gStderr.indexOf('\n', at) - at);
    QVERIFY2(line.contains(Why(gKind)) && line.endsWith("): Flash content plays in the emulator"), line.constData());
  }

  // The check of the file, hanging or crashed, is over when the engine starts.
  void noCheckIsLeft() { QVERIFY2(!gChildrenAfterStart.join(' ').contains("karvesta-flash"), qPrintable(gChildrenAfterStart.join(' '))); }

  void theEmulatorPlays() {
    QStringList argv;
    const CefMainArgs& args = EngineConfig().MainArgs;
    for (int i = 0; i < args.argc; ++i) argv << QString::fromLocal8Bit(args.argv[i]);
    QVERIFY2(!argv.filter("--ppapi-flash").size(), qPrintable(argv.join(' ')));
    const QRgb colour = qRgb(0x50, 0xb0, 0x30);
    QVERIFY(server.Listen());
    server.Route("/a.swf", HttpResponse::Text(FlashKit::TinySwf(colour), "application/x-shockwave-flash"));
    server.Route("/flash.html", HttpResponse::Html("<style>body{margin:0}</style><embed src='/a.swf' "
                                                   "type='application/x-shockwave-flash' width=200 height=150>"));
    TMainForm* form = EngineFixture::CreateMainForm();
    QVERIFY(EngineFixture::HoldsDebugPort());
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/flash.html")), 200);
    QVERIFY(FlashKit::WaitForColour(form->crm, QRect(0, 0, 200, 150), colour, "stand-in"));
  }
};

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gKind = argv[1];
  QFile::remove(PluginFile());
  if (argc > 2) {
    if (!QFile::copy(QString::fromLocal8Bit(argv[2]), PluginFile())) return 1;
  } else {
    QFile plugin(PluginFile());
    if (!plugin.open(QIODevice::WriteOnly) || plugin.write(StandIn(gKind)) < 0) return 1;
  }
  // What start-up says goes to a file for the test to read.
  QTemporaryFile said;
  if (!said.open()) return 1;
  const int saved = dup(2);
  dup2(said.handle(), 2);
  const bool started = EngineFixture::Start(1, argv);
  gChildrenAfterStart = Children();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  said.seek(0);
  gStderr = said.readAll();
  fputs(gStderr.constData(), stderr);
  if (!started) return 1;
  int result;
  {
    FlashStandInTest tc;
    result = QTest::qExec(&tc, 1, argv);
  }
  EngineFixture::Stop();
  QFile::remove(PluginFile());
  return result;
}

#include "flash_stand_in_test.moc"

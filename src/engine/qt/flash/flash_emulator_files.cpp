// The emulator's packaged files, served to pages from the client's own
// address (karvesta-flash://ruffle/): nothing of it comes from the internet.
#include "engine/qt/flash/flash_emulator.h"

#include "engine/qt/engine_internal.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

namespace engine {

namespace {

struct State {
  QHash<QString, QString> files;       // served name -> file; empty when not packaged
  QHash<QString, QByteArray> patched;  // the emulator's glue, by file name, as served
};

State& state() {
  static State s;
  return s;
}

// Only the files that are there at start-up, by bare name: no other path
// of the folder or the disk can be asked for.
QHash<QString, QString> packagedFiles(const QString& folder) {
  QHash<QString, QString> files;
  const QDir dir(folder);
  if (!dir.exists(QStringLiteral("ruffle.js"))) return files;
  for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Readable))
    files.insert(QLatin1Char('/') + entry.fileName(), entry.absoluteFilePath());
  return files;
}

QByteArray mimeTypeOf(const QString& name) {
  if (name.endsWith(QLatin1String(".js"))) return QByteArrayLiteral("text/javascript");
  // Streaming compilation needs the exact type.
  if (name.endsWith(QLatin1String(".wasm"))) return QByteArrayLiteral("application/wasm");
  if (name.endsWith(QLatin1String(".json"))) return QByteArrayLiteral("application/json");
  return QByteArrayLiteral("text/plain");
}

// The emulator keeps a movie's SharedObjects in the page's localStorage,
// which this engine writes to disk seconds after the change, and less often
// the more a page writes: a crash loses the last saves. Its glue asks the
// window for that storage in one place; there it takes the page script's
// store instead (window.__karvestaFlashSaves), which also keeps every save
// in IndexedDB, written as soon as the save is made.
QByteArray withCommittedSaves(const QString& name, QByteArray code) {
  static const QRegularExpression ask(
      QStringLiteral("(__wbg_localStorage_[0-9a-f]+:function\\(\\)\\{return \\w+\\(function\\(\\w+\\)\\{const \\w+=)"
                     "([^;]{1,40})\\.localStorage;"));
  QString text = QString::fromUtf8(code);
  const QRegularExpressionMatch found = ask.match(text);
  if (!found.hasMatch()) {
    qCWarning(lcFlash, "the Flash emulator's %s asks for its storage in an unknown way: "
                       "its saves stay in localStorage alone", qPrintable(name));
    return code;
  }
  text.replace(found.capturedStart(), found.capturedLength(),
               found.captured(1) + QStringLiteral("(w=>w.__karvestaFlashSaves||w.localStorage)(%1);").arg(found.captured(2)));
  return text.toUtf8();
}

// The emulator decodes H.264 only through WebCodecs, which this engine
// lacks: where the window has no decoder, its glue takes ours
// (karvesta-video.js, flash_video.js), which the page itself never sees.
QByteArray withVideoDecoder(const QString& name, QByteArray code) {
  int found = 0;
  for (const char* type : {"VideoDecoder", "EncodedVideoChunk"}) {
    const QByteArray call = QByteArray("new ") + type + "(";
    const QByteArray ours = QByteArray("new(globalThis.") + type + "||(globalThis.__karvestaVideo||{})." + type + ")(";
    found += code.count(call);
    code.replace(call, ours);
  }
  if (found != 2)
    std::fprintf(stderr, "karvesta: the Flash emulator's %s makes its video decoder in an unknown way (%d): "
                         "H.264 video may show no picture\n", qPrintable(name), found);
  return code;
}

class FilesHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    const bool saves = url.path() == QLatin1String("/karvesta-saves.js");
    if (url.host() == QLatin1String(kFlashHost) && (saves || url.path() == QLatin1String("/karvesta-video.js")) &&
        !url.hasQuery() && job->requestMethod() == "GET") {
      auto* buffer = new QBuffer(job);
      buffer->setData(moduleScript(saves ? "flash_saves" : "flash_video").toUtf8());
      buffer->open(QIODevice::ReadOnly);
      job->reply(QByteArrayLiteral("text/javascript"), buffer);
      return;
    }
    const QString file = url.host() == QLatin1String(kFlashHost) && !url.hasQuery()
                             ? state().files.value(url.path(QUrl::FullyDecoded))
                             : QString();
    if (job->requestMethod() != "GET" || file.isEmpty()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    const QString name = QFileInfo(file).fileName();
    if (name.startsWith(QLatin1String("core.ruffle.")) && name.endsWith(QLatin1String(".js"))) {
      QByteArray& patched = state().patched[name];
      if (patched.isEmpty()) {
        QFile glue(file);
        if (glue.open(QIODevice::ReadOnly)) patched = withVideoDecoder(name, withCommittedSaves(name, glue.readAll()));
      }
      if (patched.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
      }
      auto* buffer = new QBuffer(job);
      buffer->setData(patched);
      buffer->open(QIODevice::ReadOnly);
      job->reply(mimeTypeOf(file), buffer);
      return;
    }
    auto* device = new QFile(file, job);
    if (!device->open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    job->reply(mimeTypeOf(file), device);
  }
};

}  // namespace

QWebEngineUrlScheme flashScheme() {
  QWebEngineUrlScheme scheme(kFlashScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Any page, http or https, under any page policy, loads the emulator's
  // script and fetches its WebAssembly from here.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  return scheme;
}

bool findEmulatorFiles(const QString& folder) {
  state().files = packagedFiles(folder);
  return !state().files.isEmpty();
}

void serveEmulatorFiles(QWebEngineProfile* profile) {
  profile->installUrlSchemeHandler(kFlashScheme, new FilesHandler(profile));
}

}  // namespace engine

// Flash without the plug-in: when the file that --ppapi-flash-path names is
// not a plug-in this machine can load, the plug-in switches never reach
// Chromium (no "couldn't load plug-in" box) and every page gets the emulator
// instead, served from the files packaged beside this module. With a
// loadable plug-in, nothing here acts.
#include "engine/qt/flash/flash_emulator.h"

#include "engine/qt/pages/browser.h"
#include "engine/qt/flash/flash_socket_bridge.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QWebEngineDownloadItem>
#include <QWebEngineHistory>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace engine {

namespace {

// Serves the emulator's packaged files, nothing else, from this folder.
const char kFlashScheme[] = "karvesta-flash";
const char kFlashHost[] = "ruffle";
const char kScriptName[] = "karvesta-flash-emulator";
const QLatin1String kPathSwitch("--ppapi-flash-path=");
const QLatin1String kVersionSwitch("--ppapi-flash-version=");

struct State {
  bool emulator = false;             // no loadable plug-in
  QHash<QString, QString> files;     // served name -> file; empty when not packaged
  // The page scripts every frame gets, each kept below Blink's size for
  // parkable sources: the plug-in entry, movies in inner frames, the
  // emulator's, its socket setting.
  QStringList scripts;
  QString token;                     // marks the engine's own messages to the page script
  // Per page, the addresses of its main frame's latest navigation (where it
  // started, then each redirect), and those of its inner frames' and
  // elements' recent ones: a Flash download at the end of the first is the
  // movie opened as the page itself, of the others a movie in its place.
  QHash<const QWebEnginePage*, QStringList> topChain;
  struct Chain {
    QStringList addresses;
    QDeadlineTimer open{30000};  // redirects join it meanwhile
  };
  QHash<const QWebEnginePage*, QList<Chain>> innerChains;
  QHash<QString, QByteArray> patched;  // the emulator's glue, by file name, as served
};

State& state() {
  static State s;
  return s;
}

QWebEngineUrlScheme flashScheme() {
  QWebEngineUrlScheme scheme(kFlashScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Any page, http or https, under any page policy, loads the emulator's
  // script and fetches its WebAssembly from here.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  return scheme;
}

QString moduleFile() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&moduleFile), &info) || !info.dli_fname) return QString();
  return QString::fromLocal8Bit(info.dli_fname);
}

// The packaged files live in ruffle/ beside this module, in the build and
// in the install alike.
QString emulatorFolder() {
  const QString module = moduleFile();
  return module.isEmpty() ? QString() : QFileInfo(module).absolutePath() + QStringLiteral("/ruffle");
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
    std::fprintf(stderr, "karvesta: the Flash emulator's %s asks for its storage in an unknown way: "
                         "its saves stay in localStorage alone\n", qPrintable(name));
    return code;
  }
  text.replace(found.capturedStart(), found.capturedLength(),
               found.captured(1) + QStringLiteral("(w=>w.__karvestaFlashSaves||w.localStorage)(%1);").arg(found.captured(2)));
  return text.toUtf8();
}

class FilesHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (url.host() == QLatin1String(kFlashHost) && url.path() == QLatin1String("/karvesta-saves.js") &&
        !url.hasQuery() && job->requestMethod() == "GET") {
      auto* buffer = new QBuffer(job);
      buffer->setData(moduleScript("flash_saves").toUtf8());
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
        if (glue.open(QIODevice::ReadOnly)) patched = withCommittedSaves(name, glue.readAll());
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

// ---------------------------------------------------------------- the plug-in file

bool readElfHeader(const QString& path, Elf64_Ehdr& header) {
  QFile file(path);
  std::memset(&header, 0, sizeof header);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const qint64 got = file.read(reinterpret_cast<char*>(&header), sizeof header);
  return got >= qint64(EI_NIDENT) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0;
}

// Loads the file in a child process, so that a library that crashes or
// hangs while it loads harms nothing; empty when it loaded.
QString loadProblem(const QString& path) {
  int out[2];
  if (pipe(out) != 0) return QString();  // cannot tell: leave it to the engine
  const QByteArray file = QFile::encodeName(path);
  const pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return QString();
  }
  if (child == 0) {
    close(out[0]);
    void* handle = dlopen(file.constData(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      if (why && write(out[1], why, std::strlen(why)) < 0) _exit(2);
    }
    _exit(handle ? 0 : 1);
  }
  close(out[1]);
  QByteArray why;
  bool timedOut = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, 10000);
    if (ready == 0) {
      timedOut = true;
      break;
    }
    if (ready < 0) break;
    char buffer[512];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    why.append(buffer, int(n));
  }
  close(out[0]);
  if (timedOut) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return QStringLiteral("it did not finish loading within 10 s");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return QString();
  if (!why.isEmpty()) return QString::fromLocal8Bit(why);
  return QStringLiteral("it could not be loaded");
}

// Why the file is not a plug-in this process could load; empty when it is.
// The likeliest stranger under the plug-in's Windows name is the Windows
// library itself.
QString pluginProblem(const QString& path) {
  Elf64_Ehdr file, own;
  if (!readElfHeader(path, file)) {
    QFile f(path);
    const bool windows = f.open(QIODevice::ReadOnly) && f.read(2) == "MZ";
    return windows ? QStringLiteral("it is a Windows library")
                   : QStringLiteral("it is not a shared library");
  }
  if (!readElfHeader(moduleFile(), own)) return QString();  // nothing to compare with: the engine decides
  // Class, byte order and machine sit at the same offsets in both classes.
  const Elf32_Ehdr& file32 = reinterpret_cast<const Elf32_Ehdr&>(file);
  if (file.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] || file.e_ident[EI_DATA] != own.e_ident[EI_DATA] ||
      file32.e_machine != reinterpret_cast<const Elf32_Ehdr&>(own).e_machine)
    return QStringLiteral("it is a library for another kind of machine");
  if (file32.e_type != ET_DYN) return QStringLiteral("it is not a shared library");
  return loadProblem(path);
}

// ---------------------------------------------------------------- configuration

// The emulator's settings as a script object, all but its socketProxy. The
// page may set its own before the emulator loads; they win.
QString emulatorConfig(const QString& publicPath) {
  QJsonObject plain;
  plain.insert(QStringLiteral("publicPath"), publicPath);
  // The plug-in started the game at once, without a click, and with sound.
  plain.insert(QStringLiteral("autoplay"), QStringLiteral("on"));
  plain.insert(QStringLiteral("unmuteOverlay"), QStringLiteral("hidden"));
  plain.insert(QStringLiteral("splashScreen"), false);
  plain.insert(QStringLiteral("warnOnUnsupportedContent"), false);
  // socketProxy comes from a script of its own (flash_socket_proxy.js).
  return QString::fromUtf8(QJsonDocument(plain).toJson(QJsonDocument::Compact));
}

QString pageScript(const QString& config, const QString& token) {
  QString script = moduleScript("flash_emulator");
  // The token is letters and digits.
  script.replace(QLatin1String("(FLASH_CONFIG, FLASH_TOKEN)"),
                 QStringLiteral("(%1, '%2')").arg(config, token));
  return script;
}

// The emulator's modules whose socket connect the build taught to ask the
// page (cmake/ruffle_patch.js), by their glue's name.
QStringList askingGlues(const QString& folder) {
  QFile file(folder + QStringLiteral("/karvesta-sockets.json"));
  QStringList glues;
  if (!file.open(QIODevice::ReadOnly) || file.size() > 4096) return glues;
  for (const QJsonValue& glue : QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("patched")).toArray())
    if (glue.isString()) glues << glue.toString();
  return glues;
}

void chooseThePlayer(QStringList& switches) {
  QString plugin;
  for (const QString& s : switches)
    if (s.startsWith(kPathSwitch)) plugin = s.mid(kPathSwitch.size());
  const QFileInfo file(plugin);
  State& st = state();
  st.emulator = plugin.isEmpty() || !file.isFile() || !file.isReadable();
  if (!st.emulator) {
    const QString problem = pluginProblem(plugin);
    st.emulator = !problem.isEmpty();
    if (st.emulator)
      std::fprintf(stderr, "karvesta: %s is not a Flash plug-in for this machine (%s): Flash content plays in the emulator\n",
                   qPrintable(plugin), qPrintable(problem));
  }
  if (!st.emulator) return;
  for (int i = switches.size() - 1; i >= 0; --i)
    if (switches[i].startsWith(kPathSwitch) || switches[i].startsWith(kVersionSwitch)) switches.removeAt(i);
  // The plug-in played sound at once; the emulator's audio must too.
  switches << QStringLiteral("--autoplay-policy=no-user-gesture-required");
  addEmulatorCompileSwitches(switches);
  st.files = packagedFiles(emulatorFolder());
  if (st.files.isEmpty()) {
    std::fprintf(stderr, "karvesta: no Flash plug-in at %s and no Flash emulator in %s: Flash content will not play\n",
                 qPrintable(plugin), qPrintable(emulatorFolder()));
    return;
  }
  st.token = QString::number(QRandomGenerator::system()->generate64(), 36);
  st.scripts = QStringList{
      moduleScript("flash_plugin"),
      QString(moduleScript("flash_frames")).replace(QLatin1String("(FLASH_TOKEN)"), QStringLiteral("('%1')").arg(st.token)),
      pageScript(emulatorConfig(QStringLiteral("%1://%2/").arg(QLatin1String(kFlashScheme), QLatin1String(kFlashHost))),
                 st.token),
      flashSocketProxyScript(switches, askingGlues(emulatorFolder()))};
  st.scripts.removeAll(QString());
}

bool ready() { return state().emulator && !state().files.isEmpty(); }

// ---------------------------------------------------------------- Flash by its response

bool isFlashResponse(const QString& mimeType, const QUrl& url) {
  static const QSet<QString> flash = {QStringLiteral("application/x-shockwave-flash"),
                                      QStringLiteral("application/futuresplash"),
                                      QStringLiteral("application/x-shockwave-flash2-preview"),
                                      QStringLiteral("application/vnd.adobe.flash.movie")};
  const QString type = mimeType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
  if (flash.contains(type)) return true;
  // A server that does not know the type: the name decides, as it did for the plug-in.
  const QString path = url.path().toLower();
  return (type.isEmpty() || type == QLatin1String("application/octet-stream")) &&
         (path.endsWith(QLatin1String(".swf")) || path.endsWith(QLatin1String(".spl")));
}

QString htmlEscaped(const QString& text) { return text.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;")); }

// The movie alone in the page, filling it, as the plug-in showed it. The
// page keeps the movie's address and origin.
void playAsPage(QWebEnginePage* page, const QUrl& url) {
  const QString name = htmlEscaped(QFileInfo(url.path()).fileName());
  const QString html = QStringLiteral(
      "<!doctype html><html><head><meta charset='utf-8'><title>%1</title><style>"
      "html,body{margin:0;height:100%;overflow:hidden;background:#000}"
      "embed{display:block;width:100%;height:100%}</style></head><body>"
      "<embed src='%2' type='application/x-shockwave-flash' width='100%' height='100%'></body></html>")
      .arg(name, htmlEscaped(url.toString(QUrl::FullyEncoded)));
  page->setHtml(html, url);
}

// The frame whose element or inner frame asked for it learns that the
// address is Flash, and by which addresses it was reached.
void tellFrames(QWebEnginePage* page, const QUrl& url, const QStringList& from) {
  // One message for the emulator's script (an element that names the movie),
  // one for the inner frames' (flash_frames.js: the addresses that led to it).
  QJsonObject message, frames;
  message.insert(QStringLiteral("karvestaFlash"), state().token);
  message.insert(QStringLiteral("url"), url.toString(QUrl::FullyEncoded));
  frames.insert(QStringLiteral("karvestaFrames"), state().token);
  frames.insert(QStringLiteral("url"), url.toString(QUrl::FullyEncoded));
  QJsonArray addresses;
  for (const QString& address : from) addresses.append(QUrl(address).toString(QUrl::FullyEncoded));
  frames.insert(QStringLiteral("from"), addresses);
  // From a world of its own: the page's postMessage may be replaced.
  page->runJavaScript(QStringLiteral("window.postMessage(%1, '*'); window.postMessage(%2, '*')")
                          .arg(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)),
                               QString::fromUtf8(QJsonDocument(frames).toJson(QJsonDocument::Compact))),
                      QWebEngineScript::ApplicationWorld);
}

// A Flash response becomes a download only because no plug-in takes it:
// the emulator plays it instead. A download the user asked for stays one.
bool flashDownload(QWebEngineDownloadItem* item) {
  if (!ready() || !item->page() || item->isSavePageDownload() || !isFlashResponse(item->mimeType(), item->url())) return false;
  QWebEnginePage* page = item->page();
  const QUrl url = item->url();
  const QString address = url.toString();
  // Only the main frame's navigation under way ends in the movie as the page:
  // an address the page was once at may well be a movie in a later page.
  // A page with nothing loaded yet (a popup, say) has no frame of its own.
  const bool asPage = page->history()->count() == 0 || state().topChain.value(page).contains(address);
  QStringList from;
  for (const State::Chain& chain : state().innerChains.value(page))
    if (chain.addresses.contains(address)) from << chain.addresses.mid(0, chain.addresses.indexOf(address) + 1);
  // Anything else (a link with the download attribute, say) is a download.
  if (!asPage && from.isEmpty()) return false;
  item->cancel();
  if (asPage) {
    state().topChain.remove(page);
    playAsPage(page, url);
  } else {
    from.removeDuplicates();
    tellFrames(page, url, from);
  }
  return true;
}

// ---------------------------------------------------------------- wiring

void profileCreated(QWebEngineProfile* profile) {
  if (!ready()) return;
  profile->installUrlSchemeHandler(kFlashScheme, new FilesHandler(profile));
  profile->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
}

void pageCreated(QWebEnginePage* page, CefRefPtr<CefBrowser>) {
  if (!ready()) return;
  page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  for (const QString& source : state().scripts) {
    QWebEngineScript script;
    script.setName(QLatin1String(kScriptName));
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The emulator defines custom elements, which exist only in the page's
    // own world.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    page->scripts().insert(script);
  }
  QObject::connect(page, &QObject::destroyed, [page] {
    state().topChain.remove(page);
    state().innerChains.remove(page);
  });
}

// Which frame a redirect belongs to the engine does not say: it joins every
// inner navigation of the last moments, and the page script plays a movie
// only in an element or frame that shows nothing else.
void navigation(QWebEnginePage* page, const QUrl& url, int type, bool mainFrame) {
  if (!ready()) return;
  const QString address = url.toString();
  const bool redirect = type == QWebEnginePage::NavigationTypeRedirect;
  if (mainFrame) {
    QStringList& chain = state().topChain[page];
    if (!redirect) chain.clear();
    if (chain.size() < 20) chain << address;
    return;
  }
  QList<State::Chain>& chains = state().innerChains[page];
  if (!redirect) {
    chains.prepend(State::Chain{QStringList{address}});
    while (chains.size() > 16) chains.removeLast();
    return;
  }
  for (State::Chain& chain : chains)
    if (!chain.open.hasExpired() && chain.addresses.size() < 20) chain.addresses << address;
}

bool emulatorRequest(QWebEnginePage*, QWebEngineUrlRequestInfo& info) {
  if (!ready()) return false;
  // The emulator's own files are the engine's business, not the client's.
  return info.requestUrl().scheme() == QLatin1String(kFlashScheme);
}

}  // namespace

void wireFlashEmulator() {
  declareScheme(flashScheme());
  filterSwitches(chooseThePlayer);
  onProfileCreated(profileCreated);
  onPageCreated(pageCreated);
  onRequest(emulatorRequest);
  onDownload(flashDownload);
  onNavigation(navigation);
}

}  // namespace engine

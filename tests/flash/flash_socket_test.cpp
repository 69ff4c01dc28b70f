// Flash sockets without the plug-in, on the real engine: a movie's Socket and
// XMLSocket reach a loopback game server through the client's bridge only
// where the host rule sends them and the server's socket policy lets the
// page in; the bridge itself answers our pages alone and holds a bounded
// number of connections.
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <algorithm>
#include <functional>
#include <memory>

#include "devtools_client.h"
#include "engine/chromium.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "window/main.h"

namespace {

const QByteArray kPolicyRequest("<policy-file-request/>\0", 23);

// A game server as Flash games had them: a policy request on its own port
// gets the policy (when it has one); everything else is echoed. As a master
// policy server (port 843) it answers policy requests only.
class GameServer : public QObject {
 public:
  QByteArray policy;
  bool echo = true;
  int dataConnections = 0;  // connections that were not policy requests
  QByteArray received;      // on those

  bool Listen(quint16 port = 0) {
    if (!server_.listen(QHostAddress::LocalHost, port)) return false;
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        auto head = std::make_shared<QByteArray>();
        auto data = std::make_shared<bool>(false);
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, s, [this, s, head, data] {
          if (*data) {
            const QByteArray bytes = s->readAll();
            received += bytes;
            return void(s->write(bytes));
          }
          *head += s->readAll();
          if (kPolicyRequest.startsWith(*head)) {
            if (*head != kPolicyRequest) return;
            if (!policy.isEmpty()) {
              s->write(policy + '\0');
              s->disconnectFromHost();
              return;
            }
          }
          *data = true;
          if (!echo) return void(s->abort());
          ++dataConnections;
          received += *head;
          s->write(*head);
        });
      }
    });
    return true;
  }
  quint16 Port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
};

QByteArray Policy(const QString& domain, const QString& ports, const QString& siteControl = QString()) {
  QString text = "<?xml version=\"1.0\"?>\n<!DOCTYPE cross-domain-policy SYSTEM "
                 "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\n<cross-domain-policy>";
  if (!siteControl.isEmpty()) text += QString("<site-control permitted-cross-domain-policies=\"%1\"/>").arg(siteControl);
  text += QString("<allow-access-from domain=\"%1\" to-ports=\"%2\"/></cross-domain-policy>").arg(domain, ports);
  return text.toUtf8();
}

quint16 ClosedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  return probe.serverPort();  // closed again when probe goes
}

const char kPageHost[] = "socket-game.example";  // reaches 127.0.0.1 through the host rule

}  // namespace

class FlashSocketTest : public QObject {
  Q_OBJECT
  HttpServer web;
  GameServer game;
  GameServer master;  // port 843, where this user may listen there
  bool haveMaster = false;
  QByteArray probe;
  TMainForm* form = nullptr;
  int pages = 0;
  QByteArray pageScript;  // more of the page's own script, before its movie
  QString moviePolicy;    // the movie's own policy server, if it names one

  // Loads a page whose movie connects to host:port, and returns the movie's
  // events once the last one expected has come (or what came in 30 s).
  QString Run(const QString& kind, const QString& host, quint16 port, const QString& until, int count = 3,
              HttpServer* server = nullptr) {
    HttpServer& site = server ? *server : web;
    const QString path = QString("/socket-%1.html").arg(++pages);
    QString vars = QString("kind=%1&host=%2&port=%3&count=%4").arg(kind, host).arg(port).arg(count);
    if (!moviePolicy.isEmpty()) vars += "&policy=" + moviePolicy;
    site.Route(path, HttpResponse::Html("<!doctype html><html><head><style>body{margin:0}</style><script>"
                                        "window.reports = []; function flashReport(t) { reports.push(t); }" +
                                        pageScript + "</script></head><body><embed src='/probe.swf' type='application/x-shockwave-flash' "
                                        "width=200 height=150 flashvars='" + vars.toUtf8() + "'></body></html>"));
    const QString url = site.Url(path, kPageHost);
    if (EngineFixture::LoadAndWait(form, url) != 200) return "page did not load";
    DevToolsClient devtools;
    if (!devtools.Connect(path)) return "no devtools";
    QString seen;
    EventWait::Until(
        [&] {
          seen = devtools.Evaluate("reports.join('|')").toString();
          return seen.contains(until);
        },
        30000);
    return seen;
  }

  // The bridge's address for host:port, as the page's emulator has it.
  QUrl ProxyUrl(const QString& host, quint16 port) {
    DevToolsClient devtools;
    if (!devtools.Connect("/socket-")) return QUrl();
    // One entry for every host and port (port 0), or one for each.
    return QUrl(devtools.Evaluate(QString("(function () { for (const p of RufflePlayer.config.socketProxy) {"
                                          "if (p.port === 0) return p.proxyUrl + encodeURIComponent('%1') + '/' + %2;"
                                          "if (p.host === '%1' && p.port === %2) return p.proxyUrl; } })()")
                                      .arg(host)
                                      .arg(port))
                    .toString());
  }

  // The bridge's check of a target, as the page makes it: the ticket, or
  // empty with the status.
  static QByteArray Check(const QUrl& url, const QByteArray& origin, int* status) {
    QNetworkAccessManager net;
    QNetworkRequest request(url);
    if (!origin.isEmpty()) request.setRawHeader("Origin", origin);
    QNetworkReply* reply = net.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(15000);
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!*status) qWarning() << "check" << url << reply->isFinished() << reply->errorString();
    const QByteArray body = reply->readAll();
    delete reply;
    return *status == 200 ? body : QByteArray();
  }

  // Opens a WebSocket, sends `text`, and returns what came back before it
  // closed or 10 s passed.
  static QByteArray Echo(const QUrl& url, const QString& origin, const QByteArray& text) {
    QWebSocket socket(origin);
    QByteArray answer;
    bool closed = false;
    connect(&socket, &QWebSocket::disconnected, [&] { closed = true; });
    connect(&socket, &QWebSocket::binaryMessageReceived, [&](const QByteArray& m) { answer += m; });
    connect(&socket, &QWebSocket::connected, [&] { socket.sendBinaryMessage(text); });
    socket.open(url);
    EventWait::Until([&] { return closed || answer == text; }, 10000);
    return answer;
  }

 private slots:
  void initTestCase() {
    QFile swf(QStringLiteral(SOCKET_PROBE_SWF));
    QVERIFY2(swf.open(QIODevice::ReadOnly), SOCKET_PROBE_SWF);
    probe = swf.readAll();
    web.Route("/probe.swf", HttpResponse::Text(probe, "application/x-shockwave-flash"));
    QVERIFY(web.Listen());
    QVERIFY(game.Listen());
    master.echo = false;
    haveMaster = master.Listen(843);  // needs root, or a namespace that allows it
    form = EngineFixture::CreateMainForm();
    QVERIFY(EngineFixture::HoldsDebugPort());
  }

  void movieReachesItsServerOnlyWithPolicy_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("target");        // "game", "refused"
    QTest::addColumn<QByteArray>("ownPolicy");  // %1: the game port
    QTest::addColumn<QByteArray>("masterPolicy");
    QTest::addColumn<QString>("expected");
    const QByteArray any = Policy("*", "%1"), none;
    const QString echoed = "connect|data m0;m1;m2;";
    QTest::newRow("socket, policy on its own port") << "socket" << "game" << any << none << echoed;
    QTest::newRow("XML socket, policy on its own port")
        << "xml" << "game" << any << none << "connect|data <m n=\"0\"/>|data <m n=\"1\"/>|data <m n=\"2\"/>";
    QTest::newRow("policy names the page's domain, ports as a range")
        << "socket" << "game" << Policy(kPageHost, "1-2,1024-65535") << none << echoed;
    QTest::newRow("policy for subdomains of the page's") << "socket" << "game" << Policy("*.example", "*") << none
                                                           << echoed;
    QTest::newRow("policy for another domain") << "socket" << "game" << Policy("elsewhere.example", "*") << none
                                               << "ioError";
    QTest::newRow("policy for other ports") << "socket" << "game" << Policy("*", "80,443") << none << "ioError";
    QTest::newRow("no policy: the server echoes the request") << "socket" << "game" << none << none << "ioError";
    QTest::newRow("XML socket, no policy") << "xml" << "game" << none << none << "ioError";
    QTest::newRow("refused target") << "socket" << "refused" << any << none << "ioError";
    QTest::newRow("master policy on 843 grants") << "socket" << "game" << none << Policy("*", "%1") << echoed;
    QTest::newRow("master policy allows itself only")
        << "socket" << "game" << any << Policy("*", "1-2", "master-only") << "ioError";
    QTest::newRow("master policy grants nothing, own port does") << "socket" << "game" << any
                                                                  << Policy("*", "1-2") << echoed;
  }
  void movieReachesItsServerOnlyWithPolicy() {
    QFETCH(QString, kind);
    QFETCH(QString, target);
    QFETCH(QByteArray, ownPolicy);
    QFETCH(QByteArray, masterPolicy);
    QFETCH(QString, expected);
    if (!masterPolicy.isEmpty() && !haveMaster) QSKIP("port 843 cannot be had as this user", );
    const quint16 port = target == "game" ? game.Port() : ClosedPort();
    auto withPort = [port](const QByteArray& policy) {
      return QString(policy).replace("%1", QString::number(port)).toUtf8();
    };
    game.policy = withPort(ownPolicy);
    master.policy = withPort(masterPolicy);
    game.received.clear();
    const QString events = Run(kind, kPageHost, port, expected == "ioError" ? "Error" : expected);
    QCOMPARE(events, expected);
    // A server without a policy takes the policy request for data; the movie's own never comes.
    QCOMPARE(game.received.contains(kind == "xml" ? "<m n=" : "m0;"), expected != "ioError");
  }

  // A movie that names its policy server (Security.loadPolicyFile) reaches a
  // game server without a policy of its own where that server lets the page
  // in: only for the host it names, and only a socket policy address.
  void moviesOwnPolicyServer_data() {
    QTest::addColumn<QString>("named");  // %1: the policy server's port
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<QString>("expected");
    const QByteArray grants = Policy("*", "%1");
    const QString echoed = "connect|data m0;m1;m2;";
    QTest::newRow("named, grants") << QString("xmlsocket://%1:%2").arg(kPageHost) << grants << echoed;
    QTest::newRow("named, grants other ports") << QString("xmlsocket://%1:%2").arg(kPageHost) << Policy("*", "1-2")
                                               << "ioError";
    QTest::newRow("named for another host") << "xmlsocket://elsewhere.example:%2" << grants << "ioError";
    QTest::newRow("not a socket policy address") << QString("http://%1:%2/crossdomain.xml").arg(kPageHost) << grants
                                                 << "ioError";
  }
  void moviesOwnPolicyServer() {
    QFETCH(QString, named);
    QFETCH(QByteArray, policy);
    QFETCH(QString, expected);
    GameServer policyServer;
    QVERIFY(policyServer.Listen());
    policyServer.policy = QString(policy).replace("%1", QString::number(game.Port())).toUtf8();
    game.policy.clear();
    game.received.clear();
    moviePolicy = QString(named).replace("%2", QString::number(policyServer.Port()));
    const QString events = Run("socket", kPageHost, game.Port(), expected == "ioError" ? "Error" : expected);
    moviePolicy.clear();
    QCOMPARE(events, expected);
    QCOMPARE(game.received.contains("m0;"), expected != "ioError");
  }

  // Hosts that neither the page nor its movie names, reached as the host
  // rule sends them (every one but the game's to this machine), where the
  // target's policy lets the page in.
  void movieReachesHostsThePageDoesNotName_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("policy");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("a name the host rule maps here") << "chat.unnamed-elsewhere.example" << true;
    QTest::newRow("a name the host rule maps here, no policy") << "chat.unnamed-elsewhere.example" << false;
  }
  void movieReachesHostsThePageDoesNotName() {
    QFETCH(QString, host);
    QFETCH(bool, policy);
    game.policy = policy ? Policy("*", QString::number(game.Port())) : QByteArray();
    QCOMPARE(Run("socket", host, game.Port(), policy ? "data " : "Error"),
             QString(policy ? "connect|data m0;m1;m2;" : "ioError"));
  }

  // The game's own pages are https: the bridge on 127.0.0.1 is no mixed
  // content for them. (The test's certificate is accepted here.)
  void socketFromAnHttpsPage() {
    HttpsServer secure;
    QVERIFY(secure.Ready());
    QVERIFY(secure.Listen());
    secure.Route("/probe.swf", HttpResponse::Text(probe, "application/x-shockwave-flash"));
    const auto previous = form->crm->OnCertificateError;
    form->crm->OnCertificateError = [](QObject*, CefRefPtr<CefBrowser>, int, const CefString&, CefRefPtr<CefSSLInfo>,
                                       CefRefPtr<CefRequestCallback> callback, bool& result) {
      callback->Continue(true);
      result = true;
    };
    game.policy = Policy(kPageHost, QString::number(game.Port()));
    const QString events = Run("socket", kPageHost, game.Port(), "data ", 3, &secure);
    form->crm->OnCertificateError = previous;
    QCOMPARE(events, QString("connect|data m0;m1;m2;"));
  }

  // Many messages each way, in pieces the server and the page choose.
  void bulkEcho() {
    game.policy = Policy("*", QString::number(game.Port()));
    QString expected = "connect|data ";
    for (int i = 0; i < 2000; ++i) expected += QString("m%1;").arg(i);
    QCOMPARE(Run("socket", kPageHost, game.Port(), "data ", 2000), expected);
  }

  // Only our pages can use the bridge: the secret and a page's origin are
  // needed, a ticket opens one WebSocket once, and nothing else reaches the
  // game server.
  void bridgeServesOurPagesOnly() {
    game.policy = Policy("*", QString::number(game.Port()));
    QCOMPARE(Run("socket", kPageHost, game.Port(), "data "), QString("connect|data m0;m1;m2;"));
    const QUrl proxy = ProxyUrl(kPageHost, game.Port());
    QVERIFY2(proxy.scheme() == "ws" && proxy.host() == "127.0.0.1", qPrintable(proxy.toString()));
    const QString secret = proxy.path().section('/', 1, 1);
    auto at = [&](const QString& path, const QString& scheme = "http") {
      QUrl url = proxy;
      url.setScheme(scheme);
      url.setPath(path);
      return url;
    };
    const QString target = QString("/%1/%2").arg(kPageHost).arg(game.Port());
    const QByteArray origin = "http://socket-game.example";
    QString wrong = secret;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    struct Case {
      const char* name;
      QUrl url;
      QByteArray origin;
    };
    const Case refused[] = {{"no origin", at("/" + secret + "/check" + target), ""},
                            {"an opaque origin", at("/" + secret + "/check" + target), "null"},
                            {"wrong secret", at("/" + wrong + "/check" + target), origin},
                            {"no secret", at("/check" + target), origin},
                            {"not a port", at("/" + secret + "/check/" + kPageHost + "/70000"), origin},
                            {"another path", at("/" + secret + "/other" + target), origin}};
    game.dataConnections = 0;
    for (const Case& c : refused) {
      int status = 0;
      QVERIFY2(Check(c.url, c.origin, &status).isEmpty(), c.name);
      QVERIFY2(status == 403, qPrintable(QString("%1: %2").arg(c.name).arg(status)));
    }
    QCOMPARE(game.dataConnections, 0);
    int status = 0;
    const QByteArray ticket = Check(at("/" + secret + "/check" + target), origin, &status);
    QCOMPARE(status, 200);
    QCOMPARE(ticket.size(), 32);
    const QUrl socket = at("/" + secret + "/t/" + ticket, "ws");
    QCOMPARE(Echo(socket, origin, "hello;"), QByteArray("hello;"));
    QCOMPARE(game.dataConnections, 1);
    QCOMPARE(Echo(socket, origin, "again;"), QByteArray());  // a ticket opens once
    QCOMPARE(Echo(at("/" + secret + "/t/" + QByteArray(32, 'a'), "ws"), origin, "made up;"), QByteArray());
    QCOMPARE(Echo(at("/" + secret + "/check" + target, "ws"), origin, "check as socket;"), QByteArray());
    QCOMPARE(game.dataConnections, 1);
  }

  // Flash-era pages bring a WebSocket of their own (a movie and a script
  // that waits for it): it stays theirs, and the movie's sockets still go
  // through the bridge, never through the page's object.
  void pagesOwnWebSocketIsLeftAlone() {
    game.policy = Policy("*", QString::number(game.Port()));
    pageScript = "window.made = 0; window.OwnSocket = function (url) { made++; this.url = url; };"
                 "window.WebSocket = OwnSocket;";
    const QString events = Run("socket", kPageHost, game.Port(), "data ");
    pageScript.clear();
    QCOMPARE(events, QString("connect|data m0;m1;m2;"));
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/socket-"));
    QCOMPARE(devtools.Evaluate("window.WebSocket === OwnSocket && made === 0").toBool(), true);
  }

  // A program of this machine that holds idle connections to the bridge
  // (and opens another for each one that goes) does not keep the page's
  // movie from its server.
  void idleConnectionsDoNotStarveThePage() {
    const QUrl proxy = ProxyUrl(kPageHost, game.Port());
    QVERIFY(proxy.isValid());
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    int reopened = 0;
    std::function<void(QTcpSocket*)> hold = [&](QTcpSocket* s) {
      connect(s, &QTcpSocket::disconnected, s, [&, s] {
        ++reopened;
        s->connectToHost(QHostAddress::LocalHost, quint16(proxy.port()));
      });
      s->connectToHost(QHostAddress::LocalHost, quint16(proxy.port()));
    };
    for (int i = 0; i < 70; ++i) {
      idle.push_back(std::make_unique<QTcpSocket>());
      hold(idle.back().get());
    }
    EVENT_TRY_VERIFY(std::count_if(idle.begin(), idle.end(), [](const auto& s) {
                       return s->state() == QAbstractSocket::ConnectedState;
                     }) >= 64);
    game.policy = Policy("*", QString::number(game.Port()));
    const QString events = Run("socket", kPageHost, game.Port(), "data ");
    for (const auto& s : idle) disconnect(s.get(), nullptr, nullptr, nullptr);
    idle.clear();
    QCOMPARE(events, QString("connect|data m0;m1;m2;"));
  }

  // One origin that asks for more than its share is refused at once beyond
  // it, and other pages still get theirs; a refused port takes as long
  // whether it is closed or silent.
  void bridgeSharesItselfAmongOrigins() {
    game.policy = Policy("*", QString::number(game.Port()));
    QCOMPARE(Run("socket", kPageHost, game.Port(), "data "), QString("connect|data m0;m1;m2;"));
    const QUrl proxy = ProxyUrl(kPageHost, game.Port());
    const QString secret = proxy.path().section('/', 1, 1);
    QTcpServer silent;  // takes the policy request and says nothing
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    std::vector<QTcpSocket*> held;
    connect(&silent, &QTcpServer::newConnection, [&] {
      while (QTcpSocket* s = silent.nextPendingConnection()) held.push_back(s);
    });
    auto checkUrl = [&](quint16 port) {
      QUrl url = proxy;
      url.setScheme("http");
      url.setPath(QString("/%1/check/%2/%3").arg(secret, kPageHost).arg(port));
      return url;
    };
    // Raw requests: a network manager would send six at a time.
    std::vector<std::unique_ptr<QTcpSocket>> hog;
    for (int i = 0; i < 70; ++i) {
      hog.push_back(std::make_unique<QTcpSocket>());
      QTcpSocket* s = hog.back().get();
      const QByteArray path = checkUrl(silent.serverPort()).path().toLatin1();
      connect(s, &QTcpSocket::connected, s, [s, path] {
        s->write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://hog.example\r\n\r\n");
      });
      s->connectToHost(QHostAddress::LocalHost, quint16(proxy.port()));
    }
    auto refusedAtOnce = [&] {
      return std::count_if(hog.begin(), hog.end(), [](const auto& s) { return s->peek(64).contains(" 503 "); });
    };
    // Those beyond the origin's share are refused without waiting.
    EVENT_TRY_VERIFY(refusedAtOnce() >= 70 - 24);
    QCOMPARE(Run("socket", kPageHost, game.Port(), "data "), QString("connect|data m0;m1;m2;"));
    hog.clear();

    QElapsedTimer clock;
    int status = 0;
    clock.start();
    QVERIFY(Check(checkUrl(ClosedPort()), "http://socket-game.example", &status).isEmpty());
    const qint64 closed = clock.restart();
    QCOMPARE(status, 403);
    QVERIFY(Check(checkUrl(silent.serverPort()), "http://socket-game.example", &status).isEmpty());
    const qint64 quiet = clock.elapsed();
    QCOMPARE(status, 403);
    QVERIFY2(closed > quiet - 1000, qPrintable(QString("closed %1 ms, silent %2 ms").arg(closed).arg(quiet)));
    qDeleteAll(held);
  }

  // A page that opens connections without end leaves the bridge bounded,
  // and the bridge answers again once they are gone.
  void bridgeHoldsABoundedNumberOfConnections() {
    const QUrl proxy = ProxyUrl(kPageHost, game.Port());
    QVERIFY(proxy.isValid());
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 200; ++i) {
      idle.push_back(std::make_unique<QTcpSocket>());
      idle.back()->connectToHost(QHostAddress::LocalHost, quint16(proxy.port()));
    }
    auto open = [&] {
      int n = 0;
      for (const auto& s : idle) n += s->state() == QAbstractSocket::ConnectedState;
      return n;
    };
    // Requests not yet read: at most 128.
    EVENT_TRY_VERIFY_WITH_TIMEOUT(open() <= 128, 15000);
    idle.clear();
    QCOMPARE(Run("socket", kPageHost, game.Port(), "data "), QString("connect|data m0;m1;m2;"));
  }
};

KARVESTA_ENGINE_TEST_MAIN(FlashSocketTest)
#include "flash_socket_test.moc"

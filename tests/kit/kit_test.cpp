// The kit's servers and port probes, checked against Qt's own HTTP client so
// that a fault in them cannot pass for a fault of the client.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "client_process.h"
#include "event_wait.h"
#include "http_server.h"

namespace {

// What is left of one request after it ended. The status stays 0 when no HTTP status arrived, and
// pieces counts readyRead signals, so it can be lower than the number of pieces the server sent.
struct Fetched {
  int status = 0;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QByteArray body;
  int pieces = 0;
};

// Makes one GET and blocks until it ends, at most 15 seconds. The blocking wait runs an event loop
// in this thread, which lets a server living in the same thread accept and answer meanwhile.
Fetched Fetch(const QString& url, const QSslConfiguration* ssl = nullptr) {
  QNetworkAccessManager manager;
  // A proxy set for the system or the application must not come between the client and 127.0.0.1.
  manager.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request{QUrl(url)};
  if (ssl) request.setSslConfiguration(*ssl);
  QNetworkReply* reply = manager.get(request);
  Fetched f;
  QObject::connect(reply, &QNetworkReply::readyRead, [&] {
    f.body += reply->readAll();
    ++f.pieces;
  });
  QSignalSpy finished(reply, &QNetworkReply::finished);
  finished.wait(15000);
  // Picks up bytes that no readyRead handler has taken. They join the body but do not count as a
  // piece.
  f.body += reply->readAll();
  f.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  f.error = reply->error();
  // Ends the connection whose lambda writes into f by reference before f goes back to the caller.
  delete reply;
  return f;
}

}  // namespace

// The tests share no state: those that need a server make their own on a free port, so they can
// run singly or in any order.
class KitTest : public QObject {
  Q_OBJECT
 private slots:
  void routesAndRecordedRequests() {
    HttpServer server;
    QVERIFY(server.Listen());
    server.Route("/page", HttpResponse::Html("<p>hi</p>"));
    server.Route("/echo", [](const HttpRequest& r) { return HttpResponse::Text(r.query.toUtf8()); });
    Fetched page = Fetch(server.Url("/page"));
    QCOMPARE(page.status, 200);
    QCOMPARE(page.body, QByteArray("<p>hi</p>"));
    // The escape %20 must come back undecoded, since the query is recorded as sent.
    QCOMPARE(Fetch(server.Url("/echo?a=1&b=%20")).body, QByteArray("a=1&b=%20"));
    QCOMPARE(Fetch(server.Url("/missing")).status, 404);

    // The request answered by the 404 fallback is recorded too: /page, /echo and /missing make 3.
    QCOMPARE(server.Requests().size(), 3);
    const HttpRequest echo = server.RequestsTo("/echo").value(0);
    QCOMPARE(echo.method, QByteArray("GET"));
    QCOMPARE(echo.query, QString("a=1&b=%20"));
    QCOMPARE(echo.host, QString("127.0.0.1:%1").arg(server.Port()));
    QVERIFY(echo.headers.contains("user-agent"));
  }

  // The framing travels as an int, which Qt Test can store without a metatype for the enum; the
  // test casts it back.
  void bodiesWithoutALength_data() {
    QTest::addColumn<int>("framing");
    QTest::newRow("chunked") << int(HttpResponse::Chunked);
    QTest::newRow("until close") << int(HttpResponse::Close);
  }
  void bodiesWithoutALength() {
    QFETCH(int, framing);
    HttpServer server;
    QVERIFY(server.Listen());
    HttpResponse r = HttpResponse::Text(QByteArray(5000, 'x'), "application/octet-stream");
    r.framing = HttpResponse::Framing(framing);
    // 5000 bytes in pieces of 1000 make five pieces over about 200 ms. The client may merge
    // neighbours, so the check below asks for three, not five.
    r.pieceSize = 1000;
    r.pieceDelayMs = 50;
    server.Route("/file", r);
    const Fetched f = Fetch(server.Url("/file"));
    QCOMPARE(f.error, QNetworkReply::NoError);
    QCOMPARE(f.body, QByteArray(5000, 'x'));
    QVERIFY2(f.pieces >= 3, "the body trickles in pieces");
  }

  // The response keeps the default Length framing, so 5000 bytes are announced and the connection
  // drops after 1000. With Close framing the client could not tell the drop from a normal end.
  void aDroppedConnectionIsAnError() {
    HttpServer server;
    QVERIFY(server.Listen());
    HttpResponse r = HttpResponse::Text(QByteArray(5000, 'x'));
    r.abortAfter = 1000;
    server.Route("/cut", r);
    const Fetched f = Fetch(server.Url("/cut"));
    QVERIFY(f.error != QNetworkReply::NoError);
    QVERIFY(f.body.size() < 5000);
  }

  void httpsWithTheChosenIssuer() {
    HttpsServer server("Kit Issuer Name");
    QVERIFY(server.Ready());
    QVERIFY(server.Listen());
    server.Route("/", HttpResponse::Html("secure"));
    QCOMPARE(server.Certificate().issuerDisplayName(), QString("Kit Issuer Name"));
    QCOMPARE(server.Certificate().subjectDisplayName(), QString("localhost"));

    QVERIFY(Fetch(server.Url("/")).error != QNetworkReply::NoError);  // untrusted by default
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    // Replaces the CA list in this copy of the configuration, so the default one stays untouched
    // and the trust holds for the one fetch it is passed to.
    trusting.setCaCertificates(QSslCertificate::fromPath(server.CaFile()));
    const Fetched f = Fetch(server.Url("/"), &trusting);
    QCOMPARE(f.error, QNetworkReply::NoError);
    QCOMPARE(f.body, QByteArray("secure"));
  }

  // The wait sees what the loop did, also from inside a nested loop, and a
  // condition that never holds ends it at the deadline with false.
  void eventWaitRunsTheLoop() {
    bool set = false;
    QTimer::singleShot(20, [&] { set = true; });
    QVERIFY(EventWait::Until([&] { return set; }, 5000));

    // A QPointer turns null when its object is destroyed, which makes the deferred deletion
    // visible to the condition.
    QPointer<QObject> doomed = new QObject;
    doomed->deleteLater();
    QVERIFY(EventWait::Until([&] { return doomed.isNull(); }, 5000));
    // Deleted later from an event the test sent, as a window's close handler
    // deletes what belongs to it.
    struct Closer : QObject {
      QPointer<QObject> target;
      bool event(QEvent* e) override {
        if (e->type() == QEvent::User) target->deleteLater();
        return QObject::event(e);
      }
    } closer;
    closer.target = doomed = new QObject;
    QEvent close(QEvent::User);
    // sendEvent delivers before it returns, so deleteLater has been called from inside the event
    // by the time the wait begins.
    QCoreApplication::sendEvent(&closer, &close);
    QVERIFY(EventWait::Until([&] { return doomed.isNull(); }, 1000));

    QTimer emitter;
    emitter.setSingleShot(true);
    int fired = 0;
    // This direct connection counts during the emission, while the wait's own is queued, so the
    // look that the signal triggers already reads 1.
    connect(&emitter, &QTimer::timeout, [&] { ++fired; });
    emitter.start(20);
    QVERIFY(EventWait::Until([&] { return fired == 1; }, 5000, &emitter, &QTimer::timeout));

    // As a modal dialog's loop would: the condition holds inside it and the
    // wait ends once that loop has; a wait inside it ends on its own.
    bool inner = false, innerWaited = false;
    // Fires inside the outer wait's loop. That wait cannot return before this lambda does, so
    // innerWaited is set when it is checked below and the captured locals are still alive.
    QTimer::singleShot(0, [&] {
      QEventLoop nested;
      QTimer::singleShot(20, [&] { inner = true; });
      innerWaited = EventWait::Until([&] { return inner; }, 5000);
      QTimer::singleShot(20, &nested, &QEventLoop::quit);
      nested.exec();
    });
    QVERIFY(EventWait::Until([&] { return inner; }, 5000));
    QVERIFY(innerWaited);

    QElapsedTimer clock;
    clock.start();
    // The clock starts before the wait, so a deadline that fired 5% early, at 95 ms, would fail
    // the next check.
    QVERIFY(!EventWait::Until([] { return false; }, 100));
    QVERIFY(clock.elapsed() >= 100);
  }

  void portProbes() {
    QTcpServer listener;
    // No port is given, so the system picks a free one. LocalHost is the IPv4 loopback alone,
    // hence the single address expected below.
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    const int port = listener.serverPort();
    QCOMPARE(DebugPort::ListenAddresses(port), QStringList{"127.0.0.1"});
    QVERIFY(DebugPort::HeldBy(QCoreApplication::applicationPid(), port));
    listener.close();
    QVERIFY(DebugPort::WaitUntilFree(5000, port));
    // The same probe with the same process and port must now say no, which shows that its earlier
    // yes came from the listener.
    QVERIFY(!DebugPort::HeldBy(QCoreApplication::applicationPid(), port));
  }
};

// Creates a QCoreApplication, which the timers and sockets need, and no GUI, so the tests run
// without a display.
QTEST_GUILESS_MAIN(KitTest)
#include "kit_test.moc"

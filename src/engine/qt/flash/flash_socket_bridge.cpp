// The bridge between the emulator's WebSockets and the TCP servers movies
// talk to. A connection is opened only for a request that carries this run's
// secret (which only our pages' configuration holds), and only where the
// host rule sends it and the target's socket policy lets the page's domain
// in, as the plug-in did: the policy on port 843 first, then on the ports
// the movie named for that host, then on the target port. A refusal fails the WebSocket handshake, which the movie sees as its
// usual I/O error. Everything a page can make us hold is bounded.
//
// The listening socket is open to every program on the machine, so what
// it holds is bounded by kind: requests not yet read (the oldest of
// another user's goes first when they fill up), and the connections pages
// hold, fewer for each origin, with a share kept for the game's own. A
// refusal comes no sooner than a silent server's would, so that a page
// learns no more about ports nobody let it use than that it may not.
#include "engine/qt/flash/flash_socket_bridge.h"

#include "engine/qt/engine_internal.h"
#include "engine/qt/flash/flash_socket_policy.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <QVector>
#include <algorithm>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebSocket>
#include <QWebSocketServer>
#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine {
namespace {

constexpr int kMaxSockets = 64;               // open bridged connections and attempts
constexpr int kGameShare = 16;                // of those, kept for the game's own pages
constexpr int kMaxPerOrigin = 24;             // for each other page origin
constexpr int kMaxPending = 128;              // accepted, request not read yet
constexpr int kMaxRequestBytes = 8 * 1024;    // the WebSocket upgrade request
constexpr int kRequestTimeoutMs = 10000;
constexpr int kPolicyTimeoutMs = 3000;        // per policy server, as the plug-in waited
constexpr int kConnectTimeoutMs = 10000;
constexpr quint16 kMasterPolicyPort = 843;
constexpr int kMaxNamedPolicies = 4;          // policy servers a movie named for one host
constexpr qint64 kMaxMessageBytes = 1 << 20;  // one message from the movie
constexpr qint64 kMaxBacklogBytes = 4 << 20;  // unsent data, each way
constexpr qint64 kReadChunk = 64 * 1024;
const QByteArray kPolicyRequest("<policy-file-request/>\0", 23);

struct Reserved {
  int fd = -1;
  quint16 port = 0;
  QByteArray secret;
  HostRule rule;
  QStringList ruleHosts;  // names the rule leaves alone: the game's servers
};

Reserved& reserved() {
  static Reserved r;
  return r;
}

// The listening socket is made before the GUI application exists, because
// the page script that names its port is built then; Qt takes it over later.
bool reserve() {
  Reserved& r = reserved();
  if (r.fd >= 0) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return false;
  }
  r.secret = newSecret().toLatin1();
  r.fd = fd;
  r.port = ntohs(address.sin_port);
  return true;
}

bool sameSecret(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (int i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// One policy file: ask, read up to the NUL that ends it, bounded in size and time.
void fetchPolicy(QObject* owner, const QString& host, quint16 port, std::function<void(QByteArray)> done) {
  auto* socket = new QTcpSocket(owner);
  auto* timer = new QTimer(socket);
  auto buffer = std::make_shared<QByteArray>();
  // Null once the owner is going: its children's last signals change nothing.
  QPointer<QObject> alive(owner);
  auto finish = [socket, done, buffer, alive](bool ok) {
    if (!alive || !socket->property("finished").isNull()) return;
    socket->setProperty("finished", true);
    socket->abort();
    socket->deleteLater();
    done(ok ? *buffer : QByteArray());
  };
  QObject::connect(timer, &QTimer::timeout, socket, [finish] { finish(false); });
  QObject::connect(socket, &QTcpSocket::connected, socket, [socket] { socket->write(kPolicyRequest); });
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer, finish] {
    *buffer += socket->read(kMaxPolicyBytes + 1 - buffer->size());
    const int end = buffer->indexOf('\0');
    if (end >= 0) {
      buffer->truncate(end);
      finish(true);
    } else if (buffer->size() > kMaxPolicyBytes) {
      finish(false);
    }
  });
  // A server that closes after the policy, without the NUL, still sent it.
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [buffer, finish] { finish(!buffer->isEmpty()); });
  QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                   [buffer, finish](QAbstractSocket::SocketError) { finish(!buffer->isEmpty()); });
  timer->setSingleShot(true);
  timer->start(kPolicyTimeoutMs);
  socket->connectToHost(host, port);
}

// The game's own pages: on a host the host rule leaves alone, or below one.
bool isGameOrigin(const QByteArray& origin) {
  const QString host = QUrl(QString::fromLatin1(origin)).host().toLower();
  for (const QString& game : reserved().ruleHosts)
    if (host == game || host.endsWith(QLatin1Char('.') + game)) return true;
  return false;
}

// Who owns the loopback connections to `port`, by their own port: the
// system's table of TCP sockets names each one's user.
QHash<quint16, uint> peerOwners(quint16 port) {
  QHash<quint16, uint> owners;
  QFile table(QStringLiteral("/proc/net/tcp"));
  if (!table.open(QIODevice::ReadOnly)) return owners;
  const QByteArray remote = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
  for (const QByteArray& line : table.readAll().split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() < 8 || f[2] != remote) continue;
    bool okPort = false, okUid = false;
    const uint own = f[1].mid(f[1].indexOf(':') + 1).toUInt(&okPort, 16), uid = f[7].toUInt(&okUid);
    if (okPort && okUid) owners.insert(quint16(own), uid);
  }
  return owners;
}

class Bridge;

// One movie socket, from the page's check to the end of the relay.
class Connection : public QObject {
 public:
  Connection(Bridge* bridge, QTcpSocket* check, const QString& host, quint16 port, const QByteArray& origin,
             const QVector<quint16>& namedPolicies);
  ~Connection() override;
  void upgrade(QTcpSocket* client);
  void upgraded(QWebSocket* page);

 private:
  void checkPolicy();
  void checkOwnPolicies(int next);
  void connectTarget();
  void answer(const QByteArray& status, const QByteArray& body = QByteArray());
  void pump();
  void closeBoth();

  Bridge* bridge_;
  QPointer<QTcpSocket> check_;  // the page's check request, until answered
  QTcpSocket* target_ = nullptr;
  QPointer<QWebSocket> page_;
  void refuse();

  QTimer timer_, refusal_;
  QElapsedTimer started_;
  QString host_, domain_;
  QByteArray origin_, ticket_;
  quint16 port_;
  QVector<quint16> policyPorts_;  // the movie's own policy servers, then the target port
};

class Bridge : public QObject {
 public:
  explicit Bridge(QObject* parent) : QObject(parent), pages_(QStringLiteral("karvesta"), QWebSocketServer::NonSecureMode) {
    if (!server_.setSocketDescriptor(reserved().fd)) return;
    server_.setMaxPendingConnections(kMaxPending);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* client = server_.nextPendingConnection()) {
        if (pending_.size() >= kMaxPending) dropOnePending();
        read(client);
      }
    });
    pages_.setMaxPendingConnections(kMaxSockets);
    connect(&pages_, &QWebSocketServer::newConnection, this, [this] {
      while (QWebSocket* page = pages_.nextPendingConnection()) {
        Connection* connection = upgrading_.take(page->peerPort());
        if (connection)
          connection->upgraded(page);
        else
          page->abort(), page->deleteLater();
      }
    });
  }
  ~Bridge() override {
    // Before the members they use go.
    qDeleteAll(findChildren<Connection*>(QString(), Qt::FindDirectChildrenOnly));
  }

  int open_ = 0;                              // Connections: checks, tickets, relays
  QHash<QByteArray, int> byOrigin_;           // the same, by page origin
  int others_ = 0;                            // the same, for pages not the game's
  QHash<QByteArray, Connection*> held_;       // checked and open, by ticket
  QHash<quint16, Connection*> upgrading_;     // by the page connection's own port
  QWebSocketServer pages_;

 private:
  // The request is only looked at (peek): for an upgrade, the WebSocket
  // server reads it again.
  void read(QTcpSocket* client) {
    pending_.append(client);
    client->setParent(this);
    auto* timer = new QTimer(client);
    timer->setSingleShot(true);
    timer->start(kRequestTimeoutMs);
    auto done = [this, client, timer] {
      pending_.removeOne(client);
      drops_.remove(client);
      // Stopped as well: due in the same turn, it would end the request twice.
      timer->stop();
      timer->deleteLater();
      disconnect(client, nullptr, this, nullptr);
    };
    auto drop = [done, client] {
      done();
      client->abort();
      client->deleteLater();
    };
    drops_.insert(client, drop);
    connect(timer, &QTimer::timeout, this, drop);
    connect(client, &QTcpSocket::disconnected, this, [done, client] {
      done();
      client->deleteLater();
    });
    connect(client, &QTcpSocket::readyRead, this, [this, client, done] {
      const QByteArray head = client->peek(kMaxRequestBytes + 1);
      const int end = head.indexOf("\r\n\r\n");
      if (end < 0 && head.size() <= kMaxRequestBytes) return;
      done();
      route(client, end < 0 ? QByteArray() : head.left(end));
    });
  }

  void route(QTcpSocket* client, const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> request = lines.first().trimmed().split(' ');
    QHash<QByteArray, QByteArray> headers;
    for (const QByteArray& line : lines.mid(1)) {
      const int colon = line.indexOf(':');
      if (colon > 0) headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const QByteArray origin = headers.value("origin"), upgrade = headers.value("upgrade").toLower();
    // /<secret>/check/<host>/<port>[/<policy ports the movie named>] or /<secret>/t/<ticket>
    const QList<QByteArray> parts = request.size() == 3 && request[0] == "GET" ? request[1].split('/') : QList<QByteArray>();
    // Browsers always name the page; its host is the domain policies grant.
    const bool printable = std::all_of(origin.begin(), origin.end(), [](char c) { return c > ' ' && c < 127; });
    if (parts.size() < 4 || !parts[0].isEmpty() || !sameSecret(parts[1], reserved().secret) || !printable ||
        QUrl(QString::fromLatin1(origin)).host().isEmpty())
      return refuse(client);
    if (parts[2] == "check" && (parts.size() == 5 || parts.size() == 6) && upgrade.isEmpty()) {
      if (!roomFor(origin)) return refuse(client, "503 Service Unavailable");
      QUrl target;
      target.setHost(QUrl::fromPercentEncoding(parts[3]), QUrl::StrictMode);
      bool ok = false;
      const uint port = parts[4].toUInt(&ok);
      if (!target.isValid() || target.host().isEmpty() || !ok || port == 0 || port > 65535) return refuse(client);
      QVector<quint16> named;
      for (const QByteArray& item : parts.size() == 6 ? parts[5].split(',') : QList<QByteArray>()) {
        const uint policyPort = item.toUInt(&ok);
        if (!ok || policyPort == 0 || policyPort > 65535 || named.size() >= kMaxNamedPolicies) return refuse(client);
        if (policyPort != kMasterPolicyPort && policyPort != port && !named.contains(quint16(policyPort)))
          named.append(quint16(policyPort));
      }
      new Connection(this, client, target.host(), quint16(port), origin, named);
      return;
    }
    if (parts[2] == "t" && parts.size() == 4 && upgrade == "websocket") {
      Connection* connection = held_.take(parts[3]);
      if (!connection) return refuse(client);
      return connection->upgrade(client);
    }
    refuse(client);
  }

  static void closeWhenDone(QTcpSocket* client) {
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    if (client->state() == QAbstractSocket::UnconnectedState) client->deleteLater();
  }

  void refuse(QTcpSocket* client, const QByteArray& status = "403 Forbidden") {
    client->write("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    client->disconnectFromHost();
    closeWhenDone(client);
  }

  // The game's pages may always use their share; every other origin
  // gets less, and all of them together no more than the rest.
  bool roomFor(const QByteArray& origin) const {
    if (open_ >= kMaxSockets) return false;
    if (isGameOrigin(origin)) return true;
    return others_ < kMaxSockets - kGameShare && byOrigin_.value(origin) < kMaxPerOrigin;
  }

  // Full of requests that say nothing: another user's oldest goes first,
  // so that nobody else can crowd out this user's pages; then the oldest.
  void dropOnePending() {
    if (pending_.isEmpty()) return;
    QTcpSocket* victim = pending_.first();
    const QHash<quint16, uint> owners = peerOwners(server_.serverPort());
    const uint own = ::getuid();
    for (QTcpSocket* client : qAsConst(pending_)) {
      const auto owner = owners.constFind(client->peerPort());
      if (owner != owners.constEnd() && *owner != own) {
        victim = client;
        break;
      }
    }
    const std::function<void()> drop = drops_.value(victim);
    if (drop) drop();
  }

  QList<QTcpSocket*> pending_;  // oldest first
  QHash<QTcpSocket*, std::function<void()>> drops_;
  QTcpServer server_;
};

Connection::Connection(Bridge* bridge, QTcpSocket* check, const QString& host, quint16 port, const QByteArray& origin,
                       const QVector<quint16>& namedPolicies)
    : QObject(bridge), bridge_(bridge), check_(check), host_(host), domain_(QUrl(QString::fromLatin1(origin)).host()),
      origin_(origin), port_(port), policyPorts_(namedPolicies) {
  policyPorts_.append(port);
  ++bridge_->open_;
  ++bridge_->byOrigin_[origin_];
  if (!isGameOrigin(origin_)) ++bridge_->others_;
  started_.start();
  check->setParent(this);
  connect(check, &QTcpSocket::disconnected, this, [this] {
    if (ticket_.isEmpty()) deleteLater();  // the page went before its answer
  });
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { page_ ? void() : answer("403 Forbidden"); });
  refusal_.setSingleShot(true);
  connect(&refusal_, &QTimer::timeout, this, [this] { answer("403 Forbidden"); });
  reserved().rule.map(host_, port_);
  checkPolicy();
}

Connection::~Connection() {
  --bridge_->open_;
  if (--bridge_->byOrigin_[origin_] <= 0) bridge_->byOrigin_.remove(origin_);
  if (!isGameOrigin(origin_)) --bridge_->others_;
  if (!ticket_.isEmpty()) bridge_->held_.remove(ticket_);
  for (auto it = bridge_->upgrading_.begin(); it != bridge_->upgrading_.end();)
    it = it.value() == this ? bridge_->upgrading_.erase(it) : std::next(it);
  if (page_) page_->deleteLater();
}

void Connection::checkPolicy() {
  fetchPolicy(this, host_, kMasterPolicyPort, [this](const QByteArray& master) {
    PolicyAnswer policy;
    if (!master.isNull()) policy = checkSocketPolicy(master, domain_, port_, kMasterPolicyPort);
    if (policy.verdict == PolicyVerdict::Allowed) return connectTarget();
    if (policy.verdict != PolicyVerdict::Invalid &&
        (policy.siteControl == QLatin1String("none") || policy.siteControl == QLatin1String("master-only")))
      return refuse();
    checkOwnPolicies(0);
  });
}

// The policy servers the movie named (Security.loadPolicyFile) for this
// host, in its order, then the target port: the first that lets the page in.
void Connection::checkOwnPolicies(int next) {
  if (next >= policyPorts_.size()) return refuse();
  const quint16 from = policyPorts_[next];
  fetchPolicy(this, host_, from, [this, next, from](const QByteArray& own) {
    if (!own.isNull() && checkSocketPolicy(own, domain_, port_, from).verdict == PolicyVerdict::Allowed)
      return connectTarget();
    checkOwnPolicies(next + 1);
  });
}

// A closed port refuses at once, a silent one after the policy's time:
// every refusal waits for the latter.
void Connection::refuse() {
  refusal_.start(int(std::max<qint64>(0, kPolicyTimeoutMs - started_.elapsed())));
}

void Connection::connectTarget() {
  target_ = new QTcpSocket(this);
  // When the page's side is slow to take data, the server's is slowed too.
  target_->setReadBufferSize(kReadChunk * 4);
  timer_.start(kConnectTimeoutMs);
  connect(target_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
    if (!page_) answer("502 Bad Gateway");
  });
  connect(target_, &QTcpSocket::connected, this, [this] {
    ticket_ = newSecret().toLatin1();
    bridge_->held_.insert(ticket_, this);
    // The page's WebSocket comes at once; a page that never sends it frees this.
    timer_.start(kRequestTimeoutMs);
    answer("200 OK", ticket_);
  });
  target_->connectToHost(host_, port_);
}

// The check's answer, readable by the page that asked (and no other origin).
void Connection::answer(const QByteArray& status, const QByteArray& body) {
  if (check_) {
    check_->write("HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
                  "Access-Control-Allow-Origin: " + origin_ +
                  "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    QTcpSocket* check = check_;
    check_ = nullptr;
    // Its own until the answer is out: this connection may go first.
    check->setParent(bridge_);
    disconnect(check, nullptr, this, nullptr);
    connect(check, &QTcpSocket::disconnected, check, &QObject::deleteLater);
    check->disconnectFromHost();
    if (check->state() == QAbstractSocket::UnconnectedState) check->deleteLater();
  }
  if (body.isEmpty()) deleteLater();
}

void Connection::upgrade(QTcpSocket* client) {
  timer_.start(kRequestTimeoutMs);
  client->setParent(nullptr);
  bridge_->upgrading_.insert(client->peerPort(), this);
  bridge_->pages_.handleConnection(client);
}

void Connection::upgraded(QWebSocket* page) {
  timer_.stop();
  page_ = page;
  page->setParent(this);
  page->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
  page->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
  auto forward = [this](const QByteArray& data) {
    if (target_->bytesToWrite() + data.size() > kMaxBacklogBytes) return closeBoth();
    target_->write(data);
  };
  connect(page, &QWebSocket::binaryMessageReceived, this, forward);
  connect(page, &QWebSocket::textMessageReceived, this, [forward](const QString& text) { forward(text.toUtf8()); });
  connect(page, &QWebSocket::bytesWritten, this, &Connection::pump);
  connect(page, &QWebSocket::disconnected, this, [this] {
    target_->disconnectFromHost();
    deleteLater();
  });
  connect(target_, &QTcpSocket::readyRead, this, &Connection::pump);
  connect(target_, &QTcpSocket::disconnected, this, [this] {
    while (page_ && target_->bytesAvailable() && page_->bytesToWrite() <= kMaxBacklogBytes)
      page_->sendBinaryMessage(target_->read(kReadChunk));
    if (page_) page_->close();
  });
  disconnect(target_, &QAbstractSocket::errorOccurred, this, nullptr);
  connect(target_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
    if (error != QAbstractSocket::RemoteHostClosedError && page_)
      page_->close(QWebSocketProtocol::CloseCodeAbnormalDisconnection);
  });
  pump();
}

void Connection::pump() {
  while (page_ && target_ && target_->bytesAvailable() && page_->bytesToWrite() < kMaxBacklogBytes)
    page_->sendBinaryMessage(target_->read(kReadChunk));
}

void Connection::closeBoth() {
  if (target_) target_->abort();
  if (page_) page_->abort();
  deleteLater();
}

void profileCreated(QWebEngineProfile* profile) {
  if (reserved().fd >= 0) new Bridge(profile);
}


// The build's port set as ranges, [[1,65535]] when it names none.
QJsonArray portRanges() {
  QJsonArray out;
  for (const QString& item : QStringLiteral(KARVESTA_FLASH_SOCKET_PORTS).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const QStringList ends = item.trimmed().split(QLatin1Char('-'));
    bool okLow = false, okHigh = true;
    const int low = ends[0].toInt(&okLow), high = ends.size() == 2 ? ends[1].toInt(&okHigh) : low;
    if (okLow && okHigh && ends.size() <= 2 && low >= 1 && low <= high && high <= 65535)
      out.append(QJsonArray{low, high});
  }
  return out.isEmpty() ? QJsonArray{QJsonArray{1, 65535}} : out;
}

}  // namespace

void wireFlashSocketBridge() { onProfileCreated(profileCreated); }

// Movies name their server's host and port, and the emulator wants a proxy
// for each pair before the movie starts: each player's list covers every
// port of the hosts the page points at (its own, its movies', the game's).
QWebEngineScript flashSocketProxyScript(const QStringList& switches, const QStringList& asking) {
  Reserved& r = reserved();
  for (const QString& s : switches) {
    if (!s.startsWith(QLatin1String("--host-rules="))) continue;
    r.rule = HostRule(s.mid(13));
    r.ruleHosts.clear();
    for (const QString& rule : s.mid(13).split(QLatin1Char(',')))
      if (rule.trimmed().startsWith(QLatin1String("EXCLUDE "), Qt::CaseInsensitive) && !rule.contains(QLatin1Char('*')))
        r.ruleHosts << rule.trimmed().mid(8).trimmed().toLower();
  }
  if (!reserve()) return QWebEngineScript();
  return pageScript("flash_socket_proxy", {{QStringLiteral("port"), int(r.port)},
                                           {QStringLiteral("secret"), QString::fromLatin1(r.secret)},
                                           {QStringLiteral("fixed"), QJsonArray::fromStringList(r.ruleHosts)},
                                           {QStringLiteral("ranges"), portRanges()},
                                           {QStringLiteral("asking"), QJsonArray::fromStringList(asking)}});
}

}  // namespace engine

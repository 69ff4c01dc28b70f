// The rules a Flash movie's socket connection must pass before the bridge
// opens it: where the engine's host rule sends the host, and what the
// target's socket policy allows. Plain logic, no sockets.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace engine {

// The engine's --host-rules value ("MAP * localhost, EXCLUDE example.com"):
// EXCLUDE patterns win over MAP rules, and the first MAP rule that matches
// names the replacement host (and port, if it gives one). Patterns match the
// host or "host:port", with * and ?, case-insensitively.
class HostRule {
 public:
  HostRule() = default;
  explicit HostRule(const QString& rules);
  // Where a connection to host:port goes instead; unchanged when no rule maps it.
  void map(QString& host, quint16& port) const;

 private:
  struct Map {
    QString pattern, host;
    int port = -1;
  };
  QVector<Map> maps_;
  QStringList excludes_;
};

// What a socket policy file says about one connection.
enum class PolicyVerdict {
  Allowed,
  NotAllowed,  // valid policy, no matching grant
  Invalid,     // not a policy
};

struct PolicyAnswer {
  PolicyVerdict verdict = PolicyVerdict::Invalid;
  // From <site-control permitted-cross-domain-policies>: "none" forbids
  // every policy, "master-only" all but the one on port 843.
  QString siteControl;
};

// Largest policy file read; the rest of an answer is refused.
constexpr int kMaxPolicyBytes = 20 * 1024;

// `policy`: the text up to its closing NUL. `domain`: the host of the page
// that asks. `servedFromPort`: where the policy came from; one served from
// a port of 1024 or above cannot open ports below 1024.
PolicyAnswer checkSocketPolicy(const QByteArray& policy, const QString& domain, quint16 port, quint16 servedFromPort);

// True when `domain` matches an allow-access-from domain attribute ("*",
// "*.example.com", or one exact name or address).
bool policyDomainMatches(const QString& pattern, const QString& domain);

// True when `port` is in a to-ports attribute ("*", "80,443", "1000-2000").
bool policyPortsMatch(const QString& ports, quint16 port);

}  // namespace engine

/*
 * Decides without any I/O whether and where a movie's socket may go. HostRule parses its rule
 * string once, in the constructor, and then rewrites a host and port in place. checkSocketPolicy
 * streams through a policy's XML and grants access when one allow-access-from element passes both
 * the domain and the port matcher. Nothing is shared between the two halves, and malformed input
 * ends in no mapping or no grant.
 */
#include "engine/qt/flash/flash_socket_policy.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

namespace engine {

namespace {

bool wildcardMatch(const QString& pattern, const QString& text) {
  const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(pattern),
                              QRegularExpression::CaseInsensitiveOption);
  return re.match(text).hasMatch();
}

bool ruleMatches(const QString& pattern, const QString& host, quint16 port) {
  return wildcardMatch(pattern, host) || wildcardMatch(pattern, host + QLatin1Char(':') + QString::number(port));
}

}  // namespace

HostRule::HostRule(const QString& rules) {
  for (const QString& rule : rules.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    // simplified() folds runs of whitespace, so the word count alone tells the two rule forms
    // apart.
    const QStringList words = rule.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() == 2 && words[0].compare(QLatin1String("EXCLUDE"), Qt::CaseInsensitive) == 0) {
      excludes_ << words[1];
    } else if (words.size() == 3 && words[0].compare(QLatin1String("MAP"), Qt::CaseInsensitive) == 0) {
      Map map{words[1], words[2], -1};
      const int colon = map.host.lastIndexOf(QLatin1Char(':'));
      // In a bracketed IPv6 literal the last colon can belong to the address, so it is not split
      // there.
      if (colon > 0 && !map.host.startsWith(QLatin1Char('['))) {
        bool ok = false;
        const int port = map.host.mid(colon + 1).toInt(&ok);
        // A port that is not a number from 1 to 65535 leaves -1, and map() then keeps the port
        // that was asked for.
        if (ok && port > 0 && port < 65536) map.port = port;
        map.host.truncate(colon);
      }
      maps_ << map;
    }
    // Anything else is a rule this bridge does not know: the engine rejects it too.
  }
}

void HostRule::map(QString& host, quint16& port) const {
  for (const QString& pattern : excludes_)
    if (ruleMatches(pattern, host, port)) return;
  // Stopping at the first match means a replacement host is never mapped again by a later rule.
  for (const Map& m : maps_) {
    if (!ruleMatches(m.pattern, host, port)) continue;
    host = m.host;
    if (m.port > 0) port = quint16(m.port);
    return;
  }
}

bool policyDomainMatches(const QString& pattern, const QString& domain) {
  const QString p = pattern.trimmed().toLower(), d = domain.toLower();
  if (p == QLatin1String("*")) return true;
  if (p.startsWith(QLatin1String("*."))) {
    const QString base = p.mid(2);
    // The dot in front of the base keeps "*.example.com" from matching "badexample.com"; the bare
    // "example.com" does match.
    return !base.isEmpty() && (d == base || d.endsWith(QLatin1Char('.') + base));
  }
  return !p.isEmpty() && p == d;
}

bool policyPortsMatch(const QString& ports, quint16 port) {
  for (const QString& item : ports.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const QString part = item.trimmed();
    if (part == QLatin1String("*")) return true;
    const int dash = part.indexOf(QLatin1Char('-'));
    bool okLow = false, okHigh = false;
    const int low = (dash < 0 ? part : part.left(dash)).toInt(&okLow);
    const int high = dash < 0 ? low : part.mid(dash + 1).toInt(&okHigh);
    // An unreadable item is skipped without voiding the rest: "x,80" still admits 80. An empty
    // list admits nothing.
    if (!okLow || (dash >= 0 && !okHigh)) continue;
    if (port >= low && port <= high) return true;
  }
  return false;
}

PolicyAnswer checkSocketPolicy(const QByteArray& policy, const QString& domain, quint16 port, quint16 servedFromPort) {
  PolicyAnswer answer;
  // The verdict starts as Invalid, so each early return reports that.
  if (policy.size() > kMaxPolicyBytes) return answer;
  QXmlStreamReader xml(policy);
  // A document type is common in policy files; nothing it names is fetched.
  int depth = 0;
  bool root = false, granted = false;
  while (!xml.atEnd()) {
    const QXmlStreamReader::TokenType token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      ++depth;
      const QStringRef name = xml.name();
      if (depth == 1) {
        if (name != QLatin1String("cross-domain-policy")) return answer;
        root = true;
      } else if (depth == 2 && name == QLatin1String("site-control")) {
        answer.siteControl =
            xml.attributes().value(QLatin1String("permitted-cross-domain-policies")).toString().trimmed().toLower();
      } else if (depth == 2 && name == QLatin1String("allow-access-from")) {
        const QXmlStreamAttributes a = xml.attributes();
        // Ports below 1024 only from a policy served below 1024, as the plug-in had it.
        if (port < 1024 && servedFromPort >= 1024) continue;
        if (policyDomainMatches(a.value(QLatin1String("domain")).toString(), domain) &&
            policyPortsMatch(a.value(QLatin1String("to-ports")).toString(), port))
          granted = true;
      }
    } else if (token == QXmlStreamReader::EndElement) {
      --depth;
    }
  }
  // Judged only after the whole text is read: broken XML after a matching grant voids it, and a
  // site-control that follows the grants still counts.
  if (xml.hasError() || !root) return answer;
  answer.verdict = granted && answer.siteControl != QLatin1String("none") ? PolicyVerdict::Allowed
                                                                            : PolicyVerdict::NotAllowed;
  return answer;
}

}  // namespace engine

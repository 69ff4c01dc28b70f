// What decides whether a movie's socket connection is opened: where the host
// rule sends it, and what a socket policy file grants, hostile files included.
#include <QTest>

#include "engine/qt/flash/flash_socket_policy.h"

using engine::checkSocketPolicy;
using engine::HostRule;
using engine::PolicyVerdict;

// Checks, as tables of cases and without opening a connection, where a host rule sends a host and
// port, and what verdict a socket policy earns. Qt Test runs each test slot once for every row its
// _data slot adds, so the QFETCH names and types must match the columns. A policy row holds the
// file's bytes, the page's domain, the port wanted, the port the file came from and the verdict.
// The verdict enum is declared to Qt's meta-type system because it travels as a column.
Q_DECLARE_METATYPE(engine::PolicyVerdict)

class FlashSocketPolicyTest : public QObject {
  Q_OBJECT
 private slots:
  void hostRule_data() {
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("toHost");
    QTest::addColumn<int>("toPort");
    // The EXCLUDE wins although it stands after a MAP that matches every host.
    const QString client = "MAP * localhost, EXCLUDE karvesta.com";
    QTest::newRow("any host to the local machine") << client << "game.example" << 9339 << "localhost" << 9339;
    QTest::newRow("an address too") << client << "10.1.2.3" << 80 << "localhost" << 80;
    QTest::newRow("the game's domain stays") << client << "karvesta.com" << 9339 << "karvesta.com" << 9339;
    // Matching ignores case, but the host comes back spelled as it was given.
    QTest::newRow("in any case") << client << "Karvesta.COM" << 1 << "Karvesta.COM" << 1;
    QTest::newRow("its subdomains do not") << client << "chat.karvesta.com" << 5222 << "localhost" << 5222;
    QTest::newRow("a look-alike does not") << client << "karvesta.com.evil.example" << 843 << "localhost" << 843;
    // Both rules match x.a.example; the first decides, and its :81 replaces port 80. A target
    // without a port, as in the next row, keeps the caller's.
    QTest::newRow("first MAP wins, with its port") << "MAP *.a.example b:81, MAP * c" << "x.a.example" << 80 << "b" << 81;
    QTest::newRow("pattern with a port") << "MAP *:443 tls, MAP * plain" << "h" << 443 << "tls" << 443;
    QTest::newRow("no rules") << "" << "h" << 7 << "h" << 7;
    QTest::newRow("unknown rules are ignored") << "REWRITE * x, MAP" << "h" << 7 << "h" << 7;
  }
  void hostRule() {
    QFETCH(QString, rules);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, toHost);
    QFETCH(int, toPort);
    quint16 p = quint16(port);
    // map() rewrites both arguments in place, hence the quint16 variable for a port the table
    // holds as int.
    HostRule(rules).map(host, p);
    QCOMPARE(host, toHost);
    QCOMPARE(int(p), toPort);
  }

  void policy_data() {
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("servedFrom");
    QTest::addColumn<PolicyVerdict>("verdict");
    auto grant = [](const char* domain, const char* ports) {
      return QByteArray("<cross-domain-policy><allow-access-from domain=\"") + domain + "\" to-ports=\"" + ports +
             "\"/></cross-domain-policy>";
    };
    // NotAllowed is for a readable policy that does not grant the access, Invalid for bytes that
    // are no usable policy.
    const auto ok = PolicyVerdict::Allowed, no = PolicyVerdict::NotAllowed, bad = PolicyVerdict::Invalid;
    QTest::newRow("any domain, any port") << grant("*", "*") << "a.example" << 9339 << 843 << ok;
    QTest::newRow("exact domain") << grant("a.example", "9339") << "A.Example" << 9339 << 843 << ok;
    QTest::newRow("other domain") << grant("b.example", "*") << "a.example" << 9339 << 843 << no;
    QTest::newRow("subdomain pattern, subdomain") << grant("*.a.example", "*") << "www.a.example" << 1 << 843 << ok;
    QTest::newRow("subdomain pattern, the domain") << grant("*.a.example", "*") << "a.example" << 1 << 843 << ok;
    // The text ends in "a.example", but a subdomain match needs the dot before it.
    QTest::newRow("subdomain pattern, look-alike") << grant("*.a.example", "*") << "evila.example" << 1 << 843 << no;
    QTest::newRow("port list") << grant("*", "80, 9339,5222") << "a" << 9339 << 843 << ok;
    QTest::newRow("port range") << grant("*", "9000-9999") << "a" << 9339 << 843 << ok;
    QTest::newRow("outside the range") << grant("*", "9000-9100") << "a" << 9339 << 843 << no;
    QTest::newRow("no to-ports") << QByteArray("<cross-domain-policy><allow-access-from domain=\"*\"/></cross-domain-policy>")
                                 << "a" << 9339 << 843 << no;
    // Unusable entries grant nothing, yet they do not make the whole file Invalid.
    QTest::newRow("garbage ports") << grant("*", "x-y,-,99999999999") << "a" << 9339 << 843 << no;
    // Even a full wildcard cannot open port 80 when the policy came from 9339; the next row gets
    // it from 843.
    QTest::newRow("low port from a high port's policy") << grant("*", "*") << "a" << 80 << 9339 << no;
    QTest::newRow("low port from the master policy") << grant("*", "*") << "a" << 80 << 843 << ok;
    QTest::newRow("site control none")
        << QByteArray("<cross-domain-policy><site-control permitted-cross-domain-policies=\"none\"/>"
                      "<allow-access-from domain=\"*\" to-ports=\"*\"/></cross-domain-policy>")
        << "a" << 9339 << 843 << no;
    QTest::newRow("with declaration and document type")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE cross-domain-policy SYSTEM \"file:///etc/passwd\">") +
               grant("*", "*")
        << "a" << 9339 << 843 << ok;
    QTest::newRow("grant nested deeper does not count")
        << QByteArray("<cross-domain-policy><x><allow-access-from domain=\"*\" to-ports=\"*\"/></x></cross-domain-policy>")
        << "a" << 1 << 843 << no;
    QTest::newRow("another root") << QByteArray("<policy><allow-access-from domain=\"*\" to-ports=\"*\"/></policy>")
                                  << "a" << 1 << 843 << bad;
    QTest::newRow("not XML") << QByteArray("<policy-file-request/>") << "a" << 1 << 843 << bad;
    // 40 bytes end inside the allow-access-from tag, before its domain.
    QTest::newRow("cut off") << grant("*", "*").left(40) << "a" << 1 << 843 << bad;
    QTest::newRow("empty") << QByteArray() << "a" << 1 << 843 << bad;
    // Spaces after the root element are legal XML, so only the size can make this Invalid.
    QTest::newRow("too large") << grant("*", "*") + QByteArray(engine::kMaxPolicyBytes, ' ') << "a" << 1 << 843 << bad;
    QByteArray bomb = "<!DOCTYPE cross-domain-policy [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaa\">";
    // Each entity holds ten references to the one before: a1 is ten times a, a2 a hundred times,
    // and a11 would be 10^11 copies.
    for (int i = 1; i < 12; ++i)
      bomb += QByteArray("<!ENTITY a") + QByteArray::number(i) + " \"" +
              QByteArray("&a").append(i > 1 ? QByteArray::number(i - 1) : QByteArray()).append(";").repeated(10) +
              "\">";
    // The reference sits in the domain attribute, so reading the grant would require the
    // expansion.
    bomb += "]><cross-domain-policy><allow-access-from domain=\"&a11;\" to-ports=\"*\"/></cross-domain-policy>";
    QTest::newRow("entity expansion bomb") << bomb << "a" << 1 << 843 << bad;
  }
  void policy() {
    QFETCH(QByteArray, policy);
    QFETCH(QString, domain);
    QFETCH(int, port);
    QFETCH(int, servedFrom);
    QFETCH(PolicyVerdict, verdict);
    QCOMPARE(checkSocketPolicy(policy, domain, quint16(port), quint16(servedFrom)).verdict, verdict);
  }
};

QTEST_GUILESS_MAIN(FlashSocketPolicyTest)
#include "flash_socket_policy_test.moc"

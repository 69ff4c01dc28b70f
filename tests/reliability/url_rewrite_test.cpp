// The engine module's address parts and the "home" rewrite over them, the
// module's own code compiled in: the cases the fuzz target found.
#include <QtTest>

#include "engine/cef.h"
#include "page/main_rewrite.h"

extern "C" bool cef_parse_url(const CefString& text, CefURLParts& parts);
extern "C" bool cef_create_url(const CefURLParts& parts, CefString& out);
bool CefParseURL(const CefString& url, CefURLParts& parts) { return cef_parse_url(url, parts); }
bool CefCreateURL(const CefURLParts& parts, CefString& url) { return cef_create_url(parts, url); }

class UrlRewriteTest : public QObject {
  Q_OBJECT
 private slots:
  void rewrite_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");  // empty: left as it was
    QTest::newRow("all parts") << "https://me:pw@home:4443/a/b?x=1&y=%20z" << "https://me:pw@s.test:4443/a/b?x=1&y=%20z";
    // QUrl rejects ':' in a password set alone: the password must survive.
    QTest::newRow("colon in password") << "http://:a:b@home/p" << "http://:a:b@s.test/p";
    QTest::newRow("invalid escape") << "http://home/%7Ea%2Fb?q=%zz" << "";
    QTest::newRow("escaped path") << "http://home/a%2Fb%20c?q=%25" << "http://s.test/a%2Fb%20c?q=%25";
    QTest::newRow("not home") << "http://home.example/" << "";
    QTest::newRow("relative") << "home/p" << "";
    QTest::newRow("space in host") << "http://ho me/" << "";
    QTest::newRow("empty") << "" << "";
  }
  void rewrite() {
    QFETCH(QString, url);
    QFETCH(QString, expected);
    CefString out;
    QCOMPARE(RewriteHomeUrl(url, "s.test", out), !expected.isEmpty());
    QCOMPARE(out, expected);
  }

  // Parts that QUrl rejects one by one: building must fail rather than
  // drop the part and give "://home" or an address without it.
  void createRejectsBadParts_data() {
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("path");
    QTest::newRow("scheme") << "h:x" << "" << "/";
    QTest::newRow("user name") << "http" << "a@b" << "/";
    QTest::newRow("colon in user name") << "http" << "a:b" << "/";
    QTest::newRow("path") << "http" << "" << "/a b";
  }
  void createRejectsBadParts() {
    QFETCH(QString, scheme);
    QFETCH(QString, user);
    QFETCH(QString, path);
    CefURLParts parts;
    parts.scheme = scheme;
    parts.host = "home";
    parts.username = user;
    parts.path = path;
    parts.query = "q=1";
    CefString out = "stale";
    QVERIFY2(!cef_create_url(parts, out), qPrintable(out));
    QVERIFY(out.isEmpty());
  }
};

QTEST_APPLESS_MAIN(UrlRewriteTest)
#include "url_rewrite_test.moc"

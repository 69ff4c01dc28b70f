// The handler of `local` against a real temporary folder: addresses, the
// listing, error pages, MIME types and streaming.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/file_scheme.h"

using namespace file_scheme;

namespace {

struct TPage {
  int status;
  QString statusText, mime;
  int64_t length;
  QByteArray body;
};

// Reads that said more was there but gave nothing or more than asked; every
// test's cleanup checks that there were none.
QStringList gReadFaults;

// Reads until the handler says there is no more. A bad count is noted in gReadFaults because
// QVERIFY needs a function that returns void; qBound then keeps the append inside the buffer, so
// the test goes on to its own checks.
QByteArray ReadAll(TFileScheme& h, int chunk) {
  QByteArray out, buf(chunk, '\0');
  int n = 0;
  while (h.Read(buf.data(), chunk, n)) {
    if (n <= 0 || n > chunk) gReadFaults << QString("a read of %1 gave %2 bytes").arg(chunk).arg(n);
    out.append(buf.constData(), qBound(0, n, chunk));
  }
  return out;
}

// Each call uses a fresh handler. The header values are copied right after Open, before any of the
// body is read, which is the order in which the engine asks for them.
TPage Get(const QString& url, int chunk = 4096) {
  TFileScheme h;
  h.Open(url);
  TPage p{h.Status(), h.StatusText(), h.MimeType(), h.Length(), {}};
  p.body = ReadAll(h, chunk);
  return p;
}

// Empty, or why the file could not be written.
QString WriteFile(const QByteArray& path, const QByteArray& content) {
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return QString::fromLocal8Bit(path) + ": " + QString::fromLocal8Bit(strerror(errno));
  // One write call is enough for the sizes used here; a partial count is reported as a failure
  // rather than continued.
  const ssize_t written = ::write(fd, content.constData(), size_t(content.size()));
  ::close(fd);
  return written == content.size() ? QString() : QString::fromLocal8Bit(path) + ": short write";
}

// A macro and not a function, so that the return inside QVERIFY2 leaves the calling test itself.
// The do-while makes it one statement that takes a semicolon, also in a loop without braces.
#define WRITE_FILE(path, content)                \
  do {                                           \
    const QString why = WriteFile(path, content); \
    QVERIFY2(why.isEmpty(), qPrintable(why));    \
  } while (false)

// Expected reasons come from strerror at run time, so the tests do not depend on the platform's
// wording.
QString ErrText(int err) { return QString::fromLocal8Bit(strerror(err)); }

// FF and FE never occur in UTF-8, and C3 opens a two-byte sequence that '(' cannot finish.
// Decoding therefore gives three replacement characters, while an address must still carry the
// exact bytes.
constexpr const char* kRawName = "raw\xFF\xFE-\xC3(name";

}  // namespace
// Lets the enum be a column of a data-driven test. The macro specializes a Qt template, so it has
// to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(TLocalPath::Kind)

class FileSchemeTest : public QObject {
  Q_OBJECT

  // A fresh folder for every test (and every row): tests add files to it.
  QByteArray FRoot;
  QByteArray Path(const QByteArray& name) const { return FRoot + name; }
  QString Url(const QByteArray& name = {}) const { return LocalUrlFromPath(FRoot + name); }

 private slots:
  void init() {
    QByteArray templ = QFile::encodeName(QDir::tempPath()) + "/file_scheme_test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs the array's writable data, and templ holds
    // the real name afterwards.
    QVERIFY(mkdtemp(templ.data()));
    FRoot = templ + '/';
    // The mixed letter case matters: by bytes "Zeta" would come before "alpha", so the listing
    // test can tell a sort that ignores case from a plain one.
    for (const char* d : {"Zeta", "alpha", "beta dir"}) QCOMPARE(mkdir(Path(d).constData(), 0755), 0);
    for (const char* f : {"Beta.txt", "alpha.txt", "<img src=x onerror=alert(1)>", "a&b \"q\" 'x'.html",
                          "100% sure#?.txt", "tab\there", "javascript:alert(1)"})
      WRITE_FILE(Path(f), "x");
    WRITE_FILE(Path(kRawName), "raw bytes");
    // The two links point at each other, so following either ends in ELOOP. Link targets are
    // relative and resolve inside the test's folder.
    QCOMPARE(symlink("loop2", Path("loop1").constData()), 0);
    QCOMPARE(symlink("loop1", Path("loop2").constData()), 0);
    QCOMPARE(symlink("Zeta", Path("link to Zeta").constData()), 0);
  }
  void cleanup() {
    // By raw bytes: Qt's paths cannot name every file made here.
    if (!FRoot.isEmpty())
      nftw(FRoot.constData(), [](const char* path, const struct stat*, int type, FTW*) {
        if (type == FTW_DNR) chmod(path, 0700);
        return remove(path);
      }, 16, FTW_DEPTH | FTW_PHYS);
    // Cleared so that, should the next init() fail before it has made a folder, its cleanup has no
    // old path to walk.
    FRoot.clear();
    // Copied and cleared before the check, because a failing QVERIFY2 returns at once and the
    // faults would otherwise be blamed on the next test too.
    const QStringList faults = gReadFaults;
    gReadFaults.clear();
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(", ")));
  }

  void mappingAddressesToPaths_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<TLocalPath::Kind>("kind");
    QTest::addColumn<QByteArray>("path");  // for Found
    const auto row = [](const QString& url, TLocalPath::Kind kind, const QByteArray& path = {}) {
      // The address doubles as the row's name, cut to 80 characters to keep the 10,000-letter one
      // readable in the log.
      QTest::newRow(qPrintable(url.left(80))) << url << kind << path;
    };
    row("local://c/", TLocalPath::Found, "/");
    row("local://c", TLocalPath::Found, "/");
    row("LOCAL://C/etc/", TLocalPath::Found, "/etc/");
    row("local://c:/etc/passwd", TLocalPath::Found, "/etc/passwd");
    row("local://c/a%20b/c%C3%A9", TLocalPath::Found, "/a b/c\xC3\xA9");
    row(QString::fromUtf8("local://c/a b/\xC3\xBC"), TLocalPath::Found, "/a b/\xC3\xBC");
    row("local://c/%FF%fe.bin", TLocalPath::Found, "/\xFF\xFE.bin");
    // The query and fragment are dropped before decoding: the bad escape and the NUL in them would
    // make the address a BadRequest if they stood in the path.
    row("local://c/x?y=%zz&z=%00#frag", TLocalPath::Found, "/x");
    row("local://c/x#a?b", TLocalPath::Found, "/x");
    // Escaped '?' and '#' belong to the name and do not start a query or fragment. Decoding
    // happens once: %25 becomes '%' and is not read again.
    row("local://c/x%3Fy%23z%25", TLocalPath::Found, "/x?y#z%");
    // A ".." at the root stays at the root, so the two surplus ones are dropped. The next row
    // shows that escaped dots count as dots.
    row("local://c/a/../../../etc/./passwd", TLocalPath::Found, "/etc/passwd");
    row("local://c/a/%2E%2E/%2e%2E/etc", TLocalPath::Found, "/etc");
    row("local://c/..", TLocalPath::Found, "/");
    // A closing ".." names a folder, so the result keeps a trailing '/': /a/b/.. becomes /a/ and
    // not /a.
    row("local://c/a/b/..", TLocalPath::Found, "/a/");
    row("local://c//a///b", TLocalPath::Found, "/a/b");
    row("local://c\\etc\\hosts", TLocalPath::Found, "/etc/hosts");
    // Mapping sets no limit on length. A name too long for the file system fails later, when it is
    // opened, as errorPages() checks.
    row(QStringLiteral("local://c/") + QString(10000, QLatin1Char('a')), TLocalPath::Found,
        "/" + QByteArray(10000, 'a'));
    row("local://d/etc", TLocalPath::NotFound);
    row("local://cc/", TLocalPath::NotFound);
    row("local://c.example/", TLocalPath::NotFound);
    row("local://c:80/", TLocalPath::NotFound);
    row("local:///etc", TLocalPath::NotFound);
    row("local:c/", TLocalPath::NotFound);
    row("http://c/etc", TLocalPath::NotFound);
    row("", TLocalPath::NotFound);
    // Decoded, %2F would turn one name into two path segments, and in the next row it would build
    // "../../etc" after the dots were dealt with. Such addresses are refused rather than decoded.
    row("local://c/a%2Fb", TLocalPath::BadRequest);
    row("local://c/%2e%2e%2f%2e%2e%2fetc", TLocalPath::BadRequest);
    row("local://c/%zz", TLocalPath::BadRequest);
    row("local://c/a%4", TLocalPath::BadRequest);
    row("local://c/a%", TLocalPath::BadRequest);
    row("local://c/etc%00passwd", TLocalPath::BadRequest);
    // The same NUL unescaped. Passed to a system call, the path would end at it and name /etc
    // instead.
    row(QStringLiteral("local://c/etc") + QChar(0) + "passwd", TLocalPath::BadRequest);
  }
  void mappingAddressesToPaths() {
    QFETCH(QString, url);
    QFETCH(TLocalPath::Kind, kind);
    QFETCH(QByteArray, path);
    const TLocalPath r = LocalPathFromUrl(url);
    QCOMPARE(int(r.kind), int(kind));
    if (kind == TLocalPath::Found)
      QCOMPARE(r.path, path);
    else
      QVERIFY(!r.reason.isEmpty());
    // Checked for refused addresses as well: whatever the kind, no path may hold a byte at which C
    // calls would cut it short.
    QVERIFY(!r.path.contains('\0'));
  }

  void mappingAddressOfPathRoundTrips_data() {
    QTest::addColumn<QByteArray>("path");
    // Covers the root, characters with a meaning in addresses, bytes that are not UTF-8, and names
    // that begin with dots without being "." or "..".
    for (const QByteArray& path : {QByteArray("/"), QByteArray("/a b/%zz?#&/"), QByteArray("/\xFF\x01<x>"),
                                   QByteArray("/..a/.b/")})
      QTest::newRow(path.toPercentEncoding().constData()) << path;
  }
  void mappingAddressOfPathRoundTrips() {
    QFETCH(QByteArray, path);
    const QString url = LocalUrlFromPath(path);
    QVERIFY2(url.startsWith("local://c/"), qPrintable(url));
    // The address must be pure ASCII, so that bytes which are not UTF-8 cross the QString as
    // escapes and come back unchanged.
    for (QChar c : url) QVERIFY2(c.unicode() < 0x7f, qPrintable(url));
    QCOMPARE(LocalPathFromUrl(url).path, path);
  }

  void listingOrdersEscapesAndLinks() {
    const TPage page = Get(Url());
    QCOMPARE(page.status, 200);
    QCOMPARE(page.mime, QStringLiteral("text/html"));
    QCOMPARE(page.length, int64_t(-1));  // made as it is read
    QVERIFY(page.body.contains("<meta charset=\"utf-8\">"));

    // The names as shown, in order: folders (the link to one among them) first.
    QStringList shown;
    QStringList hrefs;
    // Captures the class, the address and the shown text. The text may hold no '<', so a name left
    // unescaped would drop out of the matches and upset the comparison.
    const QRegularExpression link("<a(?: class=\"(\\w+)\")? href=\"([^\"]*)\">([^<]*)</a>");
    for (auto it = link.globalMatch(QString::fromUtf8(page.body)); it.hasNext();) {
      const auto m = it.next();
      shown << m.captured(3);
      hrefs << m.captured(2);
    }
    const QString replacement(QChar::ReplacementCharacter);
    // Folders come first, then files, both without regard to case. The looping links stand among
    // the files, since they lead to no folder. The tab and each undecodable byte show as a
    // replacement character.
    const QStringList expected = {
        "Parent folder", "alpha/", "beta dir/", "link to Zeta/", "Zeta/",
        "100% sure#?.txt", "&lt;img src=x onerror=alert(1)&gt;", "a&amp;b &quot;q&quot; &#39;x&#39;.html",
        "alpha.txt", "Beta.txt", "javascript:alert(1)", "loop1", "loop2",
        "raw" + replacement + replacement + "-" + replacement + "(name", "tab" + replacement + "here"};
    QCOMPARE(shown, expected);
    QVERIFY(!page.body.contains("<img"));
    // A browser would take an address that begins with "javascript:" for a script, not for a file
    // in this folder.
    QVERIFY(!page.body.contains("href=\"javascript:"));
    QVERIFY(!(page.body.contains(">./<") || page.body.contains(">../<")));

    // Every link leads back to its entry's raw name, the non-UTF-8 one too.
    const QString folderUrl = Url();
    // Starts at 1 because the first link is "../", which leads out of FRoot and would fail the
    // prefix check below.
    for (int i = 1; i < hrefs.size(); ++i) {
      // The allowed set has no ':', quotes or spaces, so these must arrive as percent escapes.
      for (QChar c : hrefs[i]) QVERIFY2(c.isLetterOrNumber() || QString("-._~%/").contains(c), qPrintable(hrefs[i]));
      // Appending the link to the folder's address gives what a browser would resolve, since that
      // address ends in '/'.
      const TLocalPath target = LocalPathFromUrl(folderUrl + hrefs[i]);
      QVERIFY2(target.kind == TLocalPath::Found, qPrintable(hrefs[i]));
      QVERIFY2(target.path.startsWith(FRoot), qPrintable(hrefs[i]));
    }
    QVERIFY(hrefs.contains("raw%FF%FE-%C3%28name"));
    const TPage raw = Get(folderUrl + "raw%FF%FE-%C3%28name");
    QCOMPARE(raw.status, 200);
    QCOMPARE(raw.body, QByteArray("raw bytes"));
  }

  // A big folder: the first rows are elements at once, the rest come as the
  // raw text of parts, a line a row, that the page's one script makes links
  // near the screen; the page allows that script by its hash and no other.
  void bigListingDefersLaterRowsToItsOwnScript() {
    const QByteArray big = Path("big/");
    QCOMPARE(mkdir(big.constData(), 0755), 0);
    // Rows as links would have them: address and shown text, escaped.
    QList<QPair<QString, QString>> expected = {{"../", "Parent folder"}, {"sub/", "sub/"}};
    QCOMPARE(mkdir((big + "sub").constData(), 0755), 0);
    for (int i = 0; i < 1234; ++i) {
      // Padding to four digits makes the order of creation the sorted order, so expected can be
      // filled in the same loop without sorting.
      QByteArray name = "f" + QByteArray::number(i).rightJustified(4, '0');
      if (i == 7 || i == 900) name += "<&> 'x'";  // at once and later
      // A raw line break would split the row in two, as rows in later parts are separated by line
      // breaks.
      if (i == 1000) name += " a\nb";
      if (i == 1100) name += "\xFF";
      WRITE_FILE(big + name, "");
      const QString shown = DisplayName(name).toHtmlEscaped().replace("'", "&#39;");
      expected.append({QString::fromLatin1(name.toPercentEncoding()), shown});
    }
    // Reads of 1000 bytes are far smaller than the page, so pieces of it have to carry over from
    // one read to the next.
    const QByteArray body = Get(LocalUrlFromPath(big), 1000).body;

    // Everything before the first noscript holds ready-made links; what follows is collected from
    // the parts below.
    const int later = body.indexOf("<noscript>");
    QVERIFY(later > 0);
    QList<QPair<QString, QString>> rows;
    const QRegularExpression link("<a(?: class=\"up\")? href=\"([^\"]*)\">([^<]*)</a>");
    for (auto it = link.globalMatch(QString::fromUtf8(body.left(later))); it.hasNext();) {
      const auto m = it.next();
      rows.append({m.captured(1), m.captured(2)});
    }
    QVERIFY2(rows.size() >= 60, qPrintable(QString::number(rows.size())));  // more than a screen's rows
    // With 1236 rows expected in all, this bound makes sure that a good share of them was really
    // deferred.
    QVERIFY2(rows.size() < 1000, qPrintable(QString::number(rows.size())));
    // A later part's line: the name that is its own address, or the address,
    // a space and the shown name; a folder's '/' comes from the part.
    const QRegularExpression part("<div class=\"part (\\w+)\"[^>]*><noscript>([^<]*)</noscript></div>");
    int parts = 0;
    for (auto it = part.globalMatch(QString::fromUtf8(body)); it.hasNext(); ++parts) {
      const auto m = it.next();
      const QString slash = m.captured(1) == "folders" ? "/" : "";
      for (const QString& line : m.captured(2).split('\n')) {
        // An address has its own spaces escaped, so the first space ends it and later ones belong
        // to the shown name. A line such as "f0008" has no space and serves as both.
        const int space = line.indexOf(' ');
        rows.append({(space < 0 ? line : line.left(space)) + slash, (space < 0 ? line : line.mid(space + 1)) + slash});
      }
    }
    // A part whose text held a '<' would not match the pattern, so equal counts show that none was
    // passed over.
    QCOMPARE(parts, body.count("<noscript>"));
    // Every row, in order, once; the later ones' text cannot end its part.
    QCOMPARE(rows, expected);

    QCOMPARE(body.count("<script>"), 1);
    const int from = body.indexOf("<script>") + 8;
    // The policy's hash covers the exact bytes between the tags, white space included; a single
    // byte of difference and the browser would refuse to run the script.
    const QByteArray script = body.mid(from, body.indexOf("</script>") - from);
    const QByteArray hash = QCryptographicHash::hash(script, QCryptographicHash::Sha256).toBase64();
    QVERIFY(body.contains("default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" + hash + "'\""));
    // A folder that fits at once has no script and allows none.
    const QByteArray small = Get(Url()).body;
    QVERIFY(!(small.contains("<script") || small.contains("<noscript") || small.contains("script-src")));
  }

  void parentLinkAndRoot() {
    QVERIFY(Get(Url("Zeta/")).body.contains("<a class=\"up\" href=\"../\">Parent folder</a>"));
    const TPage root = Get("local://c/");
    QCOMPARE(root.status, 200);
    QVERIFY(!root.body.contains("href=\"../\""));
    // Relies on the machine having a /tmp folder.
    QVERIFY(root.body.contains("<a href=\"tmp/\">tmp/</a>"));
  }

  // An address is a name in the test's folder unless it starts with "local:".
  void errorPages_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("statusText");
    QTest::addColumn<QString>("inBody");
    const auto row = [](const char* name, const QString& address, int status, const QString& statusText,
                        const QString& inBody) {
      QTest::newRow(name) << address << status << statusText << inBody;
    };
    // The name holds a '/', so this asks for "b>.txt" in a missing folder; the page must still
    // show the whole path, escaped.
    row("missing", "missing <b>here</b>.txt", 404, "Not found", "missing &lt;b&gt;here&lt;/b&gt;.txt</code> not found");
    // ENOTDIR counts as not found, like a missing file, but the page still gives the system's own
    // reason.
    row("file as folder", "Beta.txt/", 404, "Not found", ErrText(ENOTDIR));
    row("name too long", "local://c/" + QString(10000, 'a'), 404, "Not found", ErrText(ENAMETOOLONG));
    // The path comes to 9001 bytes, above the 4096 that Linux allows for a whole path.
    row("path too long", "local://c/" + QString(3000, 'a') + QString("/b").repeated(3000), 404, "Not found",
        "not found");
    // A link loop means that the entry exists but cannot be followed, so it is answered with 500
    // and not 404.
    row("link loop", "loop1", 500, "Internal error", ErrText(ELOOP));
    row("link loop as folder", "loop1/", 500, "Internal error", ErrText(ELOOP));
    row("other drive", "local://d/", 404, "Not found", "no drive");
    row("bad escape", "local://c/%zz", 400, "Bad request", "invalid percent escape &quot;%zz&quot;");
    row("NUL", "local://c/a%00", 400, "Bad request", "NUL");
    row("escaped slash", "local://c/a%2Fb", 400, "Bad request", "%2F");
  }
  void errorPages() {
    QFETCH(QString, address);
    QFETCH(int, status);
    QFETCH(QString, statusText);
    QFETCH(QString, inBody);
    const QString url = address.startsWith("local:") ? address : Url(address.toUtf8());
    const TPage page = Get(url);
    QCOMPARE(page.status, status);
    QCOMPARE(page.statusText, statusText);
    QCOMPARE(page.mime, QStringLiteral("text/html"));
    QVERIFY(page.body.contains("<meta charset=\"utf-8\">"));
    QVERIFY2(QString::fromUtf8(page.body).contains(inBody), page.body.left(2000).constData());
  }

  void folderWithoutSlashListsWithItsBase() {
    const TPage page = Get(Url("beta dir"));
    QCOMPARE(page.status, 200);
    // Without the base, the browser would resolve links against the parent: "x" would lead to x
    // beside "beta dir" instead of inside it.
    QVERIFY(page.body.contains("<base href=\"" + Url("beta dir/").toUtf8() + "\">"));
    QVERIFY(Url("beta dir/").endsWith("beta%20dir/"));
  }

  void pipeIsRefusedWithoutBlocking() {
    // Nothing ever opens the pipe for writing, so a plain blocking open for reading would hang the
    // test here.
    QCOMPARE(mkfifo(Path("pipe").constData(), 0644), 0);
    const TPage page = Get(Url("pipe"));
    QCOMPARE(page.status, 403);
    QVERIFY(page.body.contains("Not a plain file or folder"));
  }

  // Root reads through any permission bits, so the check runs in a child that
  // has become "nobody".
  void unreadableFolderAndFile() {
    // mkdtemp makes the folder with mode 0700, so "nobody" could not even enter it, and the
    // refusals would come from the folder and not from the two entries under test.
    QCOMPARE(chmod(FRoot.constData(), 0755), 0);
    QCOMPARE(mkdir(Path("secret").constData(), 0), 0);
    WRITE_FILE(Path("secret.txt"), "secret");
    QCOMPARE(chmod(Path("secret.txt").constData(), 0), 0);
    const QString urls[] = {Url("secret/"), Url("secret.txt")};

    int pipeFd[2];
    QCOMPARE(pipe(pipeFd), 0);
    const pid_t pid = fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
      close(pipeFd[0]);
      // The group goes first: once the user id is dropped, the process may no longer change its
      // group. Exit code 2 tells the parent to skip the test. Run by an ordinary user, the child
      // stays that user, whom mode 0 shuts out too.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
      QByteArray report;
      for (const QString& url : urls) {
        const TPage page = Get(url);
        report += QByteArray::number(page.status) + ' ' +
                  (page.body.contains(ErrText(EACCES).toUtf8()) ? "reason" : "no-reason") + '\n';
      }
      if (write(pipeFd[1], report.constData(), size_t(report.size())) != report.size()) _exit(3);
      // _exit ends the child without returning into the test runner, which would otherwise go on
      // with the remaining tests in two processes.
      _exit(0);
    }
    // The parent's own copy of the write end has to go first, or the read loop below would never
    // see the end of the pipe.
    close(pipeFd[1]);
    QByteArray report;
    char buf[256];
    for (ssize_t n; (n = read(pipeFd[0], buf, sizeof buf)) > 0;) report.append(buf, int(n));
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Done before the checks, as each of them may leave the function.
    chmod(Path("secret").constData(), 0755);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) QSKIP("cannot drop root here to test permissions");
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QCOMPARE(report, QByteArray("403 reason\n403 reason\n"));
  }

  void mimeByNameOnly_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("type");
    // The cases take in upper case, a double extension, a name with no extension and one that is
    // not UTF-8. No such files exist, so the answer can come from the name alone.
    const QPair<QByteArray, QString> cases[] = {{"a.html", "text/html"},
                                                {"A.HTM", "text/html"},
                                                {"a.png", "image/png"},
                                                {"a.txt", "text/plain"},
                                                {"a.css", "text/css"},
                                                {"a.json", "application/json"},
                                                {"x.tar.gz", "application/x-compressed-tar"},
                                                {"a.svg", "image/svg+xml"},
                                                {"noext", "application/octet-stream"},
                                                {"a.\xFF", "application/octet-stream"}};
    for (const auto& c : cases) QTest::newRow(c.first.toPercentEncoding().constData()) << c.first << c.second;
  }
  void mimeByNameOnly() {
    QFETCH(QByteArray, name);
    QFETCH(QString, type);
    QCOMPARE(MimeTypeForName(name), type);
  }

  void streamsFilesByteExactly_data() {
    QTest::addColumn<int>("chunk");
    // Larger than any chunk the engine asks for, and not a multiple of one.
    QTest::newRow("64 KiB") << 65536;
    // The file has 3,145,851 bytes: in full reads, 64 KiB leaves a last piece of 123 bytes and
    // 4093 leaves one of 2427.
    QTest::newRow("4093 bytes") << 4093;
  }
  void streamsFilesByteExactly() {
    QFETCH(int, chunk);
    QByteArray content;
    quint32 x = 12345;
    for (int i = 0; i < 3 * 1024 * 1024 + 123; ++i) {
      // A fixed seed gives the same bytes on every run. The top byte is taken because the low bits
      // of such a generator repeat after short cycles.
      x = x * 1103515245u + 12345u;
      content.append(char(x >> 24));
    }
    WRITE_FILE(Path("data.png"), content);
    TFileScheme h;
    h.Open(Url("data.png"));
    QCOMPARE(h.Status(), 200);
    QCOMPARE(h.MimeType(), QStringLiteral("image/png"));  // by name, though the bytes are no image
    QCOMPARE(h.Length(), int64_t(content.size()));
    QVERIFY(ReadAll(h, chunk) == content);
    WRITE_FILE(Path("empty.txt"), "");
    const TPage empty = Get(Url("empty.txt"));
    QCOMPARE(empty.status, 200);
    QVERIFY(empty.body.isEmpty());
  }

  void streamFilesThatClaimNoSizeStreamToTheirEnd() {
    const TPage page = Get("local://c/proc/self/status");
    QCOMPARE(page.status, 200);
    // Files under /proc report a size of 0 and yet have content. Announcing 0 would promise an
    // empty body, so the length must be given as unknown.
    QCOMPARE(page.length, int64_t(-1));
    QVERIFY(page.body.contains("Name:"));
  }

  void handlerAnswersThroughTheEngineCalls() {
    struct TRequest : CefRequest {
      CefString GetURL() override { return "local://c/nowhere/at%20all"; }
      void SetURL(const CefString&) override {}
    };
    struct TResponse : CefResponse {
      int status = 0;
      QString text, mime;
      void SetStatus(int s) override { status = s; }
      void SetStatusText(const CefString& t) override { text = t; }
      void SetMimeType(const CefString& m) override { mime = m; }
    };
    struct TCallback : CefCallback {
      int continued = 0;
      void Continue() override { ++continued; }
      void Cancel() override {}
    };
    TFileSchemeFactory factory;
    // Browser, frame and request are null here, so Create must do without them; the address first
    // arrives with ProcessRequest.
    auto handler = factory.Create(nullptr, nullptr, "local", nullptr);
    auto callback = std::make_shared<TCallback>();
    QVERIFY(handler->ProcessRequest(std::make_shared<TRequest>(), callback));
    // No event loop runs in between, so the handler must have called Continue before
    // ProcessRequest returned, and just once.
    QCOMPARE(callback->continued, 1);
    auto response = std::make_shared<TResponse>();
    int64_t length = 0;
    CefString redirect = "x";  // cleared: nothing here redirects
    handler->GetResponseHeaders(response, length, redirect);
    QCOMPARE(response->status, 404);
    QCOMPARE(response->text, QStringLiteral("Not found"));
    QCOMPARE(response->mime, QStringLiteral("text/html"));
    QVERIFY(redirect.isEmpty());
    // Unlike a listing, an error page announces its exact length, which sizes the buffer here.
    QByteArray body(int(length), '\0');
    int read = 0;
    QVERIFY(handler->ReadResponse(body.data(), int(length), read, callback));
    QCOMPARE(int64_t(read), length);
    QVERIFY(body.contains("/nowhere/at all</code> not found"));
    // The first read took the whole body; the next must return false, which is how the engine
    // learns that the body has ended.
    QVERIFY(!handler->ReadResponse(body.data(), int(length), read, callback));
  }
};

// Runs on a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(FileSchemeTest)
#include "file_scheme_test.moc"

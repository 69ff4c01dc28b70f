// The handler of `local` against a real temporary folder: addresses, the
// listing, error pages, MIME types and streaming.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>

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

QByteArray ReadAll(TFileScheme& h, int chunk) {
  QByteArray out, buf(chunk, '\0');
  int n = 0;
  while (h.Read(buf.data(), chunk, n)) {
    EXPECT_GT(n, 0);
    EXPECT_LE(n, chunk);
    out.append(buf.constData(), n);
  }
  return out;
}

struct TPage {
  int status;
  QString statusText, mime;
  int64_t length;
  QByteArray body;
};

TPage Get(const QString& url, int chunk = 4096) {
  TFileScheme h;
  h.Open(url);
  TPage p{h.Status(), h.StatusText(), h.MimeType(), h.Length(), ReadAll(h, chunk)};
  return p;
}

void WriteFile(const QByteArray& path, const QByteArray& content) {
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path.constData() << ": " << strerror(errno);
  ASSERT_EQ(::write(fd, content.constData(), size_t(content.size())), content.size());
  ::close(fd);
}

QString ErrText(int err) { return QString::fromLocal8Bit(strerror(err)); }

}  // namespace

TEST(FileSchemeMapping, AddressesToPaths) {
  const QString long10k = QStringLiteral("local://c/") + QString(10000, QLatin1Char('a'));
  struct TCase {
    QString url;
    TLocalPath::Kind kind;
    QByteArray path;  // for Found
  } cases[] = {
      {"local://c/", TLocalPath::Found, "/"},
      {"local://c", TLocalPath::Found, "/"},
      {"LOCAL://C/etc/", TLocalPath::Found, "/etc/"},
      {"local://c:/etc/passwd", TLocalPath::Found, "/etc/passwd"},
      {"local://c/a%20b/c%C3%A9", TLocalPath::Found, "/a b/c\xC3\xA9"},
      {QString::fromUtf8("local://c/a b/\xC3\xBC"), TLocalPath::Found, "/a b/\xC3\xBC"},
      {"local://c/%FF%fe.bin", TLocalPath::Found, "/\xFF\xFE.bin"},
      {"local://c/x?y=%zz&z=%00#frag", TLocalPath::Found, "/x"},
      {"local://c/x#a?b", TLocalPath::Found, "/x"},
      {"local://c/x%3Fy%23z%25", TLocalPath::Found, "/x?y#z%"},
      {"local://c/a/../../../etc/./passwd", TLocalPath::Found, "/etc/passwd"},
      {"local://c/a/%2E%2E/%2e%2E/etc", TLocalPath::Found, "/etc"},
      {"local://c/..", TLocalPath::Found, "/"},
      {"local://c/a/b/..", TLocalPath::Found, "/a/"},
      {"local://c//a///b", TLocalPath::Found, "/a/b"},
      {"local://c\\etc\\hosts", TLocalPath::Found, "/etc/hosts"},
      {long10k, TLocalPath::Found, "/" + QByteArray(10000, 'a')},
      {"local://d/etc", TLocalPath::NotFound, {}},
      {"local://cc/", TLocalPath::NotFound, {}},
      {"local://c.example/", TLocalPath::NotFound, {}},
      {"local://c:80/", TLocalPath::NotFound, {}},
      {"local:///etc", TLocalPath::NotFound, {}},
      {"local:c/", TLocalPath::NotFound, {}},
      {"http://c/etc", TLocalPath::NotFound, {}},
      {"", TLocalPath::NotFound, {}},
      {"local://c/a%2Fb", TLocalPath::BadRequest, {}},
      {"local://c/%2e%2e%2f%2e%2e%2fetc", TLocalPath::BadRequest, {}},
      {"local://c/%zz", TLocalPath::BadRequest, {}},
      {"local://c/a%4", TLocalPath::BadRequest, {}},
      {"local://c/a%", TLocalPath::BadRequest, {}},
      {"local://c/etc%00passwd", TLocalPath::BadRequest, {}},
      {QStringLiteral("local://c/etc") + QChar(0) + "passwd", TLocalPath::BadRequest, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.url.left(80).toStdString());
    const TLocalPath r = LocalPathFromUrl(c.url);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == TLocalPath::Found) EXPECT_EQ(r.path, c.path);
    else EXPECT_FALSE(r.reason.isEmpty());
    EXPECT_FALSE(r.path.contains('\0'));
  }
}

TEST(FileSchemeMapping, AddressOfPathRoundTrips) {
  for (const QByteArray& path : {QByteArray("/"), QByteArray("/a b/%zz?#&/"), QByteArray("/\xFF\x01<x>"),
                                QByteArray("/..a/.b/")}) {
    const QString url = LocalUrlFromPath(path);
    EXPECT_TRUE(url.startsWith("local://c/"));
    for (QChar c : url) EXPECT_LT(c.unicode(), 0x7f) << url.toStdString();
    EXPECT_EQ(LocalPathFromUrl(url).path, path) << url.toStdString();
  }
}

class FileSchemeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    QByteArray templ = QFile::encodeName(QDir::tempPath()) + "/file_scheme_test-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ.data()));
    FRoot = templ + '/';
    for (const char* d : {"Zeta", "alpha", "beta dir"}) ASSERT_EQ(mkdir(Path(d).constData(), 0755), 0);
    for (const char* f : {"Beta.txt", "alpha.txt", "<img src=x onerror=alert(1)>", "a&b \"q\" 'x'.html",
                          "100% sure#?.txt", "tab\there", "javascript:alert(1)"})
      WriteFile(Path(f), "x");
    WriteFile(Path(kRawName), "raw bytes");
    ASSERT_EQ(symlink("loop2", Path("loop1").constData()), 0);
    ASSERT_EQ(symlink("loop1", Path("loop2").constData()), 0);
    ASSERT_EQ(symlink("Zeta", Path("link to Zeta").constData()), 0);
  }
  QByteArray Path(const QByteArray& name) const { return FRoot + name; }
  QString Url(const QByteArray& name = {}) const { return LocalUrlFromPath(FRoot + name); }

  static constexpr const char* kRawName = "raw\xFF\xFE-\xC3(name";
  // By raw bytes: Qt's paths cannot name every file made here.
  void TearDown() override {
    nftw(FRoot.constData(), [](const char* path, const struct stat*, int type, FTW*) {
      if (type == FTW_DNR) chmod(path, 0700);
      return remove(path);
    }, 16, FTW_DEPTH | FTW_PHYS);
  }
  QByteArray FRoot;
};

TEST_F(FileSchemeFolder, ListingOrdersEscapesAndLinks) {
  const TPage page = Get(Url());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_EQ(page.length, -1);  // made as it is read
  EXPECT_TRUE(page.body.contains("<meta charset=\"utf-8\">"));

  // The names as shown, in order: folders (the link to one among them) first.
  QStringList shown;
  QStringList hrefs;
  const QRegularExpression link("<a(?: class=\"(\\w+)\")? href=\"([^\"]*)\">([^<]*)</a>");
  for (auto it = link.globalMatch(QString::fromUtf8(page.body)); it.hasNext();) {
    const auto m = it.next();
    shown << m.captured(3);
    hrefs << m.captured(2);
  }
  const QString replacement(QChar::ReplacementCharacter);
  const QStringList expected = {
      "Parent folder", "alpha/", "beta dir/", "link to Zeta/", "Zeta/",
      "100% sure#?.txt", "&lt;img src=x onerror=alert(1)&gt;", "a&amp;b &quot;q&quot; &#39;x&#39;.html",
      "alpha.txt", "Beta.txt", "javascript:alert(1)", "loop1", "loop2",
      "raw" + replacement + replacement + "-" + replacement + "(name", "tab" + replacement + "here"};
  EXPECT_EQ(shown, expected);
  EXPECT_FALSE(page.body.contains("<img"));
  EXPECT_FALSE(page.body.contains("href=\"javascript:"));
  EXPECT_FALSE(page.body.contains(">./<") || page.body.contains(">../<"));

  // Every link leads back to its entry's raw name, the non-UTF-8 one too.
  const QString folderUrl = Url();
  for (int i = 1; i < hrefs.size(); ++i) {
    SCOPED_TRACE(hrefs[i].toStdString());
    for (QChar c : hrefs[i]) EXPECT_TRUE(c.isLetterOrNumber() || QString("-._~%/").contains(c));
    const TLocalPath target = LocalPathFromUrl(folderUrl + hrefs[i]);
    ASSERT_EQ(target.kind, TLocalPath::Found);
    EXPECT_TRUE(target.path.startsWith(FRoot));
  }
  EXPECT_TRUE(hrefs.contains("raw%FF%FE-%C3%28name"));
  const TPage raw = Get(folderUrl + "raw%FF%FE-%C3%28name");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "raw bytes");
}

// A big folder: the first rows are elements at once, the rest come as the
// raw text of parts, a line a row, that the page's one script makes links
// near the screen; the page allows that script by its hash and no other.
TEST_F(FileSchemeFolder, BigListingDefersLaterRowsToItsOwnScript) {
  const QByteArray big = Path("big/");
  ASSERT_EQ(mkdir(big.constData(), 0755), 0);
  // Rows as links would have them: address and shown text, escaped.
  QList<QPair<QString, QString>> expected = {{"../", "Parent folder"}, {"sub/", "sub/"}};
  ASSERT_EQ(mkdir((big + "sub").constData(), 0755), 0);
  for (int i = 0; i < 1234; ++i) {
    QByteArray name = "f" + QByteArray::number(i).rightJustified(4, '0');
    if (i == 7 || i == 900) name += "<&> 'x'";  // at once and later
    if (i == 1000) name += " a\nb";
    if (i == 1100) name += "\xFF";
    WriteFile(big + name, "");
    const QString shown = DisplayName(name).toHtmlEscaped().replace("'", "&#39;");
    expected.append({QString::fromLatin1(name.toPercentEncoding()), shown});
  }
  const QByteArray body = Get(LocalUrlFromPath(big), 1000).body;

  const int later = body.indexOf("<noscript>");
  ASSERT_GT(later, 0);
  QList<QPair<QString, QString>> rows;
  const QRegularExpression link("<a(?: class=\"up\")? href=\"([^\"]*)\">([^<]*)</a>");
  for (auto it = link.globalMatch(QString::fromUtf8(body.left(later))); it.hasNext();) {
    const auto m = it.next();
    rows.append({m.captured(1), m.captured(2)});
  }
  EXPECT_GE(rows.size(), 60);  // more than a screen's rows
  EXPECT_LT(rows.size(), 1000);
  // A later part's line: the name that is its own address, or the address,
  // a space and the shown name; a folder's '/' comes from the part.
  const QRegularExpression part("<div class=\"part (\\w+)\"[^>]*><noscript>([^<]*)</noscript></div>");
  int parts = 0;
  for (auto it = part.globalMatch(QString::fromUtf8(body)); it.hasNext(); ++parts) {
    const auto m = it.next();
    const QString slash = m.captured(1) == "folders" ? "/" : "";
    for (const QString& line : m.captured(2).split('\n')) {
      const int space = line.indexOf(' ');
      rows.append({(space < 0 ? line : line.left(space)) + slash, (space < 0 ? line : line.mid(space + 1)) + slash});
    }
  }
  EXPECT_EQ(parts, body.count("<noscript>"));
  // Every row, in order, once; the later ones' text cannot end its part.
  EXPECT_EQ(rows, expected);

  EXPECT_EQ(body.count("<script>"), 1);
  const int from = body.indexOf("<script>") + 8;
  const QByteArray script = body.mid(from, body.indexOf("</script>") - from);
  const QByteArray hash = QCryptographicHash::hash(script, QCryptographicHash::Sha256).toBase64();
  EXPECT_TRUE(body.contains("default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" + hash + "'\""));
  // A folder that fits at once has no script and allows none.
  const QByteArray small = Get(Url()).body;
  EXPECT_FALSE(small.contains("<script") || small.contains("<noscript") || small.contains("script-src"));
}

TEST_F(FileSchemeFolder, ParentLinkAndRoot) {
  EXPECT_TRUE(Get(Url("Zeta/")).body.contains("<a class=\"up\" href=\"../\">Parent folder</a>"));
  const TPage root = Get("local://c/");
  ASSERT_EQ(root.status, 200);
  EXPECT_FALSE(root.body.contains("href=\"../\""));
  EXPECT_TRUE(root.body.contains("<a href=\"tmp/\">tmp/</a>"));
}

TEST_F(FileSchemeFolder, ErrorPages) {
  struct TCase {
    QString url;
    int status;
    QString statusText, inBody;
  } cases[] = {
      {Url("missing <b>here</b>.txt"), 404, "Not found", "missing &lt;b&gt;here&lt;/b&gt;.txt</code> not found"},
      {Url("Beta.txt/"), 404, "Not found", ErrText(ENOTDIR)},
      {"local://c/" + QString(10000, 'a'), 404, "Not found", ErrText(ENAMETOOLONG)},
      {"local://c/" + QString(3000, 'a') + QString("/b").repeated(3000), 404, "Not found", "not found"},
      {Url("loop1"), 500, "Internal error", ErrText(ELOOP)},
      {Url("loop1/"), 500, "Internal error", ErrText(ELOOP)},
      {"local://d/", 404, "Not found", "no drive"},
      {"local://c/%zz", 400, "Bad request", "invalid percent escape &quot;%zz&quot;"},
      {"local://c/a%00", 400, "Bad request", "NUL"},
      {"local://c/a%2Fb", 400, "Bad request", "%2F"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.url.left(100).toStdString());
    const TPage page = Get(c.url);
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.statusText, c.statusText);
    EXPECT_EQ(page.mime, "text/html");
    EXPECT_TRUE(page.body.contains("<meta charset=\"utf-8\">"));
    EXPECT_TRUE(QString::fromUtf8(page.body).contains(c.inBody)) << page.body.left(2000).constData();
  }
}

TEST_F(FileSchemeFolder, FolderWithoutSlashListsWithItsBase) {
  const TPage page = Get(Url("beta dir"));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.body.contains("<base href=\"" + Url("beta dir/").toUtf8() + "\">"));
  EXPECT_TRUE(Url("beta dir/").endsWith("beta%20dir/"));
}

TEST_F(FileSchemeFolder, PipeIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(Path("pipe").constData(), 0644), 0);
  const TPage page = Get(Url("pipe"));
  EXPECT_EQ(page.status, 403);
  EXPECT_TRUE(page.body.contains("Not a plain file or folder"));
}

// Root reads through any permission bits, so the check runs in a child that
// has become "nobody".
TEST_F(FileSchemeFolder, UnreadableFolderAndFile) {
  ASSERT_EQ(chmod(FRoot.constData(), 0755), 0);
  ASSERT_EQ(mkdir(Path("secret").constData(), 0), 0);
  WriteFile(Path("secret.txt"), "secret");
  ASSERT_EQ(chmod(Path("secret.txt").constData(), 0), 0);
  const QString urls[] = {Url("secret/"), Url("secret.txt")};

  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFd[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    QByteArray report;
    for (const QString& url : urls) {
      const TPage page = Get(url);
      report += QByteArray::number(page.status) + ' ' +
                (page.body.contains(ErrText(EACCES).toUtf8()) ? "reason" : "no-reason") + '\n';
    }
    if (write(pipeFd[1], report.constData(), size_t(report.size())) != report.size()) _exit(3);
    _exit(0);
  }
  close(pipeFd[1]);
  QByteArray report;
  char buf[256];
  for (ssize_t n; (n = read(pipeFd[0], buf, sizeof buf)) > 0;) report.append(buf, int(n));
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  chmod(Path("secret").constData(), 0755);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop root here to test permissions";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report, "403 reason\n403 reason\n");
}

TEST(FileSchemeMime, ByNameOnly) {
  struct {
    QByteArray name;
    QString type;
  } cases[] = {{"a.html", "text/html"},      {"A.HTM", "text/html"},         {"a.png", "image/png"},
               {"a.txt", "text/plain"},      {"a.css", "text/css"},          {"a.json", "application/json"},
               {"x.tar.gz", "application/x-compressed-tar"},                  {"a.svg", "image/svg+xml"},
               {"noext", "application/octet-stream"},                         {"a.\xFF", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(MimeTypeForName(c.name), c.type) << c.name.constData();
}

TEST_F(FileSchemeFolder, StreamsFilesByteExactly) {
  // Larger than any chunk the engine asks for, and not a multiple of one.
  QByteArray content;
  quint32 x = 12345;
  for (int i = 0; i < 3 * 1024 * 1024 + 123; ++i) {
    x = x * 1103515245u + 12345u;
    content.append(char(x >> 24));
  }
  WriteFile(Path("data.png"), content);
  for (int chunk : {65536, 4093}) {
    TFileScheme h;
    h.Open(Url("data.png"));
    EXPECT_EQ(h.Status(), 200);
    EXPECT_EQ(h.MimeType(), "image/png");  // by name, though the bytes are no image
    EXPECT_EQ(h.Length(), content.size());
    EXPECT_TRUE(ReadAll(h, chunk) == content);
  }
  WriteFile(Path("empty.txt"), "");
  const TPage empty = Get(Url("empty.txt"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.isEmpty());
}

TEST(FileSchemeStream, FilesThatClaimNoSizeStreamToTheirEnd) {
  const TPage page = Get("local://c/proc/self/status");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.length, -1);
  EXPECT_TRUE(page.body.contains("Name:"));
}

TEST(FileSchemeEngine, HandlerAnswersThroughTheEngineCalls) {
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
  auto handler = factory.Create(nullptr, nullptr, "local", nullptr);
  auto callback = std::make_shared<TCallback>();
  EXPECT_TRUE(handler->ProcessRequest(std::make_shared<TRequest>(), callback));
  EXPECT_EQ(callback->continued, 1);
  auto response = std::make_shared<TResponse>();
  int64_t length = 0;
  CefString redirect = "x";  // cleared: nothing here redirects
  handler->GetResponseHeaders(response, length, redirect);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->text, "Not found");
  EXPECT_EQ(response->mime, "text/html");
  EXPECT_TRUE(redirect.isEmpty());
  QByteArray body(int(length), '\0');
  int read = 0;
  ASSERT_TRUE(handler->ReadResponse(body.data(), int(length), read, callback));
  EXPECT_EQ(read, length);
  EXPECT_TRUE(body.contains("/nowhere/at all</code> not found"));
  EXPECT_FALSE(handler->ReadResponse(body.data(), int(length), read, callback));
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

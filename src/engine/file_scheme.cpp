// The scheme `local`: the handler of one request, which opens what the
// address names and streams a file's content or a page we made.
#include "engine/file_scheme.h"

#include <QMimeDatabase>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_scheme {

namespace {

const int kListingBatch = 1 << 20;

QString ErrnoText(int err) {
  char buf[256];
  return QString::fromLocal8Bit(strerror_r(err, buf, sizeof buf));
}

}  // namespace

QString MimeTypeForName(const QByteArray& name) {
  const QList<QMimeType> found = QMimeDatabase().mimeTypesForFileName(QString::fromUtf8(name));
  return found.isEmpty() ? QStringLiteral("application/octet-stream") : found.first().name();
}

}  // namespace file_scheme

using namespace file_scheme;

TFileScheme::~TFileScheme() { CloseFile(); }

void TFileScheme::CloseFile() {
  if (FFile >= 0) close(FFile);
  FFile = -1;
}

void TFileScheme::Answer(int status, const QString& mimeType, const QByteArray& body) {
  FStatus = status;
  FMimeType = mimeType;
  FBody = body;
  FLength = body.size();
}

void TFileScheme::AnswerError(int status, const QString& shown, const QString& reason) {
  Answer(status, QStringLiteral("text/html"), ErrorPageHtml(status, shown, reason));
}

void TFileScheme::AnswerErrno(int err, const QString& shown) {
  int status = 500;
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) status = 404;
  else if (err == EACCES || err == EPERM) status = 403;
  AnswerError(status, shown, ErrnoText(err));
}

// The next parts of a listing into FBody; false at its end. The first part
// comes alone; after it, parts are made a batch at a time, so that the
// engine's reads do not wait on each. A folder that cannot be read after all
// gets its error page instead, under the status already given.
bool TFileScheme::NextListingPart() {
  FBody.clear();
  FBodyPos = 0;
  const bool first = FPos == 0;
  while (FListing->NextPart(FBody))
    if (first || FBody.size() >= kListingBatch) return true;
  if (!FBody.isEmpty()) return true;
  const int err = FListing->Error();
  FListing.reset();
  if (!err) return false;
  AnswerErrno(err, FShown);
  return true;
}

void TFileScheme::Open(const QString& url) {
  CloseFile();
  FBody.clear();
  FListing.reset();
  FPos = FBodyPos = 0;
  const TLocalPath target = LocalPathFromUrl(url);
  if (target.kind != TLocalPath::Found) {
    AnswerError(target.kind == TLocalPath::BadRequest ? 400 : 404, target.shown, target.reason);
    return;
  }
  // Only folders and plain files are opened: opening a device or a pipe can
  // block or have effects of its own.
  struct stat st;
  if (stat(target.path.constData(), &st) != 0) return AnswerErrno(errno, target.shown);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
    return AnswerError(403, target.shown, QStringLiteral("Not a plain file or folder."));
  // O_NONBLOCK: should the name have become a pipe since, opening it cannot hang.
  const int fd = open(target.path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return AnswerErrno(errno, target.shown);
  if (fstat(fd, &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
    close(fd);
    return AnswerError(403, target.shown, QStringLiteral("Not a plain file or folder."));
  }

  if (S_ISDIR(st.st_mode)) {
    // A folder named without its '/' is listed as it is: the page's base
    // address keeps its links right.
    const QByteArray folder = target.path.endsWith('/') ? target.path : target.path + '/';
    // The folder is read, and the page made, as the engine reads it, off
    // the thread that opened it.
    FStatus = 200;
    FMimeType = QStringLiteral("text/html");
    FLength = -1;
    FShown = target.shown;
    FListing = std::make_unique<TFolderListing>(folder, fd);
    return;
  }

  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  FFile = fd;
  FStatus = 200;
  const int base = target.path.lastIndexOf('/');
  FMimeType = MimeTypeForName(target.path.mid(base + 1));
  // Files of /proc and the like say 0 and still have content.
  FLength = st.st_size > 0 ? int64_t(st.st_size) : -1;
}

bool TFileScheme::Read(char* data, int size, int& read) {
  read = 0;
  if (FFile < 0) {
    // Whole reads, as the engine hands on what it gets one read at a time;
    // but the first part of a listing alone, which leaves while the rest is made.
    const bool first = FPos == 0;
    while (read < size && !(first && read > 0 && FBodyPos == FBody.size())) {
      if (FBodyPos == FBody.size() && (!FListing || !NextListingPart())) break;
      const int n = int(std::min<int64_t>(size - read, FBody.size() - FBodyPos));
      memcpy(data + read, FBody.constData() + FBodyPos, size_t(n));
      FBodyPos += n;
      FPos += n;
      read += n;
    }
    return read > 0;
  }
  int64_t want = size;
  // Never more than announced, should the file grow meanwhile.
  if (FLength >= 0) want = std::min<int64_t>(want, FLength - FPos);
  if (want <= 0) {
    CloseFile();
    return false;
  }
  ssize_t n;
  do {
    n = ::read(FFile, data, size_t(want));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    CloseFile();
    return false;
  }
  FPos += n;
  read = int(n);
  return true;
}

int64_t TFileScheme::SkipBytes(int64_t size) {
  if (size <= 0) return 0;
  // A body of unknown length is read past instead: its end is not known.
  if (FLength < 0) return 0;
  const int64_t n = std::min<int64_t>(size, FLength - FPos);
  if (n <= 0) return 0;
  if (FFile >= 0 && lseek(FFile, off_t(FPos + n), SEEK_SET) < 0) return 0;
  if (FFile < 0) FBodyPos += n;
  FPos += n;
  return n;
}

bool TFileScheme::ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) {
  Open(request ? request->GetURL() : QString());
  if (callback) callback->Continue();
  return true;
}

void TFileScheme::GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& response_length,
                                     CefString& redirect_url) {
  if (response) {
    response->SetStatus(FStatus);
    response->SetStatusText(StatusText());
    response->SetMimeType(FMimeType);
  }
  response_length = FLength;
  redirect_url.clear();
}

bool TFileScheme::ReadResponse(void* data_out, int bytes_to_read, int& bytes_read, CefRefPtr<CefCallback>) {
  return Read(static_cast<char*>(data_out), bytes_to_read, bytes_read);
}

bool TFileScheme::Skip(int64_t bytes_to_skip, int64_t& bytes_skipped, CefRefPtr<CefCallback>) {
  if (FLength < 0) {
    bytes_skipped = 0;
    return false;
  }
  bytes_skipped = SkipBytes(bytes_to_skip);
  return true;
}

void TFileScheme::Cancel() {
  CloseFile();
  FBody.clear();
  FListing.reset();
  FPos = FBodyPos = 0;
}

CefRefPtr<CefResourceHandler> TFileSchemeFactory::Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                         const CefString&, CefRefPtr<CefRequest>) {
  return std::make_shared<TFileScheme>();
}

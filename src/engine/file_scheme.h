// The scheme `local`: serves the local disk. "local://c/" is the root of the
// file system; there are no drive letters here, so any other host names
// nothing. Folders get an HTML listing, files their content, anything that
// cannot be served a small HTML page that says why.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>
#include <memory>

#include "engine/cef.h"
#include "engine/html_escape.h"

namespace file_scheme {

inline constexpr char kRootUrl[] = "local://c/";

// ---------------------------------------------------------------- addresses (file_scheme_address.cpp)

// What an address names. `path` is decoded, absolute and '/'-separated, with
// "." and ".." resolved within the root and the address's trailing '/' kept;
// it never holds a NUL byte.
struct TLocalPath {
  enum Kind { Found, NotFound, BadRequest };
  Kind kind = NotFound;
  QByteArray path;
  QString shown;   // for pages: the path, or the address when it names none
  QString reason;  // why nothing is named
};
TLocalPath LocalPathFromUrl(const QString& url);

// The address of a path: "local://c" followed by the path, each name
// percent-encoded byte by byte.
QString LocalUrlFromPath(const QByteArray& path);

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX.
void AppendPercentEncoded(QByteArray& out, const QByteArray& raw);

// A raw file name as text: invalid UTF-8 and control characters become U+FFFD.
QString DisplayName(const QByteArray& raw);

// ---------------------------------------------------------------- pages (file_scheme_pages.cpp)

struct TFolderEntry {
  QByteArray name;  // raw bytes, as the file system has them
  bool folder = false;
};

// The listing page of `folderPath` (ending in '/'): a link to the parent
// folder, then folders, then files, each group sorted by name. Links are
// relative to the folder's address, which the page names as its base.
// Made a part at a time on the thread that reads it: the folder is read
// when the first part is asked for, which holds the first screen's rows
// and leaves before the rest is sorted.
class TFolderListing {
 public:
  // Lists the open folder `fd`, which it takes over and closes.
  TFolderListing(QByteArray folderPath, int fd);
  TFolderListing(QByteArray folderPath, const QVector<TFolderEntry>& entries);
  ~TFolderListing();
  TFolderListing(const TFolderListing&) = delete;
  TFolderListing& operator=(const TFolderListing&) = delete;
  // Appends the next part of the page to `out`; false once the page is
  // whole, or when the folder could not be read (then nothing is appended).
  bool NextPart(QByteArray& out);
  // 0, or the errno with which reading the folder failed.
  int Error() const { return FError; }

 private:
  // Names, folded keys and shown texts live in a few blocks, not one
  // string each: a folder of 100,000 entries is read and sorted in a
  // fraction of the time.
  struct TItem {
    int name, nameSize;  // the raw name in FNames
    int key, keySize;    // folded: bytes in FKeys, or UTF-16 in FWideKeys when `shown` >= 0
    int shown;           // -1 for a printable ASCII name, shown as it is; else its text in FShown
    bool folder;
    // A printable ASCII name's key bytes past the part all such keys share,
    // eight of them as a number: most comparisons end there.
    quint64 word;
  };
  void Read();
  void Add(const char* name, int size, bool folder);
  void Sort();
  bool Less(const TItem& a, const TItem& b) const;
  int LeftInGroup() const;
  void AppendRow(QByteArray& out, const TItem& item, bool later) const;

  QByteArray FFolder;
  int FFd = -1;
  int FError = 0;
  QByteArray FNames, FKeys;
  QVector<ushort> FWideKeys;
  QVector<QString> FShown;
  QVector<TItem> FItems;
  int FFolders = 0;  // the first FFolders items are folders
  int FGroup = 0;    // 0 folders (and the parent link), 1 files, 2 done
  int FNext = 0;     // the next item
  int FSorted = 0;     // the first FSorted items are in their place
  int FShownRows = 0;  // rows made so far, the parent link among them
  bool FParent = false, FParentShown = false, FLater = false, FStarted = false, FDone = false;
};
// The whole page at once.
QByteArray FolderListingHtml(const QByteArray& folderPath, const QVector<TFolderEntry>& entries);

// A page for a status other than 200: heading, the path and the reason.
QByteArray ErrorPageHtml(int status, const QString& shown, const QString& reason);

QString StatusText(int status);

// ---------------------------------------------------------------- files (file_scheme.cpp)

// By the file name alone; "application/octet-stream" when unknown.
QString MimeTypeForName(const QByteArray& name);

}  // namespace file_scheme

// One request's handler: everything it needs lives in the object, since the
// engine may read from another thread.
class TFileScheme : public CefResourceHandler {
 public:
  TFileScheme() = default;
  ~TFileScheme() override;
  TFileScheme(const TFileScheme&) = delete;
  TFileScheme& operator=(const TFileScheme&) = delete;

  bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) override;
  void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& response_length,
                          CefString& redirect_url) override;
  bool ReadResponse(void* data_out, int bytes_to_read, int& bytes_read, CefRefPtr<CefCallback> callback) override;
  bool Skip(int64_t bytes_to_skip, int64_t& bytes_skipped, CefRefPtr<CefCallback> callback) override;
  void Cancel() override;

  // The engine-free core of the calls above.
  void Open(const QString& url);
  int Status() const { return FStatus; }
  QString StatusText() const { return file_scheme::StatusText(FStatus); }
  const QString& MimeType() const { return FMimeType; }
  int64_t Length() const { return FLength; }  // -1 when unknown
  // The next piece of the body, at most `size` bytes; false at its end.
  bool Read(char* data, int size, int& read);
  // Moves past at most `size` bytes of the body; how many it passed.
  int64_t SkipBytes(int64_t size);

 private:
  void Answer(int status, const QString& mimeType, const QByteArray& body);
  void AnswerError(int status, const QString& shown, const QString& reason);
  void AnswerErrno(int err, const QString& shown);
  void CloseFile();
  bool NextListingPart();

  int FStatus = 0;
  QString FMimeType;
  int64_t FLength = -1;
  QByteArray FBody;  // pages we make, or the current part of a listing; files stream from FFile instead
  std::unique_ptr<file_scheme::TFolderListing> FListing;
  QString FShown;  // the listed folder, for an error page
  int64_t FPos = 0;      // in the body
  int64_t FBodyPos = 0;  // in FBody
  int FFile = -1;
};

class TFileSchemeFactory : public CefSchemeHandlerFactory {
 public:
  CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                       const CefString& scheme_name, CefRefPtr<CefRequest> request) override;
};

// Page script's alert, confirm and prompt without stopping the engine.
//
// The engine asks for these dialogs inside a call that must return the
// answer, and any loop run there stops the engine until it ends. So every
// frame's alert/confirm/prompt first make the engine's own call with a
// marker, answered at once (that keeps the engine's rules on who may show
// dialogs), then wait in a synchronous request to a scheme of ours, which is
// answered when the user closes our dialog, not modal, shown from the event
// loop. The page's script waits as it would for the engine's dialog; the rest
// of the engine, other pages and the debugging port go on.
#include "engine/qt/pages/browser.h"
#include "engine/qt/downloads/page_dialogs.h"

#include <QBuffer>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSet>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

namespace engine {
namespace {

const char kScheme[] = "karvesta-dialog";
const char kMarker[] = "\x01karvesta-dialog:";
constexpr int kMaxText = 64 * 1024;  // of a message shown; the rest is cut
constexpr int kMaxMarks = 64;        // marks a page may hold unused

}  // namespace

struct PageDialogs {
  QString secret;
  QSet<QString> marks;  // marked by the engine's own call, not used yet
  QList<QPointer<QWidget>> open;
};

namespace {

PageDialogs* dialogsOf(const QWebEnginePage* page) {
  Page* p = Page::of(page);
  return p ? p->dialogs.get() : nullptr;
}

Page* pageBySecret(const QString& secret) {
  for (Page* page : Page::all())
    if (page->dialogs && page->dialogs->secret == secret) return page;
  return nullptr;
}

void answer(QWebEngineUrlRequestJob* job, const QString& text) {
  if (!job) return;
  auto* body = new QBuffer(job);
  body->setData(text.toUtf8());
  job->reply("text/plain; charset=utf-8", body);
}

QString titleFor(QWebEnginePage* page) {
  const QUrl url = page->url();
  return url.host().isEmpty() ? page->title() : url.host() + (url.port() > 0 ? QStringLiteral(":%1").arg(url.port()) : QString());
}

// A prompt: the message, a line to edit, OK and Cancel.
QDialog* promptDialog(QWidget* parent, const QString& title, const QString& message, const QString& value,
                      QCheckBox* stopOffer, QLineEdit** edit) {
  auto* dialog = new QDialog(parent);
  dialog->setWindowTitle(title);
  auto* layout = new QVBoxLayout(dialog);
  auto* label = new QLabel(message, dialog);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  layout->addWidget(label);
  *edit = new QLineEdit(value, dialog);
  layout->addWidget(*edit);
  if (stopOffer) layout->addWidget(stopOffer);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(buttons);
  return dialog;
}

QWidget* showDialog(QWebEnginePage* page, QPointer<QWebEngineUrlRequestJob> job, const QString& kind,
                    const QString& message, const QString& value, const DialogTurn& turn) {
  if (!job) return nullptr;  // the page went on without an answer
  QDialog* dialog = nullptr;
  const QString title = titleFor(page);
  if (kind == QLatin1String("prompt")) {
    QLineEdit* edit = nullptr;
    dialog = promptDialog(turn.parent, title, message, value, turn.stopOffer, &edit);
    QObject::connect(dialog, &QDialog::finished, dialog, [job, edit](int result) {
      answer(job, result == QDialog::Accepted ? QLatin1Char('1') + edit->text() : QStringLiteral("0"));
    });
  } else {
    auto* box = new QMessageBox(QMessageBox::NoIcon, title, message,
                                kind == QLatin1String("confirm") ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok,
                                turn.parent);
    box->setTextFormat(Qt::PlainText);
    if (turn.stopOffer) box->setCheckBox(turn.stopOffer);
    dialog = box;
    QObject::connect(box, &QDialog::finished, box, [job, box](int) {
      answer(job, box->clickedButton() == box->button(QMessageBox::Ok) ? QStringLiteral("1") : QStringLiteral("0"));
    });
  }
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::NonModal);
  // The page stopped waiting (it closed or went elsewhere): nothing to ask.
  QObject::connect(job.data(), &QObject::destroyed, dialog, &QWidget::close);
  if (PageDialogs* d = dialogsOf(page)) d->open << dialog;
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  return dialog;
}

// `<secret>/<kind>/<mark>?m=<message>&v=<value>`
void startDialog(QWebEngineUrlRequestJob* job) {
  const QStringList parts = job->requestUrl().path().split(QLatin1Char('/'));
  Page* page = parts.size() == 3 ? pageBySecret(parts[0]) : nullptr;
  const QString kind = parts.value(1);
  if (!page || job->requestMethod() != "GET" ||
      (kind != QLatin1String("alert") && kind != QLatin1String("confirm") && kind != QLatin1String("prompt"))) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Without the engine's own call before, this frame may show no dialog.
  if (!page->dialogs->marks.remove(parts[2])) {
    qCDebug(lcDialogs, "%s without the engine's own call before: refused", qPrintable(kind));
    return answer(job, QStringLiteral("0"));
  }
  qCDebug(lcDialogs, "%s asked by %s", qPrintable(kind), qPrintable(page->url().toString(QUrl::RemoveQuery)));
  const QUrlQuery query(job->requestUrl());
  const QString message = query.queryItemValue(QStringLiteral("m"), QUrl::FullyDecoded).left(kMaxText);
  const QString value = query.queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded).left(kMaxText);
  auto b = browserImplOf(page);
  QWidget* parent = b && b->view ? b->view->window() : nullptr;
  QPointer<QWebEngineUrlRequestJob> guard(job);
  requestPageDialog(
      page, parent, [page, guard, kind, message, value](const DialogTurn& turn) {
        return showDialog(page, guard, kind, message, value, turn);
      },
      [guard] { answer(guard, QStringLiteral("0")); });
}

class DialogHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override { startDialog(job); }
};

QWebEngineUrlScheme dialogScheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  // Reachable from every origin; the page's secret and the engine's mark
  // decide.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::ContentSecurityPolicyIgnored |
                  QWebEngineUrlScheme::CorsEnabled);
  return scheme;
}

void pageCreated(QWebEnginePage* page, CefRefPtr<CefBrowser>) {
  Page* own = Page::of(page);
  if (!own) return;
  own->dialogs = std::make_shared<PageDialogs>();
  PageDialogs& d = *own->dialogs;
  d.secret = newSecret();
  // A navigation closes the document's dialogs, as cancelled: the document
  // could not go while its script waits.
  QObject::connect(page, &QWebEnginePage::loadStarted, page, [page] {
    PageDialogs* found = dialogsOf(page);
    if (!found) return;
    const auto open = std::move(found->open);
    found->open.clear();
    if (!open.isEmpty()) qCDebug(lcDialogs, "%d dialog(s) closed: the page goes elsewhere", int(open.size()));
    for (const QPointer<QWidget>& dialog : open)
      if (dialog) dialog->close();
  });
  page->scripts().insert(pageScript("page_dialogs", {{QStringLiteral("scheme"), QLatin1String(kScheme)},
                                                     {QStringLiteral("secret"), d.secret},
                                                     {QStringLiteral("marker"), QLatin1String(kMarker)},
                                                     {QStringLiteral("local"), QJsonArray::fromStringList(localSchemeNames())},
                                                     {QStringLiteral("maxText"), kMaxText}}));
}

// Requests to our scheme are ours: the client never sees them, and only
// script of the page itself may use them.
bool dialogRequest(QWebEnginePage* page, QWebEngineUrlRequestInfo& info) {
  if (info.requestUrl().scheme() != QLatin1String(kScheme)) return false;
  const PageDialogs* d = dialogsOf(page);
  const QString secret = d ? d->secret : QString();
  const bool own = !secret.isEmpty() && info.requestUrl().path().startsWith(secret + QLatin1Char('/'));
  if (!own || info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeXhr) info.block(true);
  return true;
}

// The engine's own call: a marked one is answered at once; any other (a
// frame our script has not reached yet) is shown without waiting for it.
bool takeMark(QWebEnginePage* page, const QString& message) {
  if (!message.startsWith(QLatin1String(kMarker))) return false;
  PageDialogs* found = dialogsOf(page);
  if (found && found->marks.size() < kMaxMarks)
    found->marks.insert(message.mid(int(sizeof(kMarker)) - 1));
  return true;
}

void showWithoutWaiting(QWebEnginePage* page, const QString& message) {
  auto b = browserImplOf(page);
  QWidget* parent = b && b->view ? b->view->window() : nullptr;
  const QString title = titleFor(page);
  const QString text = message.left(kMaxText);
  requestPageDialog(
      page, parent, [title, text](const DialogTurn& turn) -> QWidget* {
        auto* box = new QMessageBox(QMessageBox::NoIcon, title, text, QMessageBox::Ok, turn.parent);
        box->setTextFormat(Qt::PlainText);
        if (turn.stopOffer) box->setCheckBox(turn.stopOffer);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        box->show();
        return box;
      },
      nullptr);
}

}  // namespace

void wireScriptDialogs() {
  declareScheme(dialogScheme());
  onProfileCreated([](QWebEngineProfile* profile) {
    profile->installUrlSchemeHandler(kScheme, new DialogHandler(profile));
  });
  onPageCreated(pageCreated);
  onRequest(dialogRequest);
}

void Page::javaScriptAlert(const QUrl&, const QString& message) {
  if (takeMark(this, message)) return;
  showWithoutWaiting(this, message);
}

// No answer can wait here without stopping the engine: a frame that calls the
// engine's own dialog (before our script reaches it) is told no, as a page
// whose dialogs are stopped is. The engine's "leave this page?" comes here
// too, for the page's own navigation or window.close(); a no would keep the
// page where it is without a word, and a question could only come after the
// answer, so the page goes. The player's own closing never asks.
bool Page::javaScriptConfirm(const QUrl&, const QString& message) {
  static const QString leave = QCoreApplication::translate(
      "QWebEnginePage", "Are you sure you want to leave this page? Changes that you made may not be saved.");
  return message == leave;
}

bool Page::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) { return false; }

}  // namespace engine

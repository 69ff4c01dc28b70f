// The bench's floor: one Qt WebEngine view of the page given on the command
// line, default settings, the client's window size. Popups open as plain views.
// With --stdin it then loads each address that comes as a line on standard input.
// It prints one line, "VIEW x y": the page's top left on screen.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>
#include <cstdio>
#include <unistd.h>

namespace {

class View : public QWebEngineView {
 protected:
  QWebEngineView* createWindow(QWebEnginePage::WebWindowType) override {
    auto* popup = new View;
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->resize(640, 480);
    popup->show();
    return popup;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  View view;
  view.resize(864, 652);
  view.load(QUrl(QString::fromLocal8Bit(argv[argc - 1])));
  view.show();
  // Where the page is on screen, for a watcher reading it from outside (once the
  // window manager has placed the window).
  QTimer::singleShot(1000, &view, [&view] {
    const QPoint at = view.mapToGlobal(QPoint(0, 0));
    std::printf("VIEW %d %d\n", at.x(), at.y());
    std::fflush(stdout);
  });
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  input.setEnabled(false);
  QByteArray pending;
  if (app.arguments().contains(QStringLiteral("--stdin"))) {
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
      char buffer[4096];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) return void((input.setEnabled(false), app.quit()));
      pending.append(buffer, int(n));
      for (int at; (at = pending.indexOf('\n')) >= 0; pending.remove(0, at + 1))
        if (at > 0) view.load(QUrl(QString::fromUtf8(pending.left(at))));
    });
    input.setEnabled(true);
  }
  return app.exec();
}

// The bench's floor: one Qt WebEngine view of the page given on the command
// line, default settings, the client's window size. Popups open as plain views.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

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
  return app.exec();
}

#include <QApplication>
#include <QMainWindow>

#include <clocale>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Orvik Local"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Orvik Local"));
    window.resize(1100, 720);
    window.show();
    return app.exec();
}

// The reference of bench/start-window.sh: a minimal Qt Widgets program that shows one
// window, as small as a start to a first window can be with the same toolkit.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle("Minimal");
    window.resize(900, 560);
    window.show();
    return QApplication::exec();
}

#include "app/components/testing/KitHeadless.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringList>
#include <new>

#include "app/components/KitStyle.h"

namespace hushwarden::kit::testing {

namespace {

struct PlatformChoice {
    PlatformChoice() {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // One logical pixel per device pixel unless a run asks for another scale on purpose
        // (QT_SCALE_FACTOR=2 draws the same pictures at twice the density).
        if (qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")) qputenv("QT_SCALE_FACTOR", "1");
    }
};

void useFixedFont() {
    for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"}) {
        QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/dejavu/") + QLatin1String(file));
    }
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    font.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(font);
}

}  // namespace

QApplication& headlessKitApplication() {
    static int argc = 1;
    static char name[] = "hushwarden-kit";
    static char* argv[] = {name, nullptr};
    static const PlatformChoice platform;
    // Never destroyed: tearing a QApplication down among the other static objects at exit
    // crashes in the font cache, and the process is ending anyway.
    alignas(QApplication) static unsigned char storage[sizeof(QApplication)];
    static QApplication* const application = ::new (static_cast<void*>(storage)) QApplication(argc, argv);
    static const bool fonts = (useFixedFont(), true);
    // The stock widgets between the kit's controls draw with the kit's style, as in the
    // application.
    static const bool look = (applyKitAppearance(KitEnvironment{}), true);
    (void)platform;
    (void)fonts;
    (void)look;
    return *application;
}

}  // namespace hushwarden::kit::testing

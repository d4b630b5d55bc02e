#pragma once

#include <QColor>
#include <QMetaType>

class QWidget;

namespace hushwarden::kit {

// The appearance a control is drawn in. Every scheme other than dark is drawn as light.
enum class Scheme { light, dark };

// What the kit reads from its surroundings at every drawing: the scheme, the accessibility
// settings and the accent. The application fills it from its appearance services; the kit
// keeps no copy of its own, so a change shows at the next redraw.
struct KitEnvironment {
    Scheme scheme = Scheme::light;
    bool reduceMotion = false;
    bool reduceTransparency = false;
    bool increasedContrast = false;
    // The user's accent, opaque sRGB.
    QColor accent = defaultAccent();
    // The accent made readable as text or symbol on this scheme; the accent itself when the
    // application gives none.
    QColor readableAccent;

    [[nodiscard]] bool dark() const noexcept { return scheme == Scheme::dark; }
    [[nodiscard]] QColor readable() const { return readableAccent.isValid() ? readableAccent : accent; }
    // Hex 7D6EF5: red 0.49, green 0.43, blue 0.96.
    static QColor defaultAccent() { return QColor::fromRgbF(0.49f, 0.43f, 0.96f, 1.0f); }

    friend bool operator==(const KitEnvironment&, const KitEnvironment&) = default;
};

// The environment in force for a widget: the one attached to the nearest widget up its
// parent chain, else the application-wide one.
KitEnvironment kitEnvironment(const QWidget* widget);
// Attaches an environment to a subtree and redraws it; children inherit it.
void setKitEnvironment(QWidget* root, const KitEnvironment& environment);
// The environment of widgets outside any attached subtree.
void setApplicationKitEnvironment(const KitEnvironment& environment);
// Attaches to a subtree the environment around it with the accent made readable on the scheme
// as its accent, so its controls and symbols are tinted legibly, and keeps it so through every
// change of appearance.
void followReadableAccent(QWidget* root);

}  // namespace hushwarden::kit

Q_DECLARE_METATYPE(hushwarden::kit::KitEnvironment)

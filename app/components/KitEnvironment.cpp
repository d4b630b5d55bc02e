#include "app/components/KitEnvironment.h"

#include <QApplication>
#include <QEvent>
#include <QVariant>
#include <QWidget>

namespace hushwarden::kit {

namespace {

constexpr const char* kEnvironmentProperty = "hushwardenKitEnvironment";

KitEnvironment& applicationEnvironment() {
    static KitEnvironment environment;
    return environment;
}

// Kit widgets recompute their cursors and finishing effects when their environment changes;
// a palette change is the event every widget already listens to for a change of look.
void redrawSubtree(QWidget* root) {
    QEvent change(QEvent::PaletteChange);
    QCoreApplication::sendEvent(root, &change);
    root->update();
    for (QWidget* child : root->findChildren<QWidget*>()) {
        QCoreApplication::sendEvent(child, &change);
        child->update();
    }
}

}  // namespace

KitEnvironment kitEnvironment(const QWidget* widget) {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        const QVariant value = w->property(kEnvironmentProperty);
        if (value.isValid()) return value.value<KitEnvironment>();
    }
    return applicationEnvironment();
}

void setKitEnvironment(QWidget* root, const KitEnvironment& environment) {
    root->setProperty(kEnvironmentProperty, QVariant::fromValue(environment));
    redrawSubtree(root);
}

void setApplicationKitEnvironment(const KitEnvironment& environment) {
    applicationEnvironment() = environment;
    for (QWidget* top : QApplication::topLevelWidgets()) redrawSubtree(top);
}

}  // namespace hushwarden::kit

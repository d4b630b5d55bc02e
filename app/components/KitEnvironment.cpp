#include "app/components/KitEnvironment.h"

#include <optional>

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

// Re-derives the readable accent of a subtree from the environment around it whenever the
// appearance may have changed.
class ReadableAccent final : public QObject {
public:
    explicit ReadableAccent(QWidget* root) : QObject(root), root_(root) {
        root->installEventFilter(this);
        apply();
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange ||
            event->type() == QEvent::Show) {
            apply();
        }
        return false;
    }

private:
    void apply() {
        KitEnvironment env = kitEnvironment(root_->parentWidget());
        env.accent = env.readable();
        if (last_ && *last_ == env) return;
        last_ = env;
        setKitEnvironment(root_, env);
    }
    QWidget* root_;
    std::optional<KitEnvironment> last_;
};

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

void followReadableAccent(QWidget* root) { new ReadableAccent(root); }

}  // namespace hushwarden::kit

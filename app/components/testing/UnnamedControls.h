#pragma once

#include <QAccessible>
#include <QAccessibleInterface>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

namespace hushwarden::testing {

// Walks the screen-reader tree under `root`, as AT-SPI reads it, and describes every control
// a person can operate that would be announced without a name: a button, box, field, slider,
// tab or list, or anything that takes keyboard focus. Hidden parts are skipped, as a screen
// reader skips them. Each entry names the role and the object name, to find the widget.
inline std::vector<std::string> unnamedControls(QWidget* root) {
    static const QList<QAccessible::Role> interactiveRoles{
        QAccessible::PushButton, QAccessible::CheckBox,    QAccessible::RadioButton, QAccessible::ComboBox,
        QAccessible::EditableText, QAccessible::Slider,    QAccessible::SpinBox,     QAccessible::PageTab,
        QAccessible::ButtonMenu, QAccessible::ButtonDropDown, QAccessible::Link,     QAccessible::MenuItem,
        QAccessible::Dial,
    };
    std::vector<std::string> unnamed;
    const auto visit = [&](const auto& self, QAccessibleInterface* node, int depth) -> void {
        if (node == nullptr || !node->isValid() || depth > 64) return;
        const QAccessible::State state = node->state();
        if (state.invisible) return;
        const QAccessible::Role role = node->role();
        const bool operable = interactiveRoles.contains(role) || state.focusable;
        if (operable && node->text(QAccessible::Name).trimmed().isEmpty()) {
            const QObject* object = node->object();
            unnamed.push_back(QStringLiteral("%1 role %2 (%3)")
                                  .arg(object != nullptr ? QString::fromUtf8(object->metaObject()->className())
                                                         : QStringLiteral("?"))
                                  .arg(int(role))
                                  .arg(object != nullptr ? object->objectName() : QString())
                                  .toStdString());
        }
        for (int i = 0; i < node->childCount(); ++i) self(self, node->child(i), depth + 1);
    };
    visit(visit, QAccessible::queryAccessibleInterface(root), 0);
    return unnamed;
}

}  // namespace hushwarden::testing

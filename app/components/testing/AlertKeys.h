#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/components/testing/UnnamedControls.h"

namespace hushwarden::testing {

// The alert now on screen, wherever it was opened from, once it shows; null when none shows.
inline QMessageBox* openAlert() {
    QMessageBox* shown = nullptr;
    const bool shows = QTest::qWaitFor([&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(window); box != nullptr && box->isVisible()) shown = box;
        }
        return shown != nullptr;
    });
    return shows ? shown : nullptr;
}

// The title of the button the alert shows as its default, the one Return presses; Qt marks one
// itself when shown if the alert names none.
inline QString defaultButtonTitle(const QMessageBox& box) {
    for (QAbstractButton* button : box.buttons()) {
        if (auto* push = qobject_cast<QPushButton*>(button); push != nullptr && push->isDefault()) return push->text();
    }
    return {};
}

// Presses `key` where the open alert's keyboard focus is, as a person would, and waits for the
// alert to close. Gives the title of the button the key pressed: empty when it pressed none,
// and also when the alert stayed open.
inline QString pressAndClose(QMessageBox& box, Qt::Key key) {
    // The desktop gives a new alert the keyboard; without that, another window's shortcuts
    // would see the key first.
    QApplication::setActiveWindow(&box);
    if (!QTest::qWaitFor([&] { return QApplication::activeWindow() == &box; })) return {};
    QString pressed;
    const QMetaObject::Connection recording = QObject::connect(
        &box, &QMessageBox::buttonClicked, &box, [&pressed](QAbstractButton* button) { pressed = button->text(); });
    QPointer<QMessageBox> open(&box);
    QWidget* target = box.focusWidget() != nullptr ? box.focusWidget() : &box;
    QTest::keyClick(target, key);
    const bool closed = QTest::qWaitFor([&] { return open.isNull() || !open->isVisible(); });
    QObject::disconnect(recording);
    return closed ? pressed : QString();
}

// What every alert owes a person at the keyboard and a screen reader: no unnamed control, the
// expected default, and `key` pressing exactly that button and closing the alert.
inline void expectAlertAnswers(QMessageBox& box, Qt::Key key, const std::string& defaultButton) {
    EXPECT_EQ(unnamedControls(&box), std::vector<std::string>());
    EXPECT_EQ(defaultButtonTitle(box).toStdString(), defaultButton);
    EXPECT_EQ(pressAndClose(box, key).toStdString(), defaultButton);
}

}  // namespace hushwarden::testing

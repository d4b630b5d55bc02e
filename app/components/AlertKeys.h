#pragma once

#include <QMessageBox>
#include <QPushButton>

namespace hushwarden {

// A question whose yes changes something lasting (deletes, replaces, widens who may read a
// value) answers both Return and Escape with its Cancel: a key pressed without reading the
// question never says yes to it. Qt would otherwise make whichever button comes first in the
// platform's order the default, which for some orders is the destructive one.
inline void answerKeysWithCancel(QMessageBox& box, QPushButton* cancel) {
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
}

}  // namespace hushwarden

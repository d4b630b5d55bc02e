#pragma once

#include <functional>

#include <QColor>
#include <QLabel>
#include <QString>

#include "app/components/KitEnvironment.h"

namespace hushwarden::kit {

// Plain text a person may need to copy (a folder, a command): selectable with the mouse, and
// reached by Tab, where the arrows with Shift select and Ctrl+C copies; a screen reader reads it
// when it takes the keyboard. It shows the kit's focus ring while the keyboard is on it. Its
// colour is its holder's (a card colours its description), or the one given to keepColor.
class SelectableText final : public QLabel {
    Q_OBJECT
public:
    explicit SelectableText(const QString& text, QWidget* parent = nullptr);

    // Draws the text in this colour of the kit's environment, again after every change of
    // appearance, for text that stands on its own rather than in a card that colours it.
    void keepColor(std::function<QColor(const KitEnvironment&)> color);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void recolour();
    std::function<QColor(const KitEnvironment&)> color_;
};

}  // namespace hushwarden::kit

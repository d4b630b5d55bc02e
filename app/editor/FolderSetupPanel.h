#pragma once

#include <QPointer>
#include <QWidget>

#include "app/components/KitEnvironment.h"
#include "app/editor/EditorControls.h"
#include "app/editor/FolderSetupPresenter.h"

class QAbstractButton;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace hushwarden {

class EditorCaption;
class EditorSymbol;

// The folder-setup panel over its presenter: a heading, the variable name, one row per
// folder with its status and, where one helps, a permission repair command to copy.
class FolderSetupPanel final : public QWidget {
    Q_OBJECT
public:
    explicit FolderSetupPanel(FolderSetupPresenter& presenter, QWidget* parent = nullptr);

    [[nodiscard]] FolderSetupPresenter& presenter() noexcept { return presenter_; }
    // The button Return presses: apply, or Done once the setup has run.
    [[nodiscard]] QAbstractButton* defaultButton() const;
    // Escape: Not Now, or Done once the setup has run.
    void activateCancel();
    [[nodiscard]] QSize sizeHint() const override;

signals:
    void dismissRequested();

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();
    void refresh();
    void rebuildRows();
    void focusHeading();

    FolderSetupPresenter& presenter_;
    EditorSymbol* badge_;
    QLabel* heading_;
    EditorCaption* summary_;
    QLabel* chip_;
    QScrollArea* scroll_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
    kit::StyledButton* checkAgain_;
    kit::StyledButton* done_;
    kit::StyledButton* notNow_;
    kit::StyledButton* apply_;
    kit::KitEnvironment shownEnvironment_;
};

}  // namespace hushwarden

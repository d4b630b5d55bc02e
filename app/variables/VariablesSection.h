#pragma once

#include <functional>
#include <memory>

#include <QWidget>

#include "app/variables/WardenTab.h"

namespace hushwarden {

class AppModel;
class AppModelVariableEditorModel;
class AppModelVariablesPageModel;
class UserPreferences;

// The Variables section of the management window over the real application model: the
// page, its adapter, and the variable editor opened over the page. The window builds a
// new section each time the user comes to it, so a revealed value or an open sheet never
// outlives a visit.
class VariablesSection final : public QWidget {
    Q_OBJECT

public:
    // `requestsAddVariable` is the window's flag: an add request opens the editor once.
    VariablesSection(AppModel& model, UserPreferences* preferences, bool& requestsAddVariable,
                     std::function<void(VariablesNavigation)> navigate, QWidget* parent = nullptr);
    ~VariablesSection() override;

    [[nodiscard]] WardenTab& page() const noexcept { return *page_; }
    [[nodiscard]] VariablesPageModel& pageModel() const noexcept;
    // The open editor, if any.
    [[nodiscard]] QWidget* editor() const;

private:
    void openEditor(QWidget* host, const std::optional<SecretMetadata>& editing, std::function<void()> closed);

    std::unique_ptr<AppModelVariablesPageModel> pageModel_;
    std::unique_ptr<AppModelVariableEditorModel> editorModel_;
    WardenTab* page_ = nullptr;
    QPointer<QWidget> editorSheet_;
};

}  // namespace hushwarden

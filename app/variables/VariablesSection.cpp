#include "app/variables/VariablesSection.h"

#include <QVBoxLayout>

#include "app/components/WindowSheet.h"
#include "app/editor/AddSecretView.h"
#include "app/editor/AppModelVariableEditorModel.h"
#include "app/editor/EditorControls.h"
#include "app/model/AppModel.h"
#include "app/variables/VariablesKit.h"
#include "app/variables/AppModelVariablesPageModel.h"
#include "core/model/HushwardenPaths.h"

namespace hushwarden {

VariablesSection::VariablesSection(AppModel& model, UserPreferences* preferences, bool& requestsAddVariable,
                                   std::function<void(VariablesNavigation)> navigate, QWidget* parent)
    : QWidget(parent),
      pageModel_(std::make_unique<AppModelVariablesPageModel>(model)),
      editorModel_(std::make_unique<AppModelVariableEditorModel>(model)) {
    setObjectName(QStringLiteral("hushwarden.variables-section"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    page_ = new WardenTab(*pageModel_, preferences, this);
    layout->addWidget(page_);
    page_->setEditorOpener([this](QWidget* host, const std::optional<SecretMetadata>& editing,
                                  std::function<void()> closed) { openEditor(host, editing, std::move(closed)); });
    if (navigate) connect(page_, &WardenTab::navigate, this, [navigate](VariablesNavigation to) { navigate(to); });
    page_->answerAddRequest(requestsAddVariable);
}

VariablesSection::~VariablesSection() {
    // The page and its sheets answer the model on their way out (an open command-line
    // sheet ends as cancelled), so they go while the adapters still stand.
    delete editorSheet_.data();
    delete page_;
}

VariablesPageModel& VariablesSection::pageModel() const noexcept { return *pageModel_; }

QWidget* VariablesSection::editor() const { return editorSheet_ ? editorSheet_->content() : nullptr; }

void VariablesSection::answerAddRequest(bool& requestsAddVariable) { page_->answerAddRequest(requestsAddVariable); }

void VariablesSection::openEditor(QWidget* host, const std::optional<SecretMetadata>& editing,
                                  std::function<void()> closed) {
    if (editorSheet_) return;
    EditorEnvironment environment;
    try {
        environment.homeDirectory = HushwardenPaths::homeDirectory();
    } catch (...) {
        environment.homeDirectory = std::string("/");  // not = "/": gcc 12 warns falsely (-Wrestrict)
    }
    auto* view = new AddSecretView(*editorModel_, editing, std::move(environment));
    applyEditorScheme(view);  // the scheme of the window it opens over
    // Over the whole window; Escape does what the shown page's Cancel does (not while a save
    // runs), which asks for the close below.
    kit::WindowSheet* sheet = view->showAsSheet(*host);
    editorSheet_ = sheet;
    auto finish = [this, sheet, closed = std::move(closed)] {
        if (editorSheet_ != sheet) return;
        editorSheet_ = nullptr;
        sheet->hide();
        sheet->deleteLater();
        if (closed) closed();
    };
    connect(view, &AddSecretView::closeRequested, this, finish);
}

}  // namespace hushwarden

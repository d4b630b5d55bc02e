#include "app/variables/VariablesSection.h"

#include <QVBoxLayout>

#include "app/components/WindowSheet.h"
#include "app/editor/AddSecretView.h"
#include "app/editor/AppModelVariableEditorModel.h"
#include "app/editor/EditorControls.h"
#include "app/editor/FolderSetupPanel.h"
#include "app/model/AppModel.h"
#include "app/variables/VariablesKit.h"
#include "app/variables/AppModelVariablesPageModel.h"
#include "core/model/HushwardenPaths.h"

namespace hushwarden {

namespace {

std::string homeDirectoryOrRoot() {
    try {
        return HushwardenPaths::homeDirectory();
    } catch (...) {
        return std::string("/");  // not = "/": gcc 12 warns falsely (-Wrestrict)
    }
}

}  // namespace

VariablesSection::VariablesSection(AppModel& model, UserPreferences* preferences, bool& requestsAddVariable,
                                   std::function<void(VariablesNavigation)> navigate, QWidget* parent)
    : QWidget(parent),
      pageModel_(std::make_unique<AppModelVariablesPageModel>(model)),
      editorModel_(std::make_unique<AppModelVariableEditorModel>(model)),
      model_(model) {
    setObjectName(QStringLiteral("hushwarden.variables-section"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    page_ = new WardenTab(*pageModel_, preferences, this);
    layout->addWidget(page_);
    page_->setEditorOpener([this](QWidget* host, const std::optional<SecretMetadata>& editing,
                                  std::function<void()> closed) { openEditor(host, editing, std::move(closed)); });
    if (navigate) connect(page_, &WardenTab::navigate, this, [navigate](VariablesNavigation to) { navigate(to); });
    page_->answerAddRequest(requestsAddVariable);

    // A folder-limited add from the command line ends with the folder setup the editor
    // offers after its own save.
    folderSetupOffers_ = std::make_unique<FolderSetupOffers>(
        [this](std::string name, std::vector<SelectorAssistanceItem> items) {
            showFolderSetup(std::move(name), std::move(items));
        });
    // The same setup, asked for again from a variable's row or details.
    connect(&page_->presenter(), &WardenTabPresenter::folderSetupRequested, this,
            [this](const std::string& name, const std::vector<ScopedDirectory>& directories) {
                folderSetupOffers_->saved(name, directories);
            });
    connect(&model_, &AppModel::managementMutationPromptChanged, this, &VariablesSection::expectFolderSetup);
    connect(&model_, &AppModel::folderSetupOfferChanged, this, &VariablesSection::takeFolderSetupOffer);
    expectFolderSetup();
    takeFolderSetupOffer();
}

VariablesSection::~VariablesSection() {
    // The page and its sheets answer the model on their way out (an open command-line
    // sheet ends as cancelled), so they go while the adapters still stand.
    disconnect(&model_, nullptr, this, nullptr);
    delete folderSetupSheet_.data();
    delete editorSheet_.data();
    delete page_;
}

VariablesPageModel& VariablesSection::pageModel() const noexcept { return *pageModel_; }

QWidget* VariablesSection::editor() const { return editorSheet_ ? editorSheet_->content() : nullptr; }

FolderSetupPanel* VariablesSection::folderSetup() const {
    return folderSetupSheet_ ? qobject_cast<FolderSetupPanel*>(folderSetupSheet_->content()) : nullptr;
}

void VariablesSection::expectFolderSetup() {
    const auto& prompt = model_.managementMutationPrompt();
    if (!prompt) return;
    const auto* add = std::get_if<ManagementMutationKind::Add>(&prompt->kind.value);
    if (add == nullptr || add->accessPolicy.isGlobal()) return;
    folderSetupOffers_->expect(add->name, add->accessPolicy.directories());
}

void VariablesSection::takeFolderSetupOffer() {
    const std::optional<FolderSetupOffer> offer = model_.folderSetupOffer();
    if (!offer) return;
    model_.takeFolderSetupOffer();
    folderSetupOffers_->saved(offer->name, offer->directories);
}

void VariablesSection::closeFolderSetup() {
    FolderSetupPanel* earlier = folderSetup();
    if (earlier == nullptr) return;
    // One that is writing or checking its folders finishes first, in view.
    if (!earlier->presenter().canDismiss()) return;
    QPointer<kit::WindowSheet> sheet = folderSetupSheet_;
    folderSetupSheet_ = nullptr;
    sheet->hide();
    sheet->deleteLater();
}

void VariablesSection::showFolderSetup(std::string name, std::vector<SelectorAssistanceItem> items) {
    // The next offer takes the place of the one shown before, finished or not: left under
    // it, that one would come back once the new one closes. What it offered stays one key
    // away on its variable's row.
    closeFolderSetup();
    auto presenter = std::make_unique<FolderSetupPresenter>(std::move(name), std::move(items));
    presenter->setHomeDirectory(homeDirectoryOrRoot());
    auto* panel = new FolderSetupPanel(*presenter);
    presenter->setParent(panel);  // goes with its panel, after the panel's rows
    FolderSetupPresenter* folders = presenter.release();
    applyEditorScheme(panel);
    // Over the whole window, on top of whatever else is up, as the editor's own panel is. It
    // takes the keyboard only inside the window: the terminal keeps it if it has it.
    auto* sheet = new kit::WindowSheet(*page_, panel, panel->size());
    sheet->setDefaultButton(panel->defaultButton());
    folderSetupSheet_ = sheet;
    // Apply, then Done once the setup has run; the rows' marks follow what it wrote.
    connect(folders, &FolderSetupPresenter::stateChanged, sheet, [this, sheet, panel, folders] {
        sheet->setDefaultButton(panel->defaultButton());
        if (!folders->isApplying() && !folders->isChecking()) page_->presenter().checkSelectorFiles();
    });
    connect(sheet, &kit::WindowSheet::dismissRequested, panel, &FolderSetupPanel::activateCancel);
    connect(panel, &FolderSetupPanel::dismissRequested, sheet, [this, sheet] {
        if (folderSetupSheet_ == sheet) folderSetupSheet_ = nullptr;
        sheet->hide();
        sheet->deleteLater();
    });
    emit folders->focusHeadingRequested();
}

void VariablesSection::answerAddRequest(bool& requestsAddVariable) { page_->answerAddRequest(requestsAddVariable); }

void VariablesSection::openEditor(QWidget* host, const std::optional<SecretMetadata>& editing,
                                  std::function<void()> closed) {
    if (editorSheet_) return;
    EditorEnvironment environment;
    environment.homeDirectory = homeDirectoryOrRoot();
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

#include "app/variables/WardenTab.h"

#include <algorithm>

#include <QAction>
#include <QActionGroup>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPushButton>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QMessageBox>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/components/AlertKeys.h"
#include "app/components/BusyIndicator.h"
#include "app/components/KitFocus.h"
#include "app/components/KitTransitions.h"
#include "app/components/SelectableText.h"
#include "app/components/StyledInput.h"
#include "app/components/Surfaces.h"
#include "app/components/WholePaths.h"
#include "app/variables/VariableListModel.h"
#include "app/variables/VariableTable.h"
#include "app/variables/VariablesPageText.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenPaths.h"

namespace hushwarden {

using variableskit::plainLabel;
using variableskit::makeAlert;
using variableskit::qs;

namespace {

// The status colours are the kit's, as text in the page's scheme.
QColor orange(const QWidget* page) { return variableskit::statusTextColor(variableskit::StatusTint::orange, page); }
QColor red(const QWidget* page) { return variableskit::statusTextColor(variableskit::StatusTint::red, page); }

// A grouping or sorting title, marked under the list's context where it is defined.
QString listText(std::string_view title) {
    return QCoreApplication::translate("VariableList", std::string(title).c_str());
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    // A faint neutral line reads on the glass plates of both schemes; the palette's midlight
    // turned black on the light window's plate.
    line->setStyleSheet(QStringLiteral("color:rgba(127,127,127,80);"));
    return line;
}

// The detail panel opens and closes with the page's 0.2 s ease-out, or with the window's
// shorter selection ease-out when motion is reduced; another variable's details replace the
// shown ones in place.
kit::Motion detailPanelMotion(const kit::KitEnvironment& env) {
    return env.reduceMotion ? kit::selectionMotion(true) : kit::Motion::easeOut(0.2);
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        if (QLayout* child = item->layout()) clearLayout(child);
        delete item;
    }
}


}  // namespace

WardenTab::WardenTab(VariablesPageModel& model, UserPreferences* preferences, QWidget* parent)
    : QWidget(parent), presenter_(model, preferences) {
    setObjectName(QStringLiteral("hushwarden.variables"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(buildToolbar());

    bannerArea_ = new QWidget(this);
    bannerLayout_ = new QVBoxLayout(bannerArea_);
    bannerLayout_->setContentsMargins(0, 0, 0, 0);
    bannerLayout_->setSpacing(0);
    page->addWidget(bannerArea_);

    content_ = new QStackedWidget(this);
    tablePage_ = new QWidget(content_);
    auto* tableColumn = new QVBoxLayout(tablePage_);
    tableColumn->setContentsMargins(8, 0, 8, 8);
    auto* glass = new kit::GlassListSurface(tablePage_);
    glass->setObjectName(QStringLiteral("hushwarden.variables.list-surface"));
    auto* glassColumn = new QVBoxLayout(glass);
    glassColumn->setContentsMargins(6, 6, 6, 6);
    table_ = new VariableTable(glass);
    listModel_ = new VariableListModel(presenter_, table_);
    table_->setListModel(listModel_);
    table_->setObjectName(QStringLiteral("hushwarden.variables.table"));
    table_->setAccessibleName(tr("Protected variables"));
    glassColumn->addWidget(table_);
    tableColumn->addWidget(glass);
    content_->addWidget(tablePage_);
    statePage_ = new QWidget(content_);
    new QVBoxLayout(statePage_);
    statePage_->layout()->setContentsMargins(0, 0, 0, 0);
    content_->addWidget(statePage_);
    page->addWidget(content_, 1);

    detailArea_ = new QWidget(this);
    detailLayout_ = new QVBoxLayout(detailArea_);
    detailLayout_->setContentsMargins(12, 10, 12, 10);
    page->addWidget(detailArea_);
    footerDivider_ = divider(this);
    page->addWidget(footerDivider_);
    auto* footer = plainLabel(shownText(VariablesTexts::footer), this);
    footer->setObjectName(QStringLiteral("hushwarden.variables.footer"));
    footer->setWordWrap(true);
    footer->setContentsMargins(14, 10, 14, 10);
    QFont caption = footer->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    footer->setFont(caption);
    page->addWidget(footer);
    footer_ = footer;

    connect(table_, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (const SecretMetadata* secret = listModel_->secretAt(index)) presenter_.toggleSelection(*secret);
    });
    connect(table_, &QWidget::customContextMenuRequested, this, &WardenTab::showRowMenu);
    // Return or Space acts on the keyboard's row as a click does. While a variable's details
    // show, they follow the arrows; otherwise the arrows only move through the list.
    connect(table_, &VariableTable::rowActivated, this, [this](const QModelIndex& index) {
        if (const SecretMetadata* secret = listModel_->secretAt(index)) presenter_.toggleSelection(*secret);
    });
    connect(table_, &VariableTable::keyboardMoved, this, [this](const QModelIndex& index) {
        const SecretMetadata* secret = listModel_->secretAt(index);
        const auto& selected = presenter_.selectedSecretID();
        if (secret && selected && *selected != secret->id) presenter_.toggleSelection(*secret);
    });
    connect(table_, &VariableTable::escapePressed, this, [this] { presenter_.clearSelection(); });
    connect(&presenter_, &WardenTabPresenter::stateChanged, this, &WardenTab::redraw);
    connect(&presenter_, &WardenTabPresenter::listChanged, this, &WardenTab::redrawList);
    connect(&presenter_, &WardenTabPresenter::navigate, this, &WardenTab::navigate);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { presenter_.clearSelection(); });
    // Where a Linux user looks for them: Ctrl+F searches the list, Ctrl+N adds a variable.
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, &WardenTab::focusSearch);
    auto* add = new QShortcut(QKeySequence::New, this);
    connect(add, &QShortcut::activated, this, [this] {
        if (add_->isEnabled()) add_->click();
    });
    // The folder setup of a variable some .env.warden does not list, one key from its row:
    // the keyboard's row, else the one whose details show.
    auto* setUp = new QShortcut(folderSetupKey(), this);
    setUp->setContext(Qt::WidgetWithChildrenShortcut);
    connect(setUp, &QShortcut::activated, this, [this] {
        if (const SecretMetadata* secret = listModel_->secretAt(table_->currentIndex())) {
            presenter_.requestFolderSetup(*secret);
        } else if (const auto selected = presenter_.selectedSecret()) {
            presenter_.requestFolderSetup(*selected);
        }
    });
    redraw();
}

void WardenTab::focusSearch() {
    search_->setFocus(Qt::ShortcutFocusReason);
    search_->selectAll();
}

QKeySequence WardenTab::folderSetupKey() { return QKeySequence(Qt::CTRL | Qt::Key_E); }

WardenTab::~WardenTab() {
    // The page draws nothing more: what the sheets answer on their way out changes the state.
    disconnect(&presenter_, nullptr, this, nullptr);
    // The sheets belong to the window; they go with the page (the command-line sheet answers
    // the model as cancelled on its way out).
    for (QPointer<kit::WindowSheet>* sheet : {&promptSheet_, &revealSheet_, &reviewSheet_}) {
        QWidget* going = sheet->data();
        *sheet = nullptr;
        delete going;
    }
    presenter_.dropRevealedValue();
}

QWidget* WardenTab::buildToolbar() {
    // The toolbar lies on its band across the page.
    auto* bar = new kit::ToolbarBand(this);
    toolbar_ = bar;
    bar->setObjectName(QStringLiteral("toolbarRow"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(18, 12, 18, 12);
    row->setSpacing(10);
    auto* search = new kit::StyledInput(tr("Variable"), QStringLiteral("magnifyingglass"), 340,
                                        tr("Protected variables"),
                                        QStringLiteral("hushwarden.warden.search.field"), bar);
    search_ = search->field();
    search_->setObjectName(QStringLiteral("hushwarden.warden.search"));
    search_->setAccessibleName(tr("Protected variables"));
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString& text) { presenter_.setSearchText(text.toStdString()); });
    row->addWidget(search);
    row->addStretch(1);

    organize_ = kit::makeToolButton("arrow.up.arrow.down.circle", tr("Organize variables"), bar);
    organize_->setObjectName(QStringLiteral("hushwarden.toolbar.organize"));
    organize_->setToolTip(tr("Group and sort variables"));
    organize_->setFixedSize(28, 28);
    organize_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(organize_);
    menu->addSection(tr("Group By"));
    auto* groups = new QActionGroup(menu);
    for (const auto grouping : VariableListTexts::allGroupings) {
        auto* action = menu->addAction(listText(VariableListTexts::title(grouping)));
        action->setCheckable(true);
        action->setData(static_cast<int>(grouping));
        groups->addAction(action);
        connect(action, &QAction::triggered, this, [this, grouping] { presenter_.setGrouping(grouping); });
    }
    menu->addSection(tr("Sort By"));
    auto* sorts = new QActionGroup(menu);
    for (const auto sorting : VariableListTexts::allSortings) {
        auto* action = menu->addAction(listText(VariableListTexts::title(sorting)));
        action->setCheckable(true);
        action->setData(100 + static_cast<int>(sorting));
        sorts->addAction(action);
        connect(action, &QAction::triggered, this, [this, sorting] { presenter_.setSorting(sorting); });
    }
    organize_->setMenu(menu);
    row->addWidget(organize_);

    import_ = kit::makeButton(tr("Import .env"), kit::ButtonRole::secondary, true, bar);
    import_->setSymbol("tray.and.arrow.down");
    import_->setObjectName(QStringLiteral("hushwarden.toolbar.import-dotenv"));
    import_->setToolTip(tr("Import environment files"));
    connect(import_, &QAbstractButton::clicked, this, [this] {
        folderPicker_.present(this, [this](std::string folder) { presenter_.importFolder(std::move(folder)); });
    });
    row->addWidget(import_);
    add_ = kit::makeButton(tr("Add Variable"), kit::ButtonRole::primary, true, bar);
    add_->setSymbol("plus");
    add_->setObjectName(QStringLiteral("hushwarden.toolbar.add-variable"));
    connect(add_, &QAbstractButton::clicked, this, [this] { presenter_.setShowingAddSecret(true); });
    row->addWidget(add_);
    return bar;
}

void WardenTab::redraw() {
    updateToolbar();
    rebuildBanners();
    rebuildContent();
    rebuildDetail(/*always=*/true);  // the panel's buttons follow the model's state
    syncPresentations();
}

void WardenTab::redrawList() {
    updateToolbar();
    // A selection made or cleared takes the banners away or brings them back.
    const std::size_t banners = presenter_.banners().size() + (presenter_.openAtLoginOffer() ? 1 : 0);
    if (banners != static_cast<std::size_t>(bannerLayout_->count())) rebuildBanners();
    rebuildContent();
    rebuildDetail(/*always=*/false);
}

void WardenTab::updateToolbar() {
    const auto toolbar = presenter_.toolbar();
    organize_->setEnabled(toolbar.organizeEnabled);
    // Import .env waits out the import it started: the toolbar holds the keyboard for it
    // meanwhile, rather than Qt passing it on to Add Variable, and gives it back after.
    QWidget* focused = window()->focusWidget();
    if (!toolbar.importEnabled && focused == import_) kit::holdFocusFor(*toolbar_, import_->objectName());
    import_->setEnabled(toolbar.importEnabled);
    if (toolbar.importEnabled && focused == toolbar_ && kit::focusName(*toolbar_) == import_->objectName()) {
        import_->setFocus(Qt::OtherFocusReason);
        // Done holding: a click on the bare toolbar takes no keyboard from a field.
        toolbar_->setFocusPolicy(Qt::NoFocus);
    }
    add_->setEnabled(toolbar.addEnabled);
    add_->setToolTip(shownText(toolbar.addHelp));
    for (QAction* action : organize_->menu()->actions()) {
        if (!action->isCheckable()) continue;
        const int tag = action->data().toInt();
        action->setChecked(tag < 100 ? tag == static_cast<int>(presenter_.grouping())
                                      : tag - 100 == static_cast<int>(presenter_.sorting()));
    }
}

void WardenTab::rebuildBanners() {
    clearLayout(bannerLayout_);
    for (const auto& banner : presenter_.banners()) {
        using TextKind = variableskit::StatusStrip::TextKind;
        auto* strip = new variableskit::StatusStrip(banner.symbol, qs(banner.text), banner.isCritical ? red(this) : orange(this),
                                                    banner.surfaceOpacity, bannerArea_,
                                                    banner.selectableText ? TextKind::selectable : TextKind::plain);
        strip->setObjectName(qs(banner.objectName));
        strip->textLabel()->setObjectName(qs(banner.textObjectName));
        if (banner.buttonTitle) {
            auto* button = strip->addButton(qs(*banner.buttonTitle), kit::ButtonRole::secondary);
            button->setObjectName(qs(banner.buttonObjectName));
            button->setAccessibleDescription(qs(banner.buttonHint));
            const auto kind = banner.kind;
            connect(button, &QAbstractButton::clicked, this, [this, kind] {
                switch (kind) {
                    case BannerKind::openDataFolder: break;
                    case BannerKind::activityWarning: emit navigate(VariablesNavigation::activity); break;
                    case BannerKind::terminalApprovals: emit navigate(VariablesNavigation::terminals); break;
                    case BannerKind::helperMismatch:
                    case BannerKind::shellIntegration: emit navigate(VariablesNavigation::settings); break;
                    case BannerKind::agentFailure: presenter_.retryAgent(); break;
                    case BannerKind::compatibility: break;
                }
            });
        }
        bannerLayout_->addWidget(strip);
    }
    if (const auto offer = presenter_.openAtLoginOffer()) {
        const QColor accent = kit::kitEnvironment(this).readable();
        auto* strip = new variableskit::StatusStrip("menubar.rectangle", qs(offer->title), accent, 0.07, bannerArea_);
        strip->setObjectName(QStringLiteral("openAtLoginOffer"));
        strip->setPlainTitle();
        strip->setDetail(qs(offer->message));
        auto* first = strip->addButton(qs(offer->firstButton), kit::ButtonRole::secondary);
        auto* second = strip->addButton(qs(offer->secondButton), kit::ButtonRole::primary);
        connect(first, &QAbstractButton::clicked, this, [this] { presenter_.openAtLoginFirstButton(); });
        connect(second, &QAbstractButton::clicked, this, [this] { presenter_.openAtLoginSecondButton(); });
        bannerLayout_->addWidget(strip);
    }
    bannerArea_->setVisible(bannerLayout_->count() > 0);
    // Banners are made anew after the list, so Qt would reach their buttons last; Tab
    // reads them where the eye does, between the toolbar and the list.
    QWidget* previous = add_;
    for (int i = 0; i < bannerLayout_->count(); ++i) {
        QWidget* strip = bannerLayout_->itemAt(i)->widget();
        if (strip == nullptr) continue;
        for (QWidget* control : strip->findChildren<QWidget*>()) {
            if ((control->focusPolicy() & Qt::TabFocus) == 0) continue;
            QWidget::setTabOrder(previous, control);
            previous = control;
        }
    }
    if (previous != add_) QWidget::setTabOrder(previous, table_);
}

void WardenTab::rebuildContent() {
    const auto state = presenter_.listContent();
    if (state.kind == ListContentKind::table) {
        listModel_->refresh();
        table_->viewport()->update();
        content_->setCurrentWidget(tablePage_);
        // A new selection is scrolled to the middle once; later changes leave the scroll
        // where the person put it. One the keyboard made stays where the arrows brought it,
        // only brought back into view where the details left it out.
        const auto& selected = presenter_.selectedSecretID();
        const bool byKeyboard = table_->hasFocus() && table_->keyboardChoseRow();
        if (selected && selected != scrolledTo_) {
            // Once the page has laid itself out again: the details opening below the list
            // make it shorter, and the middle is the middle of what is left.
            QTimer::singleShot(0, this, [this, id = *selected, byKeyboard] {
                if (layout()) layout()->activate();
                const QModelIndex row = listModel_->indexOf(id);
                if (row.isValid() && presenter_.selectedSecretID() == id) {
                    table_->scrollTo(row, byKeyboard ? QAbstractItemView::EnsureVisible
                                                     : QAbstractItemView::PositionAtCenter);
                }
            });
        }
        scrolledTo_ = selected;
        shownState_.reset();
        return;
    }
    auto drawn = std::make_pair(state, presenter_.addFirstVariableEnabled());
    if (drawn == shownState_ && content_->currentWidget() == statePage_) return;
    shownState_ = std::move(drawn);
    clearLayout(statePage_->layout());
    QWidget* shown = nullptr;
    if (state.kind == ListContentKind::loading) {
        auto* box = new QWidget(statePage_);
        auto* column = new QVBoxLayout(box);
        column->setSpacing(12);
        column->addStretch(1);
        auto* progress = new kit::BusyIndicator(kit::BusyIndicator::Size::regular, box);
        column->addWidget(progress, 0, Qt::AlignHCenter);
        auto* label = plainLabel(qs(state.title), box);
        label->setAlignment(Qt::AlignCenter);
        column->addWidget(label);
        column->addStretch(1);
        shown = box;
    } else {
        const kit::StatePresentationTone tone = state.tone;
        QWidget* actions = nullptr;
        if (state.offersRetry || state.kind == ListContentKind::firstRun) {
            actions = new QWidget;
            auto* actionRow = new QHBoxLayout(actions);
            actionRow->setContentsMargins(0, 0, 0, 0);
            if (state.offersRetry) {
                auto* retry = kit::makeButton(tr("Try Again"), kit::ButtonRole::primary, false, actions);
                retry->setObjectName(QStringLiteral("hushwarden.variables.load-failure.retry"));
                connect(retry, &QAbstractButton::clicked, this, [this] { presenter_.retryLoad(); });
                actionRow->addWidget(retry);
            } else {
                auto* first = kit::makeButton(tr("Add your first variable"), kit::ButtonRole::primary, false, actions);
                first->setEnabled(presenter_.addFirstVariableEnabled());
                connect(first, &QAbstractButton::clicked, this, [this] { presenter_.setShowingAddSecret(true); });
                actionRow->addWidget(first);
            }
        }
        auto* panel = variableskit::statePanel(state.symbol, qs(state.title), qs(state.description), tone, actions,
                                               statePage_, state.selectableDescription);
        panel->setObjectName(qs(state.objectName));
        shown = panel;
    }
    statePage_->layout()->addWidget(shown);
    content_->setCurrentWidget(statePage_);
}

void WardenTab::rebuildDetail(bool always) {
    const auto selected = presenter_.selectedSecret();
    // A reading of its folders (one made again, gone, or back) changes what the row says:
    // the details say it too, not what was true when the variable was chosen.
    WardenTabPresenter::FolderFacts folderFacts = selected ? presenter_.folderFacts(*selected)
                                                           : WardenTabPresenter::FolderFacts{};
    // Unchanged: the panel stays, with the focus and the text selection in it.
    if (!always && selected == shownDetail_ && folderFacts == shownFolderFacts_) return;
    shownDetail_ = selected;
    shownFolderFacts_ = std::move(folderFacts);
    // A panel drawn anew for the same variable keeps the keyboard on the button of the same
    // name (the model's state changed, or a sheet opened from the panel closed).
    QWidget* focused = window()->focusWidget();
    const QString focusedName =
        focused != nullptr && detailArea_->isAncestorOf(focused) && selected ? kit::focusName(*focused) : QString();
    // Before the old panel goes, so a closing panel leaves as it was seen.
    kit::revealPanel(detailArea_, selected.has_value(), detailPanelMotion(kit::kitEnvironment(this)));
    // The footer gives way to the details, as the banners do: at the window's usual height the
    // details of a folder its .env.warden does not list leave the list room for its section's
    // header and the chosen row only without it.
    footerDivider_->setVisible(!selected.has_value());
    footer_->setVisible(!selected.has_value());
    clearLayout(detailLayout_);
    if (!selected) return;
    const auto actions = presenter_.actions(*selected);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* top = new QHBoxLayout();
    top->setSpacing(24);
    auto* identity = new QVBoxLayout();
    identity->setSpacing(6);
    auto* caption = plainLabel(tr("Variable"), body);
    caption->setFont(kit::kitFont(kit::TextStyle::caption, QFont::DemiBold));
    variableskit::makeSecondary(caption, this);
    identity->addWidget(caption);
    auto* name = plainLabel(qs(selected->name), body);
    QFont mono = variableskit::variableNameFont(15);
    mono.setWeight(QFont::DemiBold);
    name->setFont(mono);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    name->setObjectName(QStringLiteral("hushwarden.variable-detail.name"));
    identity->addWidget(name);
    if (selected->note) {
        // The description is prose: the page's own font, not the name's fixed-width one.
        auto* note = plainLabel(qs(*selected->note), body);
        note->setObjectName(QStringLiteral("hushwarden.variable-detail.note"));
        note->setFont(kit::kitFont(kit::TextStyle::callout, QFont::Normal));
        variableskit::makeSecondary(note, this);
        note->setTextInteractionFlags(Qt::TextSelectableByMouse);
        note->setWordWrap(true);
        identity->addWidget(note);
    }
    identity->addStretch(1);
    auto* identityBox = new QWidget(body);
    identityBox->setLayout(identity);
    identityBox->setMinimumWidth(190);
    top->addWidget(identityBox);
    auto* facts = new QVBoxLayout();
    facts->setSpacing(7);
    auto* statusRow = new QHBoxLayout();
    statusRow->setSpacing(8);
    statusRow->addWidget(new variableskit::StatusCapsule(presenter_.releaseState(*selected), body));
    auto* toggle = kit::makeButton(qs(actions.toggleTitle), kit::ButtonRole::accented, true, body);
    toggle->setObjectName(QStringLiteral("hushwarden.variable-detail.toggle-active"));
    toggle->setEnabled(actions.panelToggle);
    toggle->setToolTip(shownText(actions.toggleHelp));
    const SecretMetadata secret = *selected;
    connect(toggle, &QAbstractButton::clicked, this,
            [this, secret] { presenter_.requestActivationChange(secret, !secret.isActive); });
    statusRow->addWidget(toggle);
    statusRow->addStretch(1);
    facts->addLayout(statusRow);
    const QFont callout = kit::kitFont(kit::TextStyle::callout, QFont::Normal);
    const auto fact = [&](const QString& text) {
        auto* label = plainLabel(text, body);
        label->setFont(callout);
        label->setWordWrap(true);
        facts->addWidget(label);
    };
    fact(tr("Availability: %1").arg(qs(presenter_.availability(secret))));
    fact(tr("Created: %1").arg(qs(longDateTime(secret.createdAt))));
    if (secret.expiresAt) fact(tr("Expires at: %1").arg(qs(longDateTime(*secret.expiresAt))));
    // The folder is the cause before its file is: said first, with what puts it right, and
    // reached by Tab from the activation beside the status, so a screen reader reads it.
    std::vector<QWidget*> away;
    for (const std::string& sentence : presenter_.folderAwayTexts(secret)) {
        auto* label = new kit::SelectableText(qs(sentence), body);
        label->setObjectName(QStringLiteral("hushwarden.variable-detail.folder-away"));
        label->setFont(callout);
        facts->addWidget(label);
        away.push_back(label);
    }
    const auto sentenceFact = [&](const std::string& sentence, const QString& identifier) {
        auto* label = plainLabel(qs(sentence), body);
        label->setObjectName(identifier);
        label->setFont(callout);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        facts->addWidget(label);
    };
    for (const std::string& sentence : presenter_.unreadFolderTexts(secret)) {
        sentenceFact(sentence, QStringLiteral("hushwarden.variable-detail.folder-not-responding"));
    }
    QAbstractButton* setUp = nullptr;
    if (const auto gaps = presenter_.selectorGapTexts(secret); !gaps.empty()) {
        for (const std::string& sentence : gaps) {
            sentenceFact(sentence, QStringLiteral("hushwarden.variable-detail.selector-gap"));
        }
        setUp = kit::makeButton(tr("Set Up .env.warden…"), kit::ButtonRole::accented, true, body);
        setUp->setObjectName(QStringLiteral("hushwarden.variable-detail.set-up-folders"));
        setUp->setToolTip(folderSetupKey().toString(QKeySequence::NativeText));
        connect(setUp, &QAbstractButton::clicked, this, [this, secret] { presenter_.requestFolderSetup(secret); });
        auto* setUpRow = new QHBoxLayout();
        setUpRow->addWidget(setUp);
        setUpRow->addStretch(1);
        facts->addLayout(setUpRow);
    }
    facts->addStretch(1);
    top->addLayout(facts, 1);
    column->addLayout(top);
    if (!secret.isActive) {
        auto* note = plainLabel(shownText(VariablesTexts::inactiveNote), body);
        note->setFont(kit::kitFont(kit::TextStyle::caption, QFont::Normal));
        variableskit::makeSecondary(note, this);
        note->setWordWrap(true);
        column->addWidget(note);
    }
    column->addWidget(divider(body));
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    auto* remove = kit::makeButton(tr("Delete"), kit::ButtonRole::destructive, false, body);
    remove->setObjectName(QStringLiteral("hushwarden.variable-detail.delete"));
    remove->setEnabled(actions.panelDelete);
    connect(remove, &QAbstractButton::clicked, this, [this, secret] { presenter_.setPendingDeletion(secret); });
    buttons->addWidget(remove);
    buttons->addStretch(1);
    auto* edit = kit::makeButton(tr("Edit"), kit::ButtonRole::secondary, false, body);
    edit->setObjectName(QStringLiteral("hushwarden.variable-detail.edit"));
    edit->setEnabled(actions.panelEdit);
    edit->setToolTip(shownText(actions.editHelp));
    connect(edit, &QAbstractButton::clicked, this, [this, secret] { presenter_.setEditingSecret(secret); });
    buttons->addWidget(edit);
    auto* reveal = kit::makeButton(tr("View Value…"), kit::ButtonRole::primary, false, body);
    reveal->setObjectName(QStringLiteral("hushwarden.variable-detail.reveal"));
    reveal->setEnabled(actions.panelReveal);
    connect(reveal, &QAbstractButton::clicked, this, [this, secret] { presenter_.revealValue(secret); });
    buttons->addWidget(reveal);
    auto* done = kit::makeButton(tr("Done"), kit::ButtonRole::secondary, false, body);
    done->setObjectName(QStringLiteral("hushwarden.variable-detail.close"));
    connect(done, &QAbstractButton::clicked, this, [this] { presenter_.clearSelection(); });
    buttons->addWidget(done);
    column->addLayout(buttons);
    auto* panel = new kit::BottomSlideUpPanel(body, detailArea_);
    panel->setObjectName(QStringLiteral("hushwarden.variable-detail"));
    detailLayout_->addWidget(panel);
    // In place now rather than at the next turn, so the list is laid out around it when it
    // scrolls the selection to its middle.
    if (detailArea_->isVisible()) panel->show();
    // Tab reads on from the list into the panel as the eye does: the activation beside the
    // status, then the actions left to right.
    QWidget::setTabOrder(table_, toggle);
    QWidget* last = toggle;
    for (QWidget* sentence : away) {
        QWidget::setTabOrder(last, sentence);
        last = sentence;
    }
    if (setUp != nullptr) {
        QWidget::setTabOrder(last, setUp);
        QWidget::setTabOrder(setUp, remove);
    } else {
        QWidget::setTabOrder(last, remove);
    }
    QWidget::setTabOrder(remove, edit);
    QWidget::setTabOrder(edit, reveal);
    QWidget::setTabOrder(reveal, done);
    if (!focusedName.isEmpty()) {
        // A button disabled while an operation runs: the panel holds the keyboard for it.
        if (auto* again = panel->findChild<QWidget*>(focusedName); again != nullptr && again->isEnabled()) {
            again->setFocus(Qt::OtherFocusReason);
        } else {
            kit::holdFocusFor(*panel, focusedName);
        }
    }
}

void WardenTab::showRowMenu(const QPoint& position) {
    const SecretMetadata* found = listModel_->secretAt(table_->indexAt(position));
    if (!found) return;
    const SecretMetadata secret = *found;
    const auto actions = presenter_.actions(secret);
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(tr("View Value…"), this, [this, secret] { presenter_.revealValue(secret); })
        ->setEnabled(actions.menuReveal);
    menu->addAction(tr("Edit"), this, [this, secret] { presenter_.setEditingSecret(secret); })
        ->setEnabled(actions.menuEdit);
    menu->addAction(qs(actions.toggleTitle), this,
                    [this, secret] { presenter_.requestActivationChange(secret, !secret.isActive); })
        ->setEnabled(actions.menuToggle);
    menu->addAction(tr("Delete"), this, [this, secret] { presenter_.setPendingDeletion(secret); })
        ->setEnabled(actions.menuDelete);
    if (!presenter_.foldersNotListing(secret).empty()) {
        menu->addSeparator();
        menu->addAction(tr("Set Up .env.warden…"), folderSetupKey(), this,
                        [this, secret] { presenter_.requestFolderSetup(secret); });
    }
    menu->popup(table_->viewport()->mapToGlobal(position));
}

void WardenTab::syncPresentations() {
    // Each presentation follows exactly one piece of state: present opens it, absent
    // closes it, and closing it clears the state.
    if (const auto& plan = presenter_.dotEnvImportPlan(); plan && !reviewSheet_) {
        auto* review = new DotEnvImportReviewView(*plan, !presenter_.model().isTeamSigned(),
                                                  presenter_.homeDirectory(), presenter_.model().secrets());
        reviewSheet_ = new kit::WindowSheet(*this, review, review->size());
        // Disabled while the import could only stop: Return then starts nothing.
        reviewSheet_->setDefaultButton(review->confirmButton());
        if (QWidget* start = review->keyboardStart()) start->setFocus(Qt::OtherFocusReason);
        connect(review, &DotEnvImportReviewView::cancelled, this, [this] { presenter_.cancelImportReview(); });
        connect(reviewSheet_, &kit::WindowSheet::dismissRequested, this,
                [this] { presenter_.cancelImportReview(); });
        connect(review, &DotEnvImportReviewView::importConfirmed, this, [this] {
            if (reviewSheet_) {
                reviewSheet_->hide();
                reviewSheet_->deleteLater();
            }
            presenter_.importReviewedPlan();
        });
    } else if (!plan && reviewSheet_) {
        reviewSheet_->hide();
        reviewSheet_->deleteLater();
        reviewSheet_ = nullptr;
    }

    // A value revealed while the page is off screen (the section was left while the reveal's
    // authentication ran) is dropped, not shown over another page.
    if (presenter_.revealedSecretValue() && !revealSheet_ && !isVisible()) presenter_.dropRevealedValue();
    if (const auto& revealed = presenter_.revealedSecretValue(); revealed && !revealSheet_) {
        auto* view = new RevealedSecretValueView(*revealed, [] {
            try {
                return HushwardenPaths::homeDirectory();
            } catch (...) {
                return std::string("/");
            }
        }());
        revealSheet_ = new kit::WindowSheet(*this, view, view->size());
        revealSheet_->setDefaultButton(view->doneButton());
        connect(view, &RevealedSecretValueView::doneRequested, this, [this] { presenter_.dropRevealedValue(); });
        connect(revealSheet_, &kit::WindowSheet::dismissRequested, this,
                [this] { presenter_.dropRevealedValue(); });
    } else if (!revealed && revealSheet_) {
        if (auto* view = qobject_cast<RevealedSecretValueView*>(revealSheet_->content())) view->clearValue();
        revealSheet_->hide();
        revealSheet_->deleteLater();
        revealSheet_ = nullptr;
    }

    if (presenter_.pendingDeletion() && !deleteDialog_) {
        auto* box = makeAlert(this, deleteConfirmationTexts(presenter_.pendingDeletion()), QMessageBox::Warning);
        box->setObjectName(QStringLiteral("deleteConfirmation"));
        auto* remove = box->addButton(tr("Delete permanently"), QMessageBox::DestructiveRole);
        answerKeysWithCancel(*box, box->addButton(tr("Cancel"), QMessageBox::RejectRole));
        connect(box, &QMessageBox::finished, this, [this, box, remove] {
            if (box->clickedButton() == remove) {
                presenter_.confirmDeletion();
            } else {
                presenter_.setPendingDeletion(std::nullopt);
            }
        });
        deleteDialog_ = box;
        box->open();
    } else if (!presenter_.pendingDeletion() && deleteDialog_) {
        deleteDialog_->close();
    }

    if (const auto& replacement = presenter_.pendingActivationReplacement(); replacement && !replacementAlert_) {
        auto* box = makeAlert(this, activationReplacementTexts(*replacement), QMessageBox::Question);
        box->setObjectName(QStringLiteral("activationReplacement"));
        answerKeysWithCancel(*box, box->addButton(tr("Cancel"), QMessageBox::RejectRole));
        auto* activate = box->addButton(tr("Activate"), QMessageBox::AcceptRole);
        connect(box, &QMessageBox::finished, this, [this, box, activate] {
            if (box->clickedButton() == activate) {
                presenter_.confirmActivationReplacement();
            } else {
                presenter_.cancelActivationReplacement();
            }
        });
        replacementAlert_ = box;
        box->open();
    } else if (!replacement && replacementAlert_) {
        replacementAlert_->close();
    }

    // While a plan waits on a folder that does not answer: which one, and a way out.
    if (presenter_.importWaitFolder() && !importWaitAlert_) {
        auto* box = makeAlert(this, presenter_.importWaitTexts(), QMessageBox::Warning);
        box->setObjectName(QStringLiteral("importWait"));
        answerKeysWithCancel(*box, box->addButton(tr("Cancel"), QMessageBox::RejectRole));
        connect(box, &QMessageBox::finished, this, [this] { presenter_.cancelImportPlanning(); });
        importWaitAlert_ = box;
        box->open();
    } else if (!presenter_.importWaitFolder() && importWaitAlert_) {
        importWaitAlert_->close();
    }

    if (presenter_.dotEnvImportError() && !importErrorAlert_) {
        auto* box = makeAlert(this, presenter_.importErrorTexts(), QMessageBox::Warning);
        box->setObjectName(QStringLiteral("importError"));
        box->addButton(tr("OK"), QMessageBox::AcceptRole);
        connect(box, &QMessageBox::finished, this, [this] { presenter_.clearImportError(); });
        importErrorAlert_ = box;
        keyboardToImport();
        box->open();
    } else if (!presenter_.dotEnvImportError() && importErrorAlert_) {
        importErrorAlert_->close();
    }

    if (presenter_.dotEnvImportResult() && !importResultAlert_) {
        const AlertTexts texts = importResultTexts(presenter_.dotEnvImportResult(), presenter_.homeDirectory());
        auto* box = makeAlert(this, texts, texts.warns ? QMessageBox::Warning : QMessageBox::Information);
        box->setObjectName(QStringLiteral("importResult"));
        box->addButton(tr("Done"), QMessageBox::AcceptRole);
        connect(box, &QMessageBox::finished, this, [this] { presenter_.clearImportResult(); });
        importResultAlert_ = box;
        keyboardToImport();
        box->open();
    } else if (!presenter_.dotEnvImportResult() && importResultAlert_) {
        importResultAlert_->close();
    }

    // The command-line request follows the model's one pending prompt. Closing the sheet
    // without an answer cancels the request (the view answers on its way out).
    const auto prompt = presenter_.model().managementMutationPrompt();
    if (promptSheet_ && (!prompt || promptShown_ != prompt->id)) {
        promptSheet_->hide();
        promptSheet_->deleteLater();
        promptSheet_ = nullptr;
        promptShown_.reset();
    }
    // Only a page on screen opens it: one still being built for a window that opens for the
    // request would put the sheet over itself alone, not over the window and its section bar.
    if (prompt && !promptSheet_ && isVisible()) {
        auto* view = new ManagementMutationView(presenter_.model(), *prompt, [] {
            try {
                return HushwardenPaths::homeDirectory();
            } catch (...) {
                return std::string("/");
            }
        }());
        view->setObjectName(QStringLiteral("hushwarden.command-line.sheet"));
        // Over the whole window: nothing behind it, the section tabs included, can end the
        // request; only its own buttons, Escape or the model's time limit do.
        promptSheet_ = new kit::WindowSheet(*this, view, view->size());
        promptShown_ = prompt->id;
        promptSheet_->setDefaultButton(view->confirmButton());
        connect(promptSheet_, &kit::WindowSheet::dismissRequested, view, &ManagementMutationView::cancel);
    }

    const bool wantsEditor = presenter_.showingAddSecret() || presenter_.editingSecret().has_value();
    if (wantsEditor && !editorOpen_ && editorOpener_) {
        editorOpen_ = true;
        const auto editing = presenter_.editingSecret();
        editorOpener_(this, editing, [self = QPointer<WardenTab>(this)] {
            if (!self) return;
            self->editorOpen_ = false;
            self->presenter_.setShowingAddSecret(false);
            self->presenter_.setEditingSecret(std::nullopt);
        });
    }
}

void WardenTab::keyboardToImport() {
    // The import ended (its review sheet gone, the button waiting or not): what has the keyboard
    // now is only what took it meanwhile. A sheet that is up keeps it.
    if (kit::WindowSheet::topSheet(*window()) != nullptr) return;
    if (import_->isEnabled()) {
        import_->setFocus(Qt::OtherFocusReason);
    } else {
        kit::holdFocusFor(*toolbar_, import_->objectName());
    }
}

ManagementMutationView* WardenTab::managementMutationView() const {
    return promptSheet_ ? qobject_cast<ManagementMutationView*>(promptSheet_->content()) : nullptr;
}

void WardenTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!promptSheet_ && presenter_.model().managementMutationPrompt()) syncPresentations();
    presenter_.startClock();
    presenter_.startFollowingSelectorFiles();
}

void WardenTab::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    presenter_.stopClock();
    presenter_.stopFollowingSelectorFiles();
    presenter_.dropRevealedValue();  // a raw value never outlives the page on screen
}

void WardenTab::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Colours of rows, banners and the accent come from the palette: a new scheme redraws.
    if (event->type() == QEvent::PaletteChange) redraw();
    if (event->type() == QEvent::ActivationChange && window() && !window()->isActiveWindow()) {
        presenter_.dropRevealedValue();
    }
}

}  // namespace hushwarden

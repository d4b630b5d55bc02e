#include "app/editor/FolderSetupPanel.h"

#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/editor/EditorControls.h"

namespace hushwarden {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QColor tintColor(SelectorTint tint) {
    switch (tint) {
    case SelectorTint::accent: return QColor(0x2f, 0x6f, 0xde);
    case SelectorTint::warning: return QColor(0xc2, 0x5e, 0x00);
    case SelectorTint::success: return QColor(0x1e, 0x8e, 0x3e);
    }
    return QColor(0x2f, 0x6f, 0xde);
}

// Stand-in glyphs for the symbol names until the kit's symbol set is merged.
QString glyph(const char* symbol) {
    const std::string name(symbol);
    if (name == "exclamationmark.triangle.fill") return QStringLiteral("!");
    if (name == "checkmark.circle.fill") return QString(QChar(0x2713));
    if (name == "pencil" || name == "pencil.circle.fill") return QString(QChar(0x270E));
    return QStringLiteral("+");
}

void styleBadge(QLabel* badge, SelectorTint tint, const char* symbol, int size) {
    const QColor color = tintColor(tint);
    badge->setFixedSize(size, size);
    badge->setAlignment(Qt::AlignCenter);
    badge->setTextFormat(Qt::PlainText);
    badge->setText(glyph(symbol));
    badge->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,38); color: %4; border-radius: %5px; "
                                        "font-weight: bold; font-size: %6px;")
                             .arg(color.red())
                             .arg(color.green())
                             .arg(color.blue())
                             .arg(color.name())
                             .arg(size / 2)
                             .arg(size / 2));
    badge->setAccessibleName(QString());
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

FolderSetupPanel::FolderSetupPanel(FolderSetupPresenter& presenter, QWidget* parent)
    : QWidget(parent), presenter_(presenter) {
    setObjectName(QStringLiteral("hushwarden.selector-assistance.panel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(14);

    auto* headingRow = new QHBoxLayout;
    headingRow->setSpacing(14);
    badge_ = new QLabel(this);
    headingRow->addWidget(badge_, 0, Qt::AlignTop);
    auto* headingColumn = new QVBoxLayout;
    headingColumn->setSpacing(5);
    heading_ = plainLabel(QString(), this);
    heading_->setObjectName(QStringLiteral("hushwarden.selector-assistance"));
    heading_->setFocusPolicy(Qt::StrongFocus);
    QFont headingFont = heading_->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.35);
    headingFont.setWeight(QFont::DemiBold);
    heading_->setFont(headingFont);
    summary_ = plainLabel(QString(), this);
    summary_->setWordWrap(true);
    summary_->setStyleSheet(QStringLiteral("color: palette(placeholder-text);"));
    headingColumn->addWidget(heading_);
    headingColumn->addWidget(summary_);
    headingRow->addLayout(headingColumn, 1);
    layout->addLayout(headingRow);

    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(10);
    auto* chip = plainLabel(q(presenter_.variableName()), this);
    chip->setObjectName(QStringLiteral("hushwarden.selector-assistance.variable-name"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setBold(true);
    chip->setFont(mono);
    chip->setMaximumWidth(260);
    chip->setToolTip(q(presenter_.variableName()));
    chip->setTextInteractionFlags(Qt::TextSelectableByMouse);
    chip->setText(chip->fontMetrics().elidedText(q(presenter_.variableName()), Qt::ElideMiddle, 240));
    chip->setStyleSheet(QStringLiteral("background: rgba(127,127,127,40); border-radius: 6px; padding: 3px 8px;"));
    chip->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    nameRow->addWidget(chip, 0, Qt::AlignVCenter);
    auto* notice = new EditorCaption(CaptionTone::secondary, this);
    notice->showText(QString::fromUtf8(SelectorAssistanceText::nameNotice));
    nameRow->addWidget(notice, 1, Qt::AlignVCenter);
    layout->addLayout(nameRow);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::StyledPanel);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rows_ = new QWidget(scroll_);
    rows_->setAccessibleName(QStringLiteral("Folders"));
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    scroll_->setWidget(rows_);
    layout->addWidget(scroll_);
    layout->addStretch(1);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(10);
    checkAgain_ = new EditorButton(ButtonRole::secondary, false, QStringLiteral("Check Again"),
                                   QStringLiteral("hushwarden.selector-assistance.check-again"), this);
    done_ = new EditorButton(ButtonRole::primary, false, QStringLiteral("Done"),
                             QStringLiteral("hushwarden.selector-assistance.done"), this);
    notNow_ = new EditorButton(ButtonRole::secondary, false, QStringLiteral("Not Now"),
                               QStringLiteral("hushwarden.selector-assistance.not-now"), this);
    notNow_->setAccessibleDescription(QString::fromUtf8(SelectorAssistanceText::notNowHint));
    notNow_->setToolTip(QString::fromUtf8(SelectorAssistanceText::notNowHint));
    apply_ = new EditorButton(ButtonRole::primary, false, QString(), QStringLiteral("hushwarden.selector-assistance.apply"),
                              this);
    footer->addWidget(checkAgain_);
    footer->addStretch(1);
    footer->addWidget(done_);
    footer->addWidget(notNow_);
    footer->addWidget(apply_);
    layout->addLayout(footer);

    connect(checkAgain_, &QPushButton::clicked, &presenter_, &FolderSetupPresenter::recheckSelectorFolders);
    connect(apply_, &QPushButton::clicked, &presenter_, &FolderSetupPresenter::applySelectorChanges);
    connect(done_, &QPushButton::clicked, this, &FolderSetupPanel::dismissRequested);
    connect(notNow_, &QPushButton::clicked, this, [this] {
        if (presenter_.canDismiss()) emit dismissRequested();
    });
    connect(&presenter_, &FolderSetupPresenter::stateChanged, this, &FolderSetupPanel::refresh);
    connect(&presenter_, &FolderSetupPresenter::focusHeadingRequested, this, &FolderSetupPanel::focusHeading);
    refresh();
}

QSize FolderSetupPanel::sizeHint() const {
    return {SelectorAssistanceText::panelWidth, SelectorAssistanceText::panelHeight(presenter_.items())};
}

void FolderSetupPanel::focusHeading() {
    heading_->clearFocus();
    QTimer::singleShot(0, heading_, [heading = heading_] { heading->setFocus(Qt::OtherFocusReason); });
}

void FolderSetupPanel::activateDefault() {
    if (done_->isVisible()) {
        done_->click();
    } else if (apply_->isEnabled()) {
        apply_->click();
    }
}

void FolderSetupPanel::activateCancel() {
    if (notNow_->isVisible() && notNow_->isEnabled()) notNow_->click();
}

void FolderSetupPanel::refresh() {
    const std::vector<SelectorAssistanceItem>& items = presenter_.items();
    styleBadge(badge_, SelectorAssistanceText::headingTint(items), SelectorAssistanceText::headingSymbol(items), 40);
    heading_->setText(q(SelectorAssistanceText::title(items)));
    heading_->setAccessibleName(heading_->text());
    summary_->setText(q(SelectorAssistanceText::summary(items)));

    checkAgain_->setVisible(presenter_.showsCheckAgain());
    checkAgain_->setEnabled(presenter_.checkAgainEnabled());
    checkAgain_->setText(q(presenter_.checkAgainTitle()));
    done_->setVisible(presenter_.showsDone());
    notNow_->setVisible(presenter_.showsNotNow());
    notNow_->setEnabled(presenter_.notNowEnabled());
    apply_->setVisible(presenter_.showsNotNow());
    apply_->setEnabled(presenter_.applyEnabled());
    apply_->setText(q(presenter_.applyTitle()));
    apply_->setAccessibleName(apply_->text());
    rebuildRows();
    scroll_->setFixedHeight(SelectorAssistanceText::listHeight(items));
    setFixedSize(sizeHint());
}

void FolderSetupPanel::rebuildRows() {
    while (QLayoutItem* old = rowsLayout_->takeAt(0)) {
        // A row may hold the button whose click led here: take it out of the panel now
        // and delete it once that click has returned.
        if (QWidget* widget = old->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete old;
    }
    const std::vector<SelectorAssistanceItem>& items = presenter_.items();
    const std::string& home = presenter_.homeDirectory();
    for (std::size_t index = 0; index < items.size(); ++index) {
        const SelectorAssistanceItem& item = items[index];
        const QString position = QString::number(index);
        auto* row = new QWidget(rows_);
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(18, 14, 18, 14);
        column->setSpacing(9);

        auto* main = new QWidget(row);
        main->setObjectName(QStringLiteral("hushwarden.selector-assistance.folder.") + position);
        auto* mainLayout = new QHBoxLayout(main);
        mainLayout->setContentsMargins(0, 0, 0, 0);
        mainLayout->setSpacing(12);
        auto* badge = new QLabel(main);
        styleBadge(badge, item.tint(), item.symbol(), 30);
        mainLayout->addWidget(badge, 0, Qt::AlignTop);
        auto* text = new QVBoxLayout;
        text->setSpacing(4);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        const QString path = q(UserPathPresentation::abbreviatedPath(item.directory.canonicalPath, home));
        auto* pathLabel = plainLabel(path, main);
        pathLabel->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        pathLabel->setText(pathLabel->fontMetrics().elidedText(path, Qt::ElideMiddle, 400));
        pathLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        pathLabel->setToolTip(path);
        pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->addWidget(pathLabel, 1);
        const QColor tint = tintColor(item.tint());
        auto* capsule = plainLabel(QString::fromUtf8(item.statusLabel()), main);
        capsule->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,36); color: %4; border-radius: 8px; "
                                              "padding: 1px 8px; font-size: 11px; font-weight: 600;")
                                   .arg(tint.red())
                                   .arg(tint.green())
                                   .arg(tint.blue())
                                   .arg(tint.name()));
        line->addWidget(capsule, 0, Qt::AlignTop);
        text->addLayout(line);
        auto* detail = new EditorCaption(CaptionTone::secondary, main);
        detail->showText(QString::fromUtf8(item.detail()));
        text->addWidget(detail);
        mainLayout->addLayout(text, 1);
        main->setAccessibleName(QStringLiteral("Folder %1").arg(path));
        main->setAccessibleDescription(QString::fromUtf8(item.detail()));
        column->addWidget(main);

        if (const std::optional<std::string> command = item.repairCommand()) {
            auto* commandRow = new QHBoxLayout;
            commandRow->setContentsMargins(42, 0, 0, 0);
            commandRow->setSpacing(8);
            auto* commandLabel = plainLabel(q(*command), row);
            commandLabel->setObjectName(QStringLiteral("hushwarden.selector-assistance.command.") + position);
            QFont small = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            small.setPointSizeF(small.pointSizeF() * 0.9);
            commandLabel->setFont(small);
            commandLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
            commandLabel->setToolTip(q(*command));
            commandLabel->setAccessibleName(q(*command));
            commandLabel->setText(commandLabel->fontMetrics().elidedText(q(*command), Qt::ElideMiddle, 420));
            commandLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            commandRow->addWidget(commandLabel, 1);
            const QString title = q(presenter_.copyButtonTitle(item));
            auto* copy = new EditorButton(ButtonRole::secondary, true, title,
                                          QStringLiteral("hushwarden.selector-assistance.copy-command.") + position, row);
            connect(copy, &QPushButton::clicked, this, [this, commandText = q(*command), id = item.directory.canonicalPath] {
                QGuiApplication::clipboard()->setText(commandText);
                presenter_.commandCopied(id);
            });
            commandRow->addWidget(copy);
            column->addLayout(commandRow);
        }
        rowsLayout_->addWidget(row);
        if (index + 1 < items.size()) {
            auto* divider = new QFrame(rows_);
            divider->setFrameShape(QFrame::HLine);
            divider->setStyleSheet(QStringLiteral("margin-left: 52px; color: rgba(127,127,127,60);"));
            rowsLayout_->addWidget(divider);
        }
    }
    rowsLayout_->addStretch(1);
}

}  // namespace hushwarden

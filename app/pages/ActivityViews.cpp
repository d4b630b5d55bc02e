/*
 * Shows the encrypted activity history as a page and wraps it in a tab with a toolbar. Each state
 * change of the page model leads to a rebuild that picks one of three stacked pages: an explained
 * state with an optional button, a busy page, or the unlocked history. For an unlocked history the
 * events become items, the items become groups, and the list model flattens the groups into rows
 * that one delegate paints. The page, not the list view, owns the selected entry, and the
 * highlight and the detail panel are derived from it. Items point into the shared event vector, so
 * rows and events have to be replaced together. Hiding the page locks the model again.
 */
#include "app/pages/ActivityViews.h"

#include <QCoreApplication>
#include <QActionGroup>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QAbstractListModel>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/components/ActionButton.h"
#include "app/components/BusyIndicator.h"
#include "app/components/KitFocus.h"
#include "app/components/KitSymbols.h"
#include "app/components/KitTransitions.h"
#include "app/components/Surfaces.h"
#include "app/components/RowChanges.h"
#include "app/pages/PageWidgets.h"

namespace hushwarden {

namespace {

// The texts of this page, looked up under the "ActivityLogView" translation context.
struct ActivityViewText {
    Q_DECLARE_TR_FUNCTIONS(ActivityLogView)
};

// The contract between the list model and the row delegate. TintRole carries a TextTone cast to
// int, and a header answers only HeaderRole, SymbolRole and the text roles, so a reader has to ask
// for HeaderRole before it uses the rest.
enum Role { SummaryRole = Qt::UserRole + 1, CaptionRole, SymbolRole, TintRole, HeaderRole, IdRole, IdentifierRole };

// Draws a row as the page's rows look: a tinted status symbol, the summary, the caption
// and a chevron; and a group's header. One delegate for thousands of rows, no widgets.
class ActivityRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // These heights have to match the offsets in paint(). With a line height of 16 a header is 30
    // high and an entry 2 * 16 + 3 + 16 + 6 = 57: two text lines, the gap of 3 between them, the
    // inner margins of 8 and the outer margins of 3 at top and bottom. The width of 0 leaves the
    // row width to the list.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const int line = option.fontMetrics.height();
        return index.data(HeaderRole).toBool() ? QSize(0, line + 14) : QSize(0, 2 * line + 3 + 16 + 6);
    }

    // Fonts, pens and render hints set here would leak into the next row, so both ways out, the
    // early return for headers and the end, restore the painter.
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        p->save();
        const kit::KitEnvironment env = kit::kitEnvironment(option.widget);
        QRect r = option.rect;
        if (index.data(HeaderRole).toBool()) {
            QFont f = option.font;
            f.setBold(true);
            p->setFont(f);
            // Headers are not selectable, which would otherwise draw them as disabled.
            const QRectF symbolBox(r.left() + 10, r.top() + (r.height() - 14) / 2.0, 14, 14);
            kit::paintSymbol(*p, index.data(SymbolRole).toString().toStdString(), symbolBox,
                            textColor(TextTone::secondary, env));
            p->setPen(textColor(TextTone::primary, env));
            p->drawText(r.adjusted(10 + 14 + 8, 0, -10, 0), Qt::AlignVCenter | Qt::AlignLeft,
                        index.data(SummaryRole).toString());
            p->restore();
            return;
        }
        r = r.adjusted(7, 3, -7, -3);
        // The selected state is put there by rebuildDetail() through the selection model, so this
        // surface marks the entry whose details are open and not the one the keyboard is on.
        if (option.state & QStyle::State_Selected) {
            p->setRenderHint(QPainter::Antialiasing);
            kit::paintSelectionSurface(*p, QRectF(r), env);
        }
        if ((option.state & QStyle::State_HasFocus) && option.widget && option.widget->hasFocus()) {
            // The keyboard's entry, ringed where its selection surface lies; the style rings it
            // only when the keyboard moved there.
            QStyleOptionFocusRect focus;
            // The qualified assignment copies only the base fields, such as state and palette, out
            // of the view item option. The rectangle it brings along is the whole row, so it is
            // replaced by the inset one afterwards.
            focus.QStyleOption::operator=(option);
            focus.rect = r;
            option.widget->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, p, option.widget);
        }
        const QRect content = r.adjusted(10, 8, -10, -8);
        const std::string symbol = index.data(SymbolRole).toString().toStdString();
        const QColor tint = statusColor(static_cast<TextTone>(index.data(TintRole).toInt()), env);
        const QRectF symbolBox(content.left() + 2, content.top() + (content.height() - 18) / 2.0, 18, 18);
        p->setFont(option.font);
        kit::paintSymbol(*p, symbol, symbolBox, tint);
        const int textLeft = content.left() + 22 + 12;
        // For a row from 0 with a width of 400 the content runs from 17 to 382, the text starts at
        // 17 + 34 = 51 and is 382 - 20 - 51 = 311 wide. It ends before 362, which leaves 4 pixels
        // before the chevron's box at 366.
        const int textWidth = content.right() - 20 - textLeft;
        const int line = option.fontMetrics.height();
        QFont summaryFont = option.font;
        summaryFont.setWeight(QFont::Medium);
        p->setFont(summaryFont);
        p->setPen(textColor(TextTone::primary, env));
        // Measured with the medium weight font that draws it; the metrics of option.font could let
        // a summary through that is too wide for its box.
        const QString summary = QFontMetrics(summaryFont).elidedText(index.data(SummaryRole).toString(), Qt::ElideRight, textWidth);
        p->drawText(QRect(textLeft, content.top(), textWidth, line), Qt::AlignLeft | Qt::AlignVCenter, summary);
        QFont captionFont = option.font;
        captionFont.setPointSizeF(captionFont.pointSizeF() - 1);
        p->setFont(captionFont);
        p->setPen(textColor(TextTone::secondary, env));
        p->drawText(QRect(textLeft, content.top() + line + 3, textWidth, line), Qt::AlignLeft | Qt::AlignVCenter,
                    index.data(CaptionRole).toString());
        p->drawText(QRect(content.right() - 16, content.top(), 16, content.height()), Qt::AlignCenter,
                    QStringLiteral("›"));
        p->restore();
    }
};

QFrame* divider() { return pageDivider(); }

// The entries as the terminal rows take the keyboard: the arrows move a ring from entry to entry
// without opening one, and the page alone highlights the entry whose details show. Tab into
// the list rings the list itself and picks no entry, so the first Down lands on the first one.
class ActivityList final : public QListView {
public:
    using QListView::QListView;

protected:
    void focusInEvent(QFocusEvent* event) override {
        // The view would put its current row on the first entry here, out of sight.
        const bool before = arriving_;
        // The flag is up only during the base call, which asks moveCursor() for a first row when
        // there is no current one. The earlier value is put back instead of false, so a nested
        // call cannot lower the flag too soon.
        arriving_ = true;
        QListView::focusInEvent(event);
        arriving_ = before;
    }

    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override {
        // An invalid index makes the view leave its current row unset, and that unset row is what
        // paintEvent() takes as the sign to ring the whole list.
        if (arriving_) return {};
        return QListView::moveCursor(action, modifiers);
    }

    void paintEvent(QPaintEvent* event) override {
        QListView::paintEvent(event);
        // Once an entry is current the delegate draws the ring around that entry, so this test
        // keeps the two rings from showing together. The painter is opened only after the base
        // call, whose own painter on the viewport has ended by then.
        if (currentIndex().isValid() || !kit::showsKeyboardFocus(this)) return;
        QPainter painter(viewport());
        kit::paintFocusRing(painter, QRectF(viewport()->rect()).adjusted(3, 2, -3, -2), 6,
                            kit::kitEnvironment(this).accent);
    }

private:
    bool arriving_ = false;
};

}  // namespace

// The groups flattened into header and entry rows. Texts are made when a row is asked
// for, so only the rows on screen pay for their dates and summaries. A new history, grouping
// or order reaches the list as the rows that came, went or moved: the list keeps its
// selection and scroll.
class ActivityListModel final : public RowSyncedModel<QAbstractListModel> {
public:
    using RowSyncedModel::RowSyncedModel;

    // `events` holds what the groups' items point into; the model keeps it while it shows them.
    void follow(const std::vector<ActivityDisplayGroup>& groups, std::shared_ptr<const std::vector<AuditEvent>> events,
                const PageContext& context) {
        // The new rows are built in full before anything shown is touched. Two groups with
        // headers, holding two entries and one, give five rows: header 0, entries 1 and 2, header
        // 3, entry 4. A group without a header adds just its entries.
        std::vector<Row> next;
        for (const ActivityDisplayGroup& group : groups) {
            // The title and the symbol are dereferenced without a check of their own, so
            // hasHeader() may be true only for a group that has both.
            if (group.hasHeader()) next.push_back({group.id, *group.title, *group.systemImage, std::nullopt});
            for (const ActivityItem& item : group.items) next.push_back({{}, {}, {}, item});
        }
        // The rows shown now point into the history they came with until they are replaced.
        const auto shown = std::exchange(events_, std::move(events));
        // Compared before context_ is overwritten, because the row comparison below looks only at
        // records and cannot notice that the same record now reads differently in another locale
        // or time zone.
        const bool newContext = context.locale != context_.locale || context.zone != context_.zone ||
                                context.homeDirectory != context_.homeDirectory;
        context_ = context;
        // Keys are made only when the list had rows: a first fill pays nothing for them.
        syncRows(QModelIndex(), rows_, std::move(next),
                 [](const Row& row) { return row.item ? "item:" + row.item->id().uuidString() : "group:" + row.groupId; },
                 [](Row& held, Row& fresh) {
                     // A record never changes under its id; an entry's look changes with its
                     // kind and with its detail.
                     const bool same = held.title == fresh.title && held.symbol == fresh.symbol &&
                                       held.item.has_value() == fresh.item.has_value() &&
                                       (!held.item || (held.item->event().kind() == fresh.item->event().kind() &&
                                                       (held.item->detail() != nullptr) ==
                                                           (fresh.item->detail() != nullptr)));
                     // Moved over even when both rows look alike: the held item points into the
                     // old events, which are released when this method returns, while the fresh
                     // one points into the new vector. The comparison has to come first, since the
                     // move empties the fresh row.
                     held = std::move(fresh);
                     return !same;
                 });
        // Dates and summaries are made from the context on request, so a changed context makes the
        // text of every row stale. An empty list has no first and last row to name, hence the
        // check.
        if (newContext && !rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
    }

    // A linear search that passes over headers. The result is invalid when the id is not in the
    // list, and a valid one holds only until the rows next change, so callers look the row up
    // again each time.
    [[nodiscard]] QModelIndex indexOf(const Uuid& id) const {
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (rows_[i].item && rows_[i].item->id() == id) return index(static_cast<int>(i));
        }
        return {};
    }

    // Gives null for a header as well as for an invalid or outdated index, which lets the click
    // and key handlers use the result as their only test. The pointer leads into rows_ and must
    // not be kept across follow().
    [[nodiscard]] const ActivityItem* itemAt(const QModelIndex& index) const {
        return index.isValid() && static_cast<std::size_t>(index.row()) < rows_.size() &&
                       rows_[static_cast<std::size_t>(index.row())].item
                   ? &*rows_[static_cast<std::size_t>(index.row())].item
                   : nullptr;
    }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    // Headers get no flags at all, so they count as disabled: the arrow keys pass over them and a
    // click on one opens nothing.
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return itemAt(index) ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
    }

    // Nothing is cached here: the view asks again whenever it paints, and each answer is made from
    // the row and the current context. Display and accessible text share the summary, so what is
    // read aloud matches what is drawn.
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
        const Row& row = rows_[static_cast<std::size_t>(index.row())];
        if (!row.item) {
            if (role == HeaderRole) return true;
            if (role == SummaryRole || role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return row.title;
            if (role == SymbolRole) return QString::fromStdString(row.symbol);
            return {};
        }
        const ActivityItem& item = *row.item;
        switch (role) {
        case HeaderRole: return false;
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
        case SummaryRole: return activitySummary(item, context_);
        case CaptionRole: return activityCaption(item, context_);
        case SymbolRole: return QString::fromStdString(std::string(statusSymbol(item.event().kind())));
        case TintRole: return static_cast<int>(tintTone(statusTint(item.event().kind())));
        case IdRole: return QString::fromStdString(item.id().uuidString());
        case IdentifierRole: return QString::fromStdString(activityRowIdentifier(item.id()));
        case Qt::AccessibleDescriptionRole: return longDateTimeText(item.event().timestamp().date(), context_);
        default: return {};
        }
    }

private:
    // A row is either a header or an entry, and the presence of item decides which. For the row
    // sync a header is keyed as "group:" plus groupId and an entry as "item:" plus its UUID, so
    // the two kinds can never share a key.
    struct Row {
        std::string groupId;  // a group's header
        QString title;        // a group's header
        std::string symbol;  // a group's header
        std::optional<ActivityItem> item;  // none for a group's header
    };
    std::vector<Row> rows_;
    std::shared_ptr<const std::vector<AuditEvent>> events_;
    PageContext context_;
};

// The model is held by reference and has to outlive the page, which calls it even while being
// hidden. The grouping and sorting given here serve the first list; later changes come through
// setOrganization().
ActivityLogView::ActivityLogView(ActivityPageModel& model, std::function<void(bool)> requestUnlock,
                                 ActivityGrouping grouping, ActivitySorting sorting, PageContext context,
                                 QWidget* parent)
    : QWidget(parent),
      model_(model),
      requestUnlock_(std::move(requestUnlock)),
      grouping_(grouping),
      sorting_(sorting),
      context_(std::move(context)) {
    setIdentifier(*this, "hushwarden.activity");
    setAccessibleName(ActivityViewText::tr("Encrypted activity"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget;
    column->addWidget(pages_);

    // The state page is rebuilt for each state; the unlocking page is fixed.
    statePage_ = new QWidget;
    new QVBoxLayout(statePage_);
    auto* unlocking = new QWidget;
    setIdentifier(*unlocking, "hushwarden.activity.unlocking");
    unlocking->setAccessibleName(ActivityViewText::tr("Unlocking and verifying encrypted activity"));
    auto* unlockingColumn = new QVBoxLayout(unlocking);
    unlockingColumn->setSpacing(14);
    unlockingColumn->addStretch();
    auto* progress = new kit::BusyIndicator(kit::BusyIndicator::Size::regular);
    unlockingColumn->addWidget(progress, 0, Qt::AlignHCenter);
    auto* unlockingText = new PlainLabel(activityUnlockingText());
    unlockingText->setSecondary(true);
    unlockingText->setAlignment(Qt::AlignCenter);
    unlockingColumn->addWidget(unlockingText);
    unlockingColumn->addStretch();

    unlockedPage_ = new QWidget;
    auto* unlockedColumn = new QVBoxLayout(unlockedPage_);
    unlockedColumn->setContentsMargins(0, 0, 0, 0);
    unlockedColumn->setSpacing(0);
    strip_ = new StatusBand;
    auto* stripRow = new QHBoxLayout(strip_);
    stripRow->setContentsMargins(18, 10, 18, 10);
    stripRow->setSpacing(8);
    stripSymbol_ = new SymbolView("checkmark.shield", TextTone::green, 16);
    stripText_ = new PlainLabel;
    stripText_->setPointSizeDelta(-1);
    stripText_->setObjectName(QStringLiteral("hushwarden.activity.verification"));
    stripNotice_ = new PlainLabel;
    stripNotice_->setPointSizeDelta(-1);
    stripNotice_->setSecondary(true);
    stripNotice_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    stripRow->addWidget(stripSymbol_);
    stripRow->addWidget(stripText_, 1);
    stripRow->addWidget(stripNotice_, 1);
    unlockedColumn->addWidget(strip_);
    listOrEmpty_ = new QStackedWidget;
    list_ = new ActivityList;
    listModel_ = new ActivityListModel(list_);
    list_->setModel(listModel_);
    blendScrolling(list_);
    list_->setMinimumHeight(120);
    list_->setItemDelegate(new ActivityRowDelegate(list_));
    // The page keeps the selection (a click or Return opens an entry); the view keeps only
    // the keyboard's entry, its current row.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setAccessibleName(ActivityViewText::tr("Activity entries"));
    setIdentifier(*list_, "hushwarden.activity.list");
    auto* emptyHost = new QWidget;
    auto* emptyColumn = new QVBoxLayout(emptyHost);
    emptyColumn->setContentsMargins(32, 32, 32, 32);
    const ActivityStatePanel empty = activityEmptyPanel();
    auto* emptyPanel = makeStatePanel(empty.title, empty.systemImage, empty.tone, empty.description);
    setIdentifier(*emptyPanel, "hushwarden.activity.empty");
    emptyColumn->addWidget(emptyPanel, 0, Qt::AlignCenter);
    // The order fixes the numbers rebuildList() uses: 0 is the list, 1 the empty panel.
    listOrEmpty_->addWidget(list_);
    listOrEmpty_->addWidget(emptyHost);
    unlockedColumn->addWidget(listOrEmpty_, 1);
    detail_ = new QWidget;
    // This layout stays for the life of the page. rebuildDetail() empties it and puts in at most
    // one panel, so the holder itself is never replaced.
    new QVBoxLayout(detail_);
    detail_->layout()->setContentsMargins(12, 0, 12, 12);
    unlockedColumn->addWidget(detail_);

    // The order fixes the numbers rebuild() switches by: 0 is the state page, 1 the unlocking
    // page, 2 the unlocked page. A page inserted between them would shift those numbers.
    pages_->addWidget(statePage_);
    pages_->addWidget(unlocking);
    pages_->addWidget(unlockedPage_);

    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (const ActivityItem* item = listModel_->itemAt(index)) rowClicked(item->id());
    });
    // Return or Space on the focused entry opens or closes its details, as a click does.
    list_->installEventFilter(this);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { closeDetail(); });
    // Queued: an unlock asked for by a button of the state page changes the state while
    // that button is still delivering its click, and the rebuild deletes it.
    connect(&model_, &ActivityPageModel::activityStateChanged, this, [this] { rebuild(); }, Qt::QueuedConnection);
    // The connection reports only later changes, so the state the model is already in has to be
    // shown by a direct call.
    rebuild();
}

ActivityLogView::~ActivityLogView() = default;

// The choice is stored even while the history is locked. rebuildList() then returns at once, and
// the next unlocked state builds its list with the stored values.
void ActivityLogView::setOrganization(ActivityGrouping grouping, ActivitySorting sorting) {
    grouping_ = grouping;
    sorting_ = sorting;
    rebuildList();
}

// Mouse clicks and the activation keys both end here, so what a second activation of the same
// entry does is decided in one place.
void ActivityLogView::rowClicked(const Uuid& id) {
    selectedItemID_ = toggledActivitySelection(selectedItemID_, id);
    rebuildDetail();
}

void ActivityLogView::closeDetail() {
    if (!selectedItemID_) return;
    selectedItemID_.reset();
    rebuildDetail();
}

// The list takes Escape for itself before any shortcut sees it and then passes it up
// unused; it closes the panel here, as the panel's own Escape does elsewhere.
void ActivityLogView::keyPressEvent(QKeyEvent* event) {
    // Taken only while an entry is selected; otherwise Escape goes on to the base class and stays
    // available to whatever encloses the page.
    if (event->key() == Qt::Key_Escape && selectedItemID_) {
        closeDetail();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool ActivityLogView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool activates = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space;
        // The Enter key of the number pad arrives with KeypadModifier set. Masking that bit leaves
        // nothing, so it counts as a plain key, while Ctrl+Return keeps its Control bit and goes
        // on to the list.
        if (activates && !(key->modifiers() & ~Qt::KeypadModifier)) {
            if (const ActivityItem* item = listModel_->itemAt(list_->currentIndex())) rowClicked(item->id());
            // Swallowed even when no entry is current, so the list never handles a plain Return or
            // Space in its own way.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ActivityLogView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Also when the window is minimised: a decrypted history never waits off screen.
    selectedItemID_.reset();
    // The selection is dropped before the lock, so no entry is reopened by itself after the next
    // unlock. The page is not rebuilt here; that follows from the state change the model reports.
    model_.lockActivity();
}

void ActivityLogView::rebuild() {
    context_ = context_.refreshed();
    // Replacing the state can release the old events while items_ still points into them. Every
    // branch below therefore clears or refills items_ before anything reads it, and a new branch
    // has to do the same.
    state_ = model_.activityState();
    using K = ActivityPageState::Kind;
    if (state_.kind == K::unlocking) {
        // Only the items go; selectedItemID_ stays. When a refresh passes through this state, the
        // entry that was open is looked up again in the new history.
        items_.clear();
        pages_->setCurrentIndex(1);
        return;
    }
    if (state_.kind == K::unlocked) {
        items_ = state_.events ? activityItems(*state_.events) : std::vector<ActivityItem>{};
        const ActivityVerificationStrip strip = activityVerificationStrip(state_.retentionStatus, state_.verifiedAt, context_);
        const TextTone tone = strip.isWarning ? TextTone::orange : TextTone::green;
        stripSymbol_->setSymbol(strip.systemImage, tone);
        stripText_->setText(strip.text);
        stripNotice_->setText(strip.retentionNotice);
        strip_->setTone(tone);
        // Filled before the page is switched to, so the list of an earlier history does not show
        // first.
        rebuildList();
        pages_->setCurrentIndex(2);
        return;
    }
    items_.clear();
    // One of the four explained states.
    delete statePage_->layout();
    // Direct children only: deleting a widget deletes its own children, so a recursive search
    // would hand out pointers that are already gone. The layout went first because a widget
    // accepts a new layout only when it has none.
    for (QWidget* child : statePage_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    auto* column = new QVBoxLayout(statePage_);
    column->setContentsMargins(32, 32, 32, 32);
    const std::optional<ActivityStatePanel> panel = activityStatePanel(state_);
    if (panel) {
        std::vector<QWidget*> actions;
        kit::StyledButton* action = nullptr;
        if (panel->actionTitle) {
            action = kit::makeButton(*panel->actionTitle, kit::ButtonRole::primary);
            setIdentifier(*action, panel->actionIdentifier);
            // Copied out because the panel is a local that is gone by the time the button is
            // clicked.
            const bool full = panel->actionRequestsFullUnlock;
            connect(action, &QAbstractButton::clicked, this, [this, full] { requestUnlock_(full); });
            actions.push_back(action);
        }
        auto* presentation = makeStatePanel(panel->title, panel->systemImage, panel->tone, panel->description, actions,
                                            /*inset=*/false, panel->selectableDescription);
        setIdentifier(*presentation, panel->identifier);
        if (action && panel->actionIsDefault) {
            action->setAccessibleDescription(
                ActivityViewText::tr("Authenticates, verifies, decrypts, and applies the 90-day retention window"));
            // Return and the number pad's Enter are different keys, so each gets its own shortcut.
            // Both belong to the presentation and vanish with it at the next rebuild, and they act
            // only while the focus is inside it.
            for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
                auto* shortcut = new QShortcut(QKeySequence(key), presentation);
                shortcut->setContext(Qt::WidgetWithChildrenShortcut);
                connect(shortcut, &QShortcut::activated, action, &QAbstractButton::click);
            }
        }
        column->addWidget(presentation, 0, Qt::AlignCenter);
    }
    pages_->setCurrentIndex(0);
}

void ActivityLogView::rebuildList() {
    if (state_.kind != ActivityPageState::Kind::unlocked) return;
    context_ = context_.refreshed();
    listOrEmpty_->setCurrentIndex(items_.empty() ? 1 : 0);
    // An empty history still passes through follow() with no groups, which removes the rows of the
    // one before. The events travel with the groups because the groups' items point into them.
    listModel_->follow(items_.empty() ? std::vector<ActivityDisplayGroup>{}
                                      : displayGroups(items_, grouping_, sorting_, context_),
                       state_.events, context_);
    rebuildDetail();
}

// Builds the panel afresh after each click, close and change of the list, so it never has to be
// patched. If the selected id is not among the items, the panel closes.
void ActivityLogView::rebuildDetail() {
    // The highlighted row follows the page's selection, never the list's own.
    list_->clearSelection();
    const ActivityItem* selected = selectedActivityItem(items_, selectedItemID_);
    if (selected) {
        const QModelIndex row = listModel_->indexOf(selected->id());
        if (row.isValid()) {
            // The list's NoSelection mode stops only selection by the user; going through the
            // selection model still works and gives the delegate its selected state.
            list_->selectionModel()->select(row, QItemSelectionModel::Select);
            // A new selection is brought to the middle once; a later change of the history
            // leaves the scroll where the person put it.
            if (scrolledTo_ != selected->id()) list_->scrollTo(row, QAbstractItemView::PositionAtCenter);
        }
    }
    // Remembers what was last centred. While the same entry stays open a new history does not
    // scroll, but closing it clears this value, so opening it again centres it again.
    scrolledTo_ = selected ? std::optional<Uuid>(selected->id()) : std::nullopt;
    // Before the old panel goes, so a closing panel leaves as it was seen; the panel comes and
    // goes with the window's selection animation.
    kit::revealPanel(detail_, selected != nullptr, kit::selectionMotion(kit::kitEnvironment(this).reduceMotion));
    QLayout* holder = detail_->layout();
    // takeAt() hands over the layout item, and deleting that item does not delete its widget, so
    // the two are released separately. The widget goes through deleteLater() because it may still
    // be in use by an event being delivered. A null item ends the loop.
    while (QLayoutItem* old = holder->takeAt(0)) {
        if (old->widget()) old->widget()->deleteLater();
        delete old;
    }
    if (!selected) return;

    // The panel is a column of three parts: a scroll area, a divider and a row with the Done
    // button. Within the scroll area the header, the sections and the verification text stand side
    // by side. Widgets made here without a parent get one when they are added to a layout or set
    // into the scroll area.
    auto* panelContent = new QWidget;
    auto* panelColumn = new QVBoxLayout(panelContent);
    panelColumn->setContentsMargins(0, 0, 0, 0);
    panelColumn->setSpacing(12);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    blendScrolling(scroll);
    scroll->setMinimumHeight(96);
    scroll->setMaximumHeight(190);
    // It takes focus to scroll by keyboard, so a screen reader announces it.
    scroll->setAccessibleName(ActivityViewText::tr("Activity details"));
    setIdentifier(*scroll, "hushwarden.activity-detail.scroll");
    auto* body = new QWidget;
    auto* bodyRow = new QHBoxLayout(body);
    bodyRow->setContentsMargins(0, 0, 0, 0);
    bodyRow->setSpacing(24);
    auto* headerColumn = new QVBoxLayout;
    headerColumn->setSpacing(5);
    auto* caption = new PlainLabel(ActivityViewText::tr("Activity"));
    caption->setSecondary(true);
    caption->setPointSizeDelta(-1, true);
    auto* summary = new PlainLabel(activitySummary(*selected, context_));
    summary->setPointSizeDelta(3, true);
    setIdentifier(*summary, "hushwarden.activity-detail.summary");
    auto* when = new PlainLabel(longDateTimeText(selected->event().timestamp().date(), context_));
    when->setSecondary(true);
    when->setPointSizeDelta(-1);
    headerColumn->addWidget(caption);
    headerColumn->addWidget(summary);
    headerColumn->addWidget(when);
    headerColumn->addStretch();
    auto* headerHost = new QWidget;
    headerHost->setLayout(headerColumn);
    headerHost->setMinimumWidth(270);
    bodyRow->addWidget(headerHost, 1, Qt::AlignTop);

    auto* sectionsColumn = new QVBoxLayout;
    sectionsColumn->setSpacing(10);
    for (const ActivityDetailSection& section : activityDetailSections(*selected, context_)) {
        auto* sectionHost = new QWidget;
        setIdentifier(*sectionHost, section.identifier);
        sectionHost->setAccessibleName(section.accessibleLabel());
        auto* sectionColumn = new QVBoxLayout(sectionHost);
        sectionColumn->setContentsMargins(0, 0, 0, 0);
        sectionColumn->setSpacing(4);
        auto* title = new PlainLabel(section.title);
        title->setSecondary(true);
        title->setPointSizeDelta(-1, true);
        sectionColumn->addWidget(title);
        // Counted by index because each line's identifier is made from its position in the
        // section.
        for (std::size_t i = 0; i < section.lines.size(); ++i) {
            auto* line = new PlainLabel(section.lines[i]);
            if (section.monospaced) line->setMonospaced();
            line->setPointSizeDelta(-1);
            line->setSelectable();
            line->setAccessibleName(section.lines[i]);
            setIdentifier(*line, section.lineIdentifier(i));
            sectionColumn->addWidget(line);
        }
        sectionsColumn->addWidget(sectionHost);
    }
    sectionsColumn->addStretch();
    // The header and the sections both have a stretch of 1 and share the spare width, while the
    // verification text has 0 and keeps to its own width of at least 170.
    bodyRow->addLayout(sectionsColumn, 1);
    auto* verification = new PlainLabel(activityVerificationText(state_.retentionStatus, state_.verifiedAt, context_));
    verification->setSecondary(true);
    verification->setPointSizeDelta(-1);
    verification->setAlignment(Qt::AlignRight | Qt::AlignTop);
    verification->setMinimumWidth(170);
    bodyRow->addWidget(verification, 0, Qt::AlignTop);
    scroll->setWidget(body);
    panelColumn->addWidget(scroll);
    panelColumn->addWidget(divider());
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    auto* done = kit::makeButton(ActivityViewText::tr("Done"), kit::ButtonRole::secondary);
    setIdentifier(*done, "hushwarden.activity-detail.close");
    connect(done, &QAbstractButton::clicked, this, [this] {
        // The selection is cleared at once but the rebuild waits for the event loop, because the
        // button sits inside the panel the rebuild takes apart. An Escape in between finds no
        // selection and does nothing.
        selectedItemID_.reset();
        QMetaObject::invokeMethod(this, [this] { rebuildDetail(); }, Qt::QueuedConnection);
    });
    bottom->addWidget(done);
    panelColumn->addLayout(bottom);
    auto* panel = new kit::BottomSlideUpPanel(panelContent);
    setIdentifier(*panel, "hushwarden.activity-detail.panel");
    panel->setMaximumHeight(300);
    holder->addWidget(panel);
}

// ---------------------------------------------------------------------------------

ActivityTab::ActivityTab(ActivityPageModel& model, AppearancePreferences& preferences, PageContext context,
                         QWidget* parent)
    : QWidget(parent),
      model_(model),
      preferences_(preferences),
      grouping_(storedActivityGrouping(preferences.string(ActivityPreferenceKeys::grouping))),
      sorting_(storedActivitySorting(preferences.string(ActivityPreferenceKeys::sorting))) {
    installPageCanvas(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The toolbar lies on its band across the page.
    auto* toolbarHost = new kit::ToolbarBand;
    toolbarHost->setObjectName(QStringLiteral("hushwarden.toolbar.activity"));
    auto* toolbar = new QHBoxLayout(toolbarHost);
    toolbar->setContentsMargins(18, 10, 18, 10);
    toolbar->setSpacing(10);
    toolbar->addStretch();

    organize_ = kit::makeToolButton("arrow.up.arrow.down.circle", ActivityViewText::tr("Organize activity"));
    organize_->setFixedSize(28, 28);
    organize_->setPopupMode(QToolButton::InstantPopup);
    organize_->setToolTip(ActivityViewText::tr("Group and sort activity"));
    setIdentifier(*organize_, "hushwarden.toolbar.activity.organize");
    auto* menu = new QMenu(organize_);
    menu->addSection(ActivityViewText::tr("Group By"));
    // An action group is exclusive by default, so choosing one entry unticks the one before. The
    // sorting entries have a group of their own, which keeps the two choices independent.
    auto* groupingActions = new QActionGroup(menu);
    for (ActivityGrouping option : allActivityGroupings) {
        QAction* action = menu->addAction(title(option));
        // The length is passed along with the data, so the conversion does not depend on a
        // terminating zero.
        action->setObjectName(QString::fromUtf8(rawValue(option).data(), static_cast<int>(rawValue(option).size())));
        action->setCheckable(true);
        action->setChecked(option == grouping_);
        groupingActions->addAction(action);
        // The option is captured by value since the loop variable ends with each pass. page_ is
        // not set yet at this point; it is read through this only when the action is triggered,
        // after the constructor has created the page.
        connect(action, &QAction::triggered, this, [this, option] {
            grouping_ = option;
            preferences_.setString(ActivityPreferenceKeys::grouping, rawValue(option));
            page_->setOrganization(grouping_, sorting_);
        });
    }
    menu->addSection(ActivityViewText::tr("Sort By"));
    auto* sortingActions = new QActionGroup(menu);
    for (ActivitySorting option : allActivitySortings) {
        QAction* action = menu->addAction(title(option));
        action->setObjectName(QString::fromUtf8(rawValue(option).data(), static_cast<int>(rawValue(option).size())));
        action->setCheckable(true);
        action->setChecked(option == sorting_);
        sortingActions->addAction(action);
        connect(action, &QAction::triggered, this, [this, option] {
            sorting_ = option;
            preferences_.setString(ActivityPreferenceKeys::sorting, rawValue(option));
            page_->setOrganization(grouping_, sorting_);
        });
    }
    organize_->setMenu(menu);
    toolbar->addWidget(organize_);
    // Captures by reference, which holds because it is called only within this constructor, while
    // the toolbar pointer is still in scope. The text serves twice in the call, and the buttons
    // appear in the order they are made.
    auto button = [&](const char* symbol, const QString& text, const char* identifier) {
        auto* b = kit::makeToolButton(symbol, text, nullptr, text);
        setIdentifier(*b, identifier);
        toolbar->addWidget(b);
        return b;
    };
    refresh_ = button("arrow.clockwise", ActivityViewText::tr("Refresh"), "hushwarden.toolbar.activity.refresh");
    lock_ = button("lock.fill", ActivityViewText::tr("Lock"), "hushwarden.toolbar.activity.lock");
    column->addWidget(toolbarHost);
    column->addWidget(divider());

    // The callback turns the page's single request into one of two model calls: a state panel that
    // asks for the full unlock reaches requestActivityUnlock(), any other goes straight to
    // unlockActivity(). The context is moved from here, so it must not be used below.
    page_ = new ActivityLogView(
        model_,
        [this](bool full) {
            if (full) {
                model_.requestActivityUnlock();
            } else {
                model_.unlockActivity();
            }
        },
        grouping_, sorting_, std::move(context));
    column->addWidget(page_, 1);

    connect(refresh_, &QToolButton::clicked, this, [this] { model_.unlockActivity(); });
    connect(lock_, &QToolButton::clicked, this, [this] { model_.lockActivity(); });
    // Unlike the page's own connection this one is not queued: it deletes no widgets and only
    // switches buttons, so it can run inside the signal. The toolbar may therefore change a moment
    // before the page does.
    connect(&model_, &ActivityPageModel::activityStateChanged, this, [this] { updateToolbar(); });
    updateToolbar();
}

// Reads the state from the model and not from the page, whose copy is updated later through the
// queued rebuild. The organize button stays visible but disabled, while the other two disappear.
void ActivityTab::updateToolbar() {
    const bool unlocked = model_.activityState().kind == ActivityPageState::Kind::unlocked;
    organize_->setEnabled(unlocked);
    // Refreshing or locking a history that is not open means nothing: those two are offered
    // only while it is, and the page itself offers the unlock and retry buttons otherwise.
    refresh_->setEnabled(unlocked);
    lock_->setEnabled(unlocked);
    refresh_->setVisible(unlocked);
    lock_->setVisible(unlocked);
}

}  // namespace hushwarden

// Renders every control and surface of the kit in each of its states, and the stock widgets
// under the kit's style, in the light and the dark scheme, to PNG files:
// hushwarden-kit-gallery [output folder]. Runs offscreen. HUSHWARDEN_GALLERY_ICON_THEME names a
// desktop icon theme to draw the symbols from.
#include <QAbstractItemView>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QEnterEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
#include <cstdio>
#include <functional>
#include <memory>

#include "app/components/ActionButton.h"
#include "app/components/BusyIndicator.h"
#include "app/components/GlassSegmentedControl.h"
#include "app/components/KitStyle.h"
#include "app/components/KitSymbols.h"
#include "app/components/NavigationTabs.h"
#include "app/components/Panels.h"
#include "app/components/StyledInput.h"
#include "app/components/StyledToggle.h"
#include "app/components/Surfaces.h"
#include "app/components/testing/KitHeadless.h"

using namespace hushwarden::kit;

namespace {

// The base environment of a whole run over one scheme. Fields not set here keep the defaults of
// KitEnvironment; the columns for reduced transparency, higher contrast or reduced motion change
// copies of it, so this one stays the same from page to page.
KitEnvironment environmentFor(Scheme scheme) {
    KitEnvironment env;
    env.scheme = scheme;
    // The default accent made readable for each scheme, as the appearance services compute it.
    env.readableAccent = scheme == Scheme::dark ? QColor(0xB4, 0xAC, 0xF9) : QColor(0x72, 0x64, 0xDF);
    return env;
}

// The colour is worked out once, from the environment `parent` has at this moment, so the parent
// must carry its environment before captions are made; Page sets it first thing in its
// constructor. A later change of environment does not recolour the label.
QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(kitFont(TextStyle::caption, QFont::Normal));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, SystemColors::secondaryText(kitEnvironment(parent)));
    label->setPalette(palette);
    return label;
}

// Puts a kit control in its hover state without a real pointer. sendEvent delivers at once and
// takes no ownership, so the event may live on the stack. Stock widgets go through underPointer()
// instead.
void hover(QWidget* widget) {
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(widget, &enter);
}

// A cell holding one control, with its own environment (for the reduce-transparency columns).
// `room` keeps the control's shadow inside the cell, which clips what its children draw.
QWidget* cell(QWidget* page, QWidget* control, const KitEnvironment& env, int room = 26) {
    // The holder carries the environment, not the control, so neighbouring cells of a page can
    // differ while the page's own environment stays untouched. The holder becomes the parent of
    // the control and deletes it with the page, so controls must come from `new` and each cell
    // needs one of its own.
    auto* holder = new QWidget(page);
    setKitEnvironment(holder, env);
    auto* layout = new QHBoxLayout(holder);
    // The top gets half the room of the other sides: the default 26 gives 26 left, 13 above, 26
    // right and 26 below.
    layout->setContentsMargins(room, room / 2, room, room);
    control->setParent(holder);
    // Without an alignment the layout would stretch the control over the whole cell, and a grid
    // column as wide as its widest cell would then distort the narrower controls in it.
    layout->addWidget(control, 0, Qt::AlignLeft | Qt::AlignVCenter);
    return holder;
}

// A page: the canvas behind a grid with captions along the top and the left.
struct Page {
    // Owns the whole page: canvas, grid, captions and cells are children of this widget and go
    // when the Page does.
    std::unique_ptr<QWidget> widget;
    // Belongs to `widget`, which deletes it; builders use it directly where put() is not enough,
    // as for a cell over several columns or another change of environment.
    QGridLayout* grid;
    KitEnvironment env;

    // The environment goes onto the widget before anything is added, since captions read it when
    // they are made. The canvas is deliberately not in the grid: it lies behind the cells and gets
    // its size in save(), once the size of the page is known.
    explicit Page(const KitEnvironment& environment) : widget(std::make_unique<QWidget>()), env(environment) {
        setKitEnvironment(widget.get(), env);
        widget->setPalette(kitPalette(env));
        auto* canvas = new CanvasBackground(widget.get());
        canvas->lower();
        grid = new QGridLayout(widget.get());
        grid->setContentsMargins(28, 24, 28, 28);
        grid->setHorizontalSpacing(18);
        grid->setVerticalSpacing(12);
    }
    // Row 0 and column 0 are kept for captions, so titles[0] stands over column 1 and builders
    // number their cells from 1. An empty title still places a label, which is how pages without
    // column names pass {"", ""}.
    void columns(const QStringList& titles) {
        for (int i = 0; i < titles.size(); ++i) grid->addWidget(caption(titles[i], widget.get()), 0, i + 1);
    }
    void rowTitle(int row, const QString& title) { grid->addWidget(caption(title, widget.get()), row, 0); }
    // Only the transparency setting is changed, on a copy, and it is always overwritten by the
    // argument. Cells that need increased contrast or reduced motion have to be built with cell()
    // and added to the grid by hand.
    void put(int row, int column, QWidget* control, bool reduceTransparency = false, int room = 26) {
        KitEnvironment e = env;
        e.reduceTransparency = reduceTransparency;
        grid->addWidget(cell(widget.get(), control, e, room), row, column);
    }
    // Call once, after the builder has filled the grid. The order matters: the layout settles the
    // size, the canvas is stretched to it, pending events are handled, and only then are running
    // animations ended and the picture taken. Returns false when the image cannot be written.
    bool save(const QString& path) {
        widget->adjustSize();
        widget->show();
        // The surfaces page holds further canvases inside its cells. findChild prefers a direct
        // child over deeper ones, so this still finds the canvas made in the constructor.
        widget->findChild<CanvasBackground*>()->setGeometry(widget->rect());
        QCoreApplication::processEvents();
        // Animations started while laying out end at once in a picture.
        for (Animator* a : widget->findChildren<Animator*>()) a->finish();
        return widget->grab().save(path);
    }
};

StyledButton* button(ActionButtonStyle::Role role, bool compact, ActionButtonStyle::Form form, const QString& text) {
    return new StyledButton(role, compact, form, text);
}

// Four roles in two shapes fill rows 1 to 8: rounded Primary is row 1, its compact pill row 2,
// rounded Accented row 3, and so on to the Delete pill in row 8. Each cell gets a new button,
// since a widget can sit in one place only.
void buttonsPage(Page& page) {
    page.columns({"at rest", "hover", "pressed", "disabled", "reduce transparency", "reduce transparency, hover"});
    const std::pair<ActionButtonStyle::Role, const char*> roles[] = {
        {ActionButtonStyle::Role::primary, "Primary"},
        {ActionButtonStyle::Role::accented, "Accented"},
        {ActionButtonStyle::Role::secondary, "Secondary"},
        {ActionButtonStyle::Role::destructive, "Delete"}};
    int row = 1;
    for (const auto& [role, name] : roles) {
        // Size and shape are paired rather than crossed: rounded rectangles come at the regular
        // size and pills at the compact one, so the other two combinations are not pictured.
        for (const auto& [compact, form] : {std::pair{false, ActionButtonStyle::Form::roundedRectangle},
                                            std::pair{true, ActionButtonStyle::Form::pill}}) {
            page.rowTitle(row, QString::fromLatin1(name) + (compact ? " compact pill" : " rounded"));
            const QString label = QString::fromLatin1(name);
            page.put(row, 1, button(role, compact, form, label));
            auto* hovered = button(role, compact, form, label);
            page.put(row, 2, hovered);
            hover(hovered);
            auto* pressed = button(role, compact, form, label);
            page.put(row, 3, pressed);
            // A press happens with the pointer over the button, so the hover state is set first
            // and the press is laid on top of it.
            hover(pressed);
            pressed->setDown(true);
            auto* disabled = button(role, compact, form, label);
            disabled->setEnabled(false);
            page.put(row, 4, disabled);
            page.put(row, 5, button(role, compact, form, label), true);
            auto* rtHover = button(role, compact, form, label);
            page.put(row, 6, rtHover, true);
            hover(rtHover);
            ++row;
        }
    }
}

StyledToggle* toggle(const QString& label, bool on, bool enabled) {
    auto* t = new StyledToggle(label);
    t->setChecked(on);
    t->setEnabled(enabled);
    return t;
}

// The text goes into the inner field, which the kit control exposes through field(); an empty text
// leaves the field as it was made, to show its empty look.
StyledInput* input(const QString& text, bool focused) {
    auto* i = new StyledInput("Search variables", "magnifyingglass", 240, "Search", "variables-search");
    i->field()->setText(text);
    // The focused look is asked for directly instead of by keyboard focus: the controls page shows
    // two focused inputs side by side, and a window has one focus widget at a time.
    if (focused) i->setFocused(true);
    return i;
}

// The captions serve two kinds of row: for toggles columns 1 and 2 read as off and on, for inputs
// as empty and with text. The inputs fill just these two columns, and the other cells of their
// rows stay free.
void controlsPage(Page& page) {
    page.columns({"off / empty", "on / text", "disabled off", "disabled on", "reduce transparency off",
                  "reduce transparency on"});
    page.rowTitle(1, "StyledToggle");
    page.put(1, 1, toggle("Open at login", false, true));
    page.put(1, 2, toggle("Open at login", true, true));
    page.put(1, 3, toggle("Open at login", false, false));
    page.put(1, 4, toggle("Open at login", true, false));
    page.put(1, 5, toggle("Open at login", false, true), true);
    page.put(1, 6, toggle("Open at login", true, true), true);
    page.rowTitle(2, "switch only");
    // An empty label leaves the switch on its own.
    page.put(2, 1, toggle("", false, true));
    page.put(2, 2, toggle("", true, true));

    page.rowTitle(3, "StyledInput");
    page.put(3, 1, input("", false));
    page.put(3, 2, input("GITHUB_TOKEN", false));
    page.rowTitle(4, "StyledInput focused");
    page.put(4, 1, input("", true));
    page.put(4, 2, input("A_VERY_LONG_VARIABLE_NAME_THAT_SCROLLS_INSIDE", true));
}

// A negative `hovered` or `disabled` means no such tab, as in tabBar(0, -1, -1). `selected` has no
// such case and has to be an index from 0 to 3.
NavigationTabBar* tabBar(int selected, int hovered, int disabled) {
    auto* bar = new NavigationTabBar;
    const char* titles[] = {"Variables", "Activity", "Terminals", "Settings"};
    for (const char* title : titles) bar->addTab(title, QString::fromLatin1(title).toLower());
    if (disabled >= 0) bar->tab(disabled)->setEnabled(false);
    // Comes after the disabling, so tabBar(2, -1, 2) selects Terminals while that tab is already
    // disabled, which is the state its row on the navigation page is about.
    bar->setSelectedIndex(selected, false);
    if (hovered >= 0) hover(bar->tab(hovered));
    return bar;
}

// Options serve as their own label and accessibility name, and in lower case as identifier, so
// they must differ from one another. `selection` need not be one of the options: the navigation
// page passes "None" to show a control with nothing selected.
GlassSegmentedControl* segmented(const QStringList& options, const QString& selection, SegmentedControlSize size,
                                 const QStringList& disabled = {}) {
    GlassSegmentedControl::Configuration c;
    c.options = options;
    c.selection = selection;
    c.size = size;
    c.groupLabel = "Appearance";
    // The list is captured by value because the control keeps this function after segmented() has
    // returned, when the argument, often a temporary, is gone.
    c.isEnabled = [disabled](const QString& o) { return !disabled.contains(o); };
    c.accessibilityLabel = [](const QString& o) { return o; };
    c.accessibilityIdentifier = [](const QString& o) { return o.toLower(); };
    // Does nothing, as no one operates the control in a picture; it is set so that the callback is
    // not an empty std::function.
    c.onSelect = [](const QString&) {};
    c.label = [](const QString& o) { return o; };
    return new GlassSegmentedControl(c);
}

void navigationPage(Page& page) {
    page.columns({"", ""});
    page.rowTitle(1, "tabs: selected, hover, disabled");
    // A tab bar is wider than a segment cell, so it spans columns 1 and 2. put() fills a single
    // column, hence the direct use of the grid.
    page.grid->addWidget(cell(page.widget.get(), tabBar(0, 1, 3), page.env), 1, 1, 1, 2);
    page.rowTitle(2, "selected tab disabled");
    page.grid->addWidget(cell(page.widget.get(), tabBar(2, -1, 2), page.env), 2, 1, 1, 2);
    page.rowTitle(3, "compact: selected, hover");
    auto* compact = segmented({"Dark", "Light", "System"}, "Light", SegmentedControlSize::compact);
    page.put(3, 1, compact);
    // The segment is looked up by its option text, so this must match one of the options given
    // above.
    hover(compact->segment("System"));
    page.put(3, 2, segmented({"Dark", "Light", "System"}, "Dark", SegmentedControlSize::compact), true);
    page.rowTitle(4, "wide: disabled, long labels");
    // Both cells of this row disable the same option. On the left the selection is on the other,
    // enabled segment; on the right the disabled segment is itself the selected one.
    page.put(4, 1, segmented({"Confirm each release", "While computer is unlocked"}, "Confirm each release",
                             SegmentedControlSize::wide, {"While computer is unlocked"}));
    page.put(4, 2, segmented({"Confirm each release", "While computer is unlocked"}, "While computer is unlocked",
                             SegmentedControlSize::wide, {"While computer is unlocked"}));
    page.rowTitle(5, "no selection; truncation");
    // "None" is not among the options, so no segment matches the selection.
    page.put(5, 1, segmented({"Dark", "Light", "System"}, "None", SegmentedControlSize::compact));
    page.put(5, 2, segmented({"Extraordinarily", "Light"}, "Extraordinarily", SegmentedControlSize::compact));
}

// Three rows of 40 with two gaps of 2 and margins of 8 need 140 of the 150 height, so the fixed
// size holds them without squeezing. With `selectedRow` the middle row gets the selection.
QWidget* listRows(bool selectedRow) {
    auto* list = new GlassListSurface;
    list->setFixedSize(300, 150);
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(2);
    for (int i = 0; i < 3; ++i) {
        auto* row = new QWidget(list);
        row->setFixedHeight(40);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 0, 12, 0);
        if (selectedRow && i == 1) {
            auto* selection = new SelectionSurface(row);
            // Placed by hand, outside the row's layout, so that it lies under the text instead of
            // beside it. The width is the list's 300 less its two margins of 8, which is 284; a
            // change of the list's width or margins has to be made here too.
            selection->setGeometry(0, 0, 284, 40);
            selection->lower();
        }
        auto* text = new QLabel(row);
        text->setTextFormat(Qt::PlainText);
        text->setText(QStringLiteral("API_TOKEN_%1").arg(i + 1));
        rowLayout->addWidget(text);
        layout->addWidget(row);
    }
    return list;
}

// The text colour is computed here, before the plate has a parent to take an environment from. So
// `env` must equal the environment of the cell the plate is put in, or text and surface would be
// drawn for different settings.
QWidget* statusPlate(const QColor& color, const KitEnvironment& env) {
    auto* plate = new AdaptiveStatusSurface(color, 0.12, 10);
    auto* layout = new QHBoxLayout(plate);
    layout->setContentsMargins(12, 8, 12, 8);
    auto* text = new QLabel("Development preview: values live in memory only.", plate);
    text->setTextFormat(Qt::PlainText);
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, adaptiveStatusForeground(env, color));
    text->setPalette(palette);
    layout->addWidget(text);
    return plate;
}

void surfacesPage(Page& page) {
    page.columns({"normal", "reduce transparency", "increased contrast"});
    page.rowTitle(1, "glass list + selection");
    page.put(1, 1, listRows(true), false, 34);
    page.put(1, 2, listRows(true), true, 34);
    page.rowTitle(2, "adaptive status");
    const QColor accent = page.env.accent;
    page.put(2, 1, statusPlate(accent, page.env));
    // The same settings that put() derives for its cell when its flag is true; they are needed
    // here as well because the plate computes its text colour beforehand.
    KitEnvironment rt = page.env;
    rt.reduceTransparency = true;
    page.put(2, 2, statusPlate(accent, rt), true);
    KitEnvironment contrast = page.env;
    contrast.increasedContrast = true;
    // put() can vary transparency only, so the cell with increased contrast is made directly. The
    // contrast goes in twice, once for the text colour and once for the surface.
    auto* c = cell(page.widget.get(), statusPlate(accent, contrast), contrast);
    page.grid->addWidget(c, 2, 3);
    page.rowTitle(3, "canvas");
    auto* canvas = new CanvasBackground;
    canvas->setFixedSize(300, 160);
    page.put(3, 1, canvas);
    auto* rtCanvas = new CanvasBackground;
    rtCanvas->setFixedSize(300, 160);
    page.put(3, 2, rtCanvas, true);
    auto* backdrop = new WindowBackdrop;
    backdrop->setFixedSize(300, 160);
    page.put(3, 3, backdrop);
    page.rowTitle(4, "toolbar band on the canvas");
    // A function rather than one widget, since each of the two cells needs its own canvas. The
    // band covers the top 52 of 90, which leaves a strip of 38 of plain canvas below it to compare
    // with.
    const auto band = [] {
        auto* canvasUnder = new CanvasBackground;
        canvasUnder->setFixedSize(300, 90);
        auto* toolbar = new ToolbarBand(canvasUnder);
        toolbar->setGeometry(0, 0, 300, 52);
        return canvasUnder;
    };
    page.put(4, 1, band());
    page.put(4, 2, band(), true);
}

// Every symbol of the table with its name, in the secondary text colour, as the pages show
// them beside text.
class SymbolSheet final : public QWidget {
public:
    SymbolSheet() {
        // Rounds up, so that a last row that is only partly filled still gets its height: 8
        // symbols take (8 + 3) / 4 = 2 rows, 9 symbols take 12 / 4 = 3.
        const int rows = (int(symbolIconNames().size()) + kColumns - 1) / kColumns;
        setFixedSize(kColumns * kCell.width(), rows * kCell.height());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Read on each paint rather than in the constructor, because the sheet is made without a
        // parent and gets its environment from the cell it is put in later.
        const KitEnvironment env = kitEnvironment(this);
        QPainter p(this);
        p.setFont(kitFont(TextStyle::caption, QFont::Normal));
        int i = 0;
        for (const SymbolIconName& row : symbolIconNames()) {
            // Fills row by row: symbol 5 falls in column 1 of row 1, so its corner is (250, 36).
            // The symbol, 24 high and 6 down, is centred in the cell's 36; the name starts 8 after
            // it and ends 4 before the next cell.
            const QPoint corner((i % kColumns) * kCell.width(), (i / kColumns) * kCell.height());
            paintSymbol(p, row.symbol, QRectF(corner.x() + 4, corner.y() + 6, 24, 24), SystemColors::secondaryText(env));
            p.setPen(SystemColors::primaryText(env));
            // The name is passed with its length, so it need not end in a null character.
            p.drawText(QRect(corner.x() + 36, corner.y(), kCell.width() - 40, 36), Qt::AlignVCenter | Qt::AlignLeft,
                       QString::fromLatin1(row.symbol.data(), qsizetype(row.symbol.size())));
            ++i;
        }
    }

private:
    static constexpr int kColumns = 4;
    static constexpr QSize kCell{250, 36};
};

// A few symbols at the sizes the pages use, in one kit colour.
QWidget* symbolRow(const QColor& color) {
    // Six symbols at three sizes each give 18 marks in one line. The caller passes a finished
    // colour, worked out from the page's environment, since the row has no parent yet.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    for (const char* symbol : {"eye.fill", "clock", "list.bullet.rectangle", "exclamationmark.triangle.fill",
                               "checkmark.circle.fill", "lock.fill"}) {
        for (const int side : {14, 18, 28}) {
            auto* mark = new SymbolMark(symbol, side, row);
            mark->setColor(color);
            layout->addWidget(mark, 0, Qt::AlignVCenter);
        }
    }
    return row;
}

void symbolsPage(Page& page) {
    page.columns({"symbols"});
    page.rowTitle(1, "secondary");
    page.put(1, 1, symbolRow(SystemColors::secondaryText(page.env)));
    page.rowTitle(2, "accent");
    page.put(2, 1, symbolRow(page.env.readable()));
    page.rowTitle(3, "orange");
    page.put(3, 1, symbolRow(SystemColors::orange(page.env)));
    page.rowTitle(4, "red");
    page.put(4, 1, symbolRow(SystemColors::red(page.env)));
    page.rowTitle(5, "every symbol");
    // Unlike the rows above it takes no colour: the sheet finds its own when it paints.
    page.put(5, 1, new SymbolSheet);
}

// A label with a leading symbol, as the settings and sheets show their notes.
QLabel* noteWithSymbol(const char* symbol, const QString& text, const QColor& color) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFixedWidth(280);
    setLeadingSymbol(*label, symbol);
    // Wrapped text has a height that depends on the width, so the height is measured last, with
    // the text, the width of 280 and the symbol in place. Changing one of these afterwards would
    // leave the note with the wrong height.
    label->setFixedHeight(label->heightForWidth(280));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QWidget* toolbar(bool enabled) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    for (const auto& [symbol, name] : {std::pair{"plus", "Add"}, std::pair{"minus", "Remove"},
                                        std::pair{"arrow.clockwise", "Refresh"},
                                        std::pair{"arrow.up.arrow.down.circle", "Organize"}}) {
        QToolButton* button = makeToolButton(symbol, QString::fromLatin1(name), row);
        button->setEnabled(enabled);
        layout->addWidget(button);
    }
    // Stays outside the loop and so keeps its enabled state in both toolbars. It also passes a
    // text as the last argument, which the four buttons above leave out.
    layout->addWidget(makeToolButton("lock.fill", QStringLiteral("Lock"), row, QStringLiteral("Lock")));
    return row;
}

void busyPage(Page& page) {
    page.columns({"turning", "reduce motion"});
    // Makes the control twice, once for each column, as one widget cannot be in two cells. The
    // second cell is built directly because put() has no setting for motion.
    const auto both = [&](int row, const char* title, const std::function<QWidget*()>& make) {
        page.rowTitle(row, title);
        page.put(row, 1, make());
        KitEnvironment still = page.env;
        still.reduceMotion = true;
        page.grid->addWidget(cell(page.widget.get(), make(), still), row, 2);
    };
    both(1, "small", [] { return new BusyIndicator(BusyIndicator::Size::small); });
    both(2, "regular", [] { return new BusyIndicator(BusyIndicator::Size::regular); });
    // Disabled as well as busy, while the secondary button below is busy but still enabled, so the
    // two rows show both ways.
    both(3, "busy primary button", [] {
        StyledButton* b = makeButton(QStringLiteral("Saving…"), ButtonRole::primary);
        b->setEnabled(false);
        b->setBusy(true);
        return b;
    });
    both(4, "busy secondary button", [] {
        StyledButton* b = makeButton(QStringLiteral("Checking…"), ButtonRole::secondary);
        b->setBusy(true);
        return b;
    });
    page.rowTitle(5, "button with symbol");
    auto* add = makeButton(QStringLiteral("Add Variable"), ButtonRole::primary, true);
    add->setSymbol("plus");
    page.put(5, 1, add);
    auto* import = makeButton(QStringLiteral("Import .env"), ButtonRole::secondary, true);
    import->setSymbol("tray.and.arrow.down");
    page.put(5, 2, import);
    page.rowTitle(6, "toolbar buttons");
    page.put(6, 1, toolbar(true));
    page.put(6, 2, toolbar(false));
    page.rowTitle(7, "notes with symbols");
    page.put(7, 1, noteWithSymbol("exclamationmark.triangle.fill",
                                  QStringLiteral("The login item is registered, but the system will not launch it until you approve it."),
                                  SystemColors::orange(page.env)));
    page.put(7, 2, noteWithSymbol("checkmark", QStringLiteral("zsh integration installed"), SystemColors::secondaryText(page.env)));
}

QWidget* actionsRow() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new StyledButton(ActionButtonStyle::Role::primary, true, ActionButtonStyle::Form::pill, "Unlock"));
    layout->addWidget(new StyledButton(ActionButtonStyle::Role::secondary, true, ActionButtonStyle::Form::pill, "Later"));
    return row;
}

QLabel* description(const QString& text) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    return label;
}

// Cards and plates here hold wrapped text. For the cards and the plate the width is fixed first
// and the height is then measured for that width; taken the other way round the height would
// belong to another line break.
void panelsPage(Page& page) {
    page.columns({"", ""});
    const std::tuple<StatePresentationTone, const char*, const char*> tones[] = {
        {StatePresentationTone::accent, "lock", "Activity history is locked"},
        {StatePresentationTone::warning, "exclamationmark.triangle", "The activity log needs attention"},
        {StatePresentationTone::neutral, "tray", "No variables yet"}};
    int row = 1;
    for (const auto& [tone, symbol, title] : tones) {
        // The three cards form one group, so only the first of them carries a row title.
        page.rowTitle(row, row == 1 ? "standalone" : "");
        auto* card = new StatePresentation(title, symbol, tone, StatePresentationStyle::standalone,
                                           description("Unlock with your login password to read the "
                                                       "encrypted history of releases and changes."),
                                           actionsRow());
        card->setFixedWidth(520);
        card->setFixedHeight(card->heightForWidth(520));
        page.put(row, 1, card, false, 30);
        ++row;
    }
    // The loop has left `row` at 4, after the cards in rows 1 to 3. The put() below uses row 4 and
    // moves on, so the slide-up panels come in row 5.
    page.rowTitle(row, "inset, on a glass list");
    auto* plate = new GlassListSurface;
    auto* plateLayout = new QVBoxLayout(plate);
    plateLayout->setContentsMargins(0, 0, 0, 0);
    plateLayout->addWidget(new StatePresentation("Nothing released yet", "terminal", StatePresentationTone::neutral,
                                                 StatePresentationStyle::inset,
                                                 description("Shells opened by approved terminals show up here."),
                                                 nullptr));
    plate->setFixedWidth(520);
    plate->setFixedHeight(plate->heightForWidth(520));
    page.put(row++, 1, plate, false, 30);

    page.rowTitle(row, "bottom slide-up panel; empty");
    auto* content = description("Three variables were imported from .env.");
    content->setFixedWidth(300);
    page.put(row, 1, new BottomSlideUpPanel(content), false, 46);
    // The panel without content, next to the one with it.
    page.put(row, 2, new BottomSlideUpPanel(nullptr), false, 46);
}


// Stock widgets as the kit's style draws them; the pointer and the press are set by hand.
void underPointer(QWidget* widget) {
    // QStyleOption::initFrom reports the mouse-over state from this attribute, so a style draws
    // the widget as hovered with no pointer involved. Setting an attribute does not repaint, hence
    // the update.
    widget->setAttribute(Qt::WA_UnderMouse);
    widget->update();
}

QPushButton* pushButton(const QString& text, bool isDefault = false) {
    auto* button = new QPushButton(text);
    button->setDefault(isDefault);
    return button;
}

// Forty rows are far more than a list 210 high can show, so there is something to scroll. The
// first section takes 260 of the 420 width, and the other two share what is left.
QTreeWidget* listWithHeader() {
    auto* list = new QTreeWidget;
    list->setHeaderLabels({"Name", "Availability", "Changed"});
    list->setRootIsDecorated(false);
    for (int i = 0; i < 40; ++i) {
        list->addTopLevelItem(new QTreeWidgetItem(
            QStringList{QStringLiteral("VARIABLE_%1_WITH_A_LONG_NAME").arg(i, 2, 10, QLatin1Char('0')),
                        i % 3 == 0 ? "Global" : "2 folders", "Today"}));
    }
    list->header()->resizeSection(0, 260);
    // Sets only the arrow in the header. Sorting is not enabled on the list, so the rows stay as
    // inserted, which already agrees with ascending names.
    list->header()->setSortIndicator(0, Qt::AscendingOrder);
    list->header()->setSortIndicatorShown(true);
    list->setFixedSize(420, 210);
    list->verticalScrollBar()->setValue(12);
    return list;
}

// The last put() of each block but the final one takes `row++`: its control still goes into the
// current row, and the next rowTitle() opens a new one. A control added after that call would land
// one row too low.
void stockPage(Page& page) {
    page.columns({"at rest", "hover", "pressed or on", "disabled", "default or other"});
    int row = 1;
    page.rowTitle(row, "push button");
    page.put(row, 1, pushButton("Cancel"));
    auto* hoveredButton = pushButton("Cancel");
    page.put(row, 2, hoveredButton);
    underPointer(hoveredButton);
    auto* pressedButton = pushButton("Cancel");
    // setDown() changes only how the button looks; it emits neither pressed nor clicked.
    pressedButton->setDown(true);
    page.put(row, 3, pressedButton);
    auto* disabledButton = pushButton("Cancel");
    disabledButton->setEnabled(false);
    page.put(row, 4, disabledButton);
    page.put(row++, 5, pushButton("Delete", true));

    page.rowTitle(row, "line edit");
    auto* empty = new QLineEdit;
    empty->setMinimumWidth(180);
    empty->setPlaceholderText("Search variables");
    page.put(row, 1, empty);
    auto* filled = new QLineEdit("STRIPE_SECRET_KEY");
    filled->setMinimumWidth(180);
    page.put(row, 2, filled);
    underPointer(filled);
    // A fixed date instead of today's keeps the picture the same from one day to the next. With
    // the calendar popup on, the field shows a drop-down arrow in place of the spin buttons.
    auto* date = new QDateEdit(QDate(2026, 12, 31));
    date->setCalendarPopup(true);
    page.put(row, 3, date);
    auto* disabledField = new QLineEdit("DATABASE_URL");
    disabledField->setMinimumWidth(180);
    disabledField->setEnabled(false);
    page.put(row++, 4, disabledField);

    page.rowTitle(row, "check box, radio");
    page.put(row, 1, new QCheckBox("Open at login"));
    auto* hoveredBox = new QCheckBox("Open at login");
    page.put(row, 2, hoveredBox);
    underPointer(hoveredBox);
    auto* checked = new QCheckBox("Open at login");
    checked->setChecked(true);
    page.put(row, 3, checked);
    auto* disabledBox = new QCheckBox("Open at login");
    disabledBox->setChecked(true);
    disabledBox->setEnabled(false);
    page.put(row, 4, disabledBox);
    auto* radio = new QRadioButton("Confirm each release");
    radio->setChecked(true);
    page.put(row++, 5, radio);

    page.rowTitle(row, "combo box");
    auto* combo = new QComboBox;
    combo->addItems({"Newest first", "Oldest first"});
    page.put(row, 1, combo);
    auto* hoveredCombo = new QComboBox;
    hoveredCombo->addItems({"Newest first"});
    page.put(row, 2, hoveredCombo);
    underPointer(hoveredCombo);
    auto* disabledCombo = new QComboBox;
    disabledCombo->addItems({"Newest first"});
    disabledCombo->setEnabled(false);
    page.put(row, 4, disabledCombo);
    auto* editable = new QComboBox;
    editable->setEditable(true);
    editable->addItems({"~/projects/api"});
    page.put(row++, 5, editable);

    page.rowTitle(row, "list header, scroll bar");
    auto* list = listWithHeader();
    page.put(row, 1, list);
    // put() fills one column, and a list 420 wide would widen the "at rest" column for the whole
    // page. So the cell just made is fetched and added again over columns 1 to 3; the layout moves
    // a widget it already holds. itemAtPosition() finds it only because the put() before has
    // filled that place.
    page.grid->addWidget(page.grid->itemAtPosition(row, 1)->widget(), row, 1, 1, 3);
}

// A menu as the tray shows it, one entry under the pointer; a message box; a combo box's
// list; a tool tip.
// Each focusable control with keyboard focus, the way Tab leaves it: one small window per
// control (a window holds one focus), tabbed into and pictured, the pictures laid out in a page.
QLabel* tabbedInto(QWidget* control, const KitEnvironment& env) {
    // The window lives on the stack and becomes the control's parent, so it deletes the control on
    // return. `control` must therefore come from `new` and must not be used afterwards; only the
    // picture goes back to the caller.
    QWidget window;
    window.setPalette(kitPalette(env));
    setKitEnvironment(&window, env);
    auto* layout = new QHBoxLayout(&window);
    layout->setContentsMargins(10, 8, 10, 8);
    control->setParent(&window);
    layout->addWidget(control);
    window.show();
    window.activateWindow();
    // The activation may come as an event of the window system: sleep until it has come, a
    // second at most (processEvents given only a time returns at once when nothing is queued).
    QTimer bound;
    bound.setSingleShot(true);
    bound.start(1000);
    // The timer also ends the wait itself: with WaitForMoreEvents the call sleeps until some event
    // comes, and the timeout is one. If the window never becomes active, the loop ends after a
    // second and the picture is taken all the same.
    while (!window.isActiveWindow() && bound.isActive()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    // Showing or activating the window may already have given a control focus, and Tab would then
    // move on from there. With focus cleared, the key press enters the window's tab order afresh.
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    // Sent to the window, whose handling of Tab moves focus to the next control with the reason
    // Tab. Calling setFocus() on the control would give another reason, and controls may draw
    // their focus ring for keyboard focus only.
    QApplication::sendEvent(&window, &tab);
    QCoreApplication::processEvents();
    for (Animator* a : window.findChildren<Animator*>()) a->finish();
    auto* picture = new QLabel;
    picture->setPixmap(window.grab());
    return picture;
}

// The table holds functions, not widgets, because each control is used up by tabbedInto(), which
// deletes it with its window. Controls are made one at a time, when their row is reached.
void focusPage(Page& page) {
    page.columns({"focused by Tab"});
    const std::pair<const char*, std::function<QWidget*()>> controls[] = {
        {"primary button", [] { return button(ActionButtonStyle::Role::primary, false, ActionButtonStyle::Form::roundedRectangle, "Save"); }},
        {"secondary pill", [] { return button(ActionButtonStyle::Role::secondary, true, ActionButtonStyle::Form::pill, "Cancel"); }},
        {"StyledToggle", [] { return toggle("Reveal values", true, true); }},
        {"segmented control", [] { return segmented({"System", "Light", "Dark"}, "Light", SegmentedControlSize::compact); }},
        {"navigation tabs", [] { return tabBar(0, -1, -1); }},
        {"StyledInput", [] { return input("", false); }},
        {"push button", [] { return pushButton("Close", true); }},
        {"check box", [] { return new QCheckBox("Start at login"); }},
        {"line edit", [] { return new QLineEdit("HUSH_TOKEN"); }},
        {"combo box", [] {
             auto* combo = new QComboBox;
             combo->addItems({"Terminal", "Konsole"});
             return combo;
         }},
    };
    int row = 1;
    for (const auto& [name, make] : controls) {
        page.rowTitle(row, QString::fromLatin1(name));
        // What goes into the cell is a flat picture that already has the small window's margins
        // around the control, so a room of 8 is enough.
        page.put(row, 1, tabbedInto(make(), page.env), false, 8);
        ++row;
    }
}

// Menus, message boxes, popups and tool tips are windows of their own and cannot sit in a page's
// grid, so each gets its own file. They take no environment here: the application's appearance
// must have been applied for the scheme before the call. Returns false if one of the saves failed.
bool stockWindowPictures(const QString& folder, const QString& suffix) {
    QMenu menu;
    menu.addAction(QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation), "Protection is on");
    menu.addSeparator();
    QAction* open = menu.addAction("Open Hushwarden");
    menu.addAction("Add Variable…")->setEnabled(false);
    QMenu* more = menu.addMenu("Recent");
    more->addAction("API_TOKEN");
    menu.addSeparator();
    menu.addAction("Quit Hushwarden")->setShortcut(QKeySequence::Quit);
    // popup() and, below, show() return at once; exec() would wait for a person to close the
    // window and the run would stop there.
    menu.popup(QPoint(20, 20));
    menu.setActiveAction(open);
    QCoreApplication::processEvents();
    bool saved = menu.grab().save(folder + "/stock-menu" + suffix);
    menu.hide();

    QMessageBox box(QMessageBox::Warning, "Delete variable", "Delete STRIPE_SECRET_KEY?",
                    QMessageBox::Cancel | QMessageBox::Yes);
    box.setInformativeText("Its value cannot be recovered. Shells opened later no longer receive it.");
    box.setDefaultButton(QMessageBox::Cancel);
    box.show();
    QCoreApplication::processEvents();
    // The save stands left of `&&`, so it runs even if an earlier picture failed, and an earlier
    // failure is still kept in the result.
    saved = box.grab().save(folder + "/stock-message" + suffix) && saved;
    box.hide();

    QComboBox combo;
    combo.addItems({"Newest first", "Oldest first", "By name"});
    combo.setCurrentIndex(1);
    // The combo box has to be on screen before its list can open beside it.
    combo.show();
    combo.showPopup();
    QCoreApplication::processEvents();
    // The view is only the list inside the popup; its window() is the popup itself, so the frame
    // around the list is in the picture as well.
    saved = combo.view()->window()->grab().save(folder + "/stock-combo-popup" + suffix) && saved;
    combo.hidePopup();

    QWidget anchor;
    anchor.show();
    QToolTip::showText(QPoint(40, 40), "Only approved local zsh sessions receive values.", &anchor);
    QCoreApplication::processEvents();
    // Qt gives no access to the tool tip's widget, so it is searched for among the top-level
    // windows by the object name Qt gives it.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == QLatin1String("qtooltip_label")) {
            saved = top->grab().save(folder + "/stock-tooltip" + suffix) && saved;
        }
    }
    QToolTip::hideText();
    return saved;
}

// `env` is passed in because the content has no parent yet to take it from; it has to be the
// environment of the window the scaffold goes into.
QWidget* scaffoldContent(const KitEnvironment& env) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(14);
    auto* name = new StyledInput("Variable name", "key", 320, "Name", "editor-name");
    name->field()->setText("STRIPE_SECRET_KEY");
    layout->addWidget(name);
    layout->addWidget(new StyledToggle("Limit to project folders"));
    auto* note = new AdaptiveStatusSurface(env.accent, 0.08, 10);
    auto* noteLayout = new QHBoxLayout(note);
    noteLayout->setContentsMargins(12, 8, 12, 8);
    auto* text = description("The value is encrypted under this computer's secure key storage.");
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, adaptiveStatusForeground(env, env.readable()));
    text->setPalette(palette);
    noteLayout->addWidget(text);
    layout->addWidget(note);
    // Takes up the spare height, so the controls stay together at the top instead of spreading
    // out.
    layout->addStretch(1);
    return content;
}

// One whole window instead of a grid of cells, with sizes set by hand. The scaffold is 720 by 500
// in a window of 900 by 600, which leaves 90 of canvas on both sides, 40 above and 60 below. It is
// made after the canvas and so lies on top of it.
bool scaffoldPicture(const KitEnvironment& env, const QString& path) {
    auto window = std::make_unique<QWidget>();
    setKitEnvironment(window.get(), env);
    window->setPalette(kitPalette(env));
    window->resize(900, 600);
    auto* canvas = new CanvasBackground(window.get());
    canvas->setGeometry(0, 0, 900, 600);
    auto* title = new QLabel("New variable");
    title->setTextFormat(Qt::PlainText);
    title->setFont(kitFont(TextStyle::title3, QFont::DemiBold));
    auto* footer = new QWidget;
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    footerLayout->setSpacing(10);
    footerLayout->addWidget(new StyledButton(ActionButtonStyle::Role::secondary, false, ActionButtonStyle::Form::roundedRectangle, "Cancel"));
    footerLayout->addWidget(new StyledButton(ActionButtonStyle::Role::primary, false, ActionButtonStyle::Form::roundedRectangle, "Save"));
    auto* scaffold = new ModalScaffold(title, scaffoldContent(env), footer, window.get());
    scaffold->setGeometry(90, 40, 720, 500);
    window->show();
    QCoreApplication::processEvents();
    return window->grab().save(path);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before everything else, since no widget can be made without a QApplication. The
    // command line is not handed to it; `argv` is read below for the output folder alone.
    QApplication& app = testing::headlessKitApplication();
    (void)app;
    // The symbols page under a desktop icon theme (such as Adwaita), to see its symbolic icons
    // take the kit's colours; without it the application's own shapes are drawn.
    if (const QString theme = qEnvironmentVariable("HUSHWARDEN_GALLERY_ICON_THEME"); !theme.isEmpty()) {
        // The offscreen platform searches no desktop folders for themes.
        QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() +
                                   QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                                             QStandardPaths::LocateDirectory));
        // Named after the search paths are extended, so that the theme can be found in the folders
        // just added.
        QIcon::setThemeName(theme);
    }
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("kit-gallery");
    // Creates missing parent folders too and succeeds when the folder already exists; a run then
    // overwrites pictures of the same name in it. A relative folder, the default included, is
    // taken from the current directory.
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "hushwarden-kit-gallery: cannot create the output folder\n");
        return 1;
    }
    // Each name becomes the start of a file name, so names must differ from one another and from
    // the stock and scaffold pictures written below. A new page needs a builder and an entry here.
    const std::pair<const char*, std::function<void(Page&)>> pages[] = {
        {"buttons", buttonsPage}, {"controls", controlsPage}, {"navigation", navigationPage},
        {"surfaces", surfacesPage}, {"panels", panelsPage}, {"stock", stockPage}, {"focus", focusPage},
        {"symbols", symbolsPage}, {"busy", busyPage}};
    // A picture that fails is counted and the run goes on, so the others are still written; the
    // exit status is 1 if there was a failure.
    int failures = 0;
    for (const Scheme scheme : {Scheme::light, Scheme::dark}) {
        const KitEnvironment env = environmentFor(scheme);
        // The stock widgets' windows (menus, message boxes) take the application's scheme.
        applyKitAppearance(env);
        // Joined after the page name, as in kit-gallery/buttons-light.png; the ending .png is also
        // what makes Qt write that format.
        const QString suffix = scheme == Scheme::dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
        for (const auto& [name, build] : pages) {
            // Made anew for each picture, so a page's widgets are gone before the next page is
            // built.
            Page page(env);
            build(page);
            const QString path = folder + "/" + QLatin1String(name) + suffix;
            if (!page.save(path)) ++failures;
            std::printf("%s\n", qPrintable(path));
            // Output to a pipe or a file is buffered; flushing shows each path as soon as its
            // picture is done.
            std::fflush(stdout);
        }
        if (!stockWindowPictures(folder, suffix)) ++failures;
        // The same window with and without transparency, as two files for each scheme:
        // scaffold-light.png and scaffold-reduced-light.png, for example.
        for (const bool reduce : {false, true}) {
            KitEnvironment e = env;
            e.reduceTransparency = reduce;
            const QString path = folder + (reduce ? "/scaffold-reduced" : "/scaffold") + suffix;
            if (!scaffoldPicture(e, path)) ++failures;
            std::printf("%s\n", qPrintable(path));
            std::fflush(stdout);
        }
    }
    return failures == 0 ? 0 : 1;
}
